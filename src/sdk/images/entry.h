// The two image operations behind buildSandboxImage and importSandboxImage:
// plan, then the Image Service route (option cas) or the rootfs route.
#pragma once

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/images/build.h"

namespace cov::sdk::images {

rt::Task<BuildResult<json::Value>> build_image_from_dockerfile(ImageBuildOptions options,
                                                               BuildEventSink sink);
rt::Task<BuildResult<json::Value>> import_registry_image(ImageImportOptions options,
                                                         BuildEventSink sink);

// The name an import registers under when none is given.
std::string import_image_name(std::string_view reference);

}  // namespace cov::sdk::images
