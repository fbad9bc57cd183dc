// The Image Service route: builds and imports submitted to the service, the
// build context uploaded through the capability it returns and sealed, then
// the build polled until its image is published while the builder's log is
// followed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/images/build.h"
#include "sdk/images/scope.h"

namespace cov::sdk::images {

inline constexpr std::string_view kImageServiceUrlVariable = "COVALMERIC_IMAGE_SERVICE_URL";
std::string image_service_base_url(std::string_view api_url);

BuildResult<std::optional<std::string>> parse_cas_image_reference(std::string_view text);
std::string normalize_cas_image_name(std::string_view name);
BuildResult<std::optional<json::Object>> builder_resources_json(const CommonOptions& o);
std::string build_accepted_message(const json::Value& answer);
BuildResult<std::string> image_service_build_id(const json::Value& answer);

struct DockerfileLocation {
  std::string path;                   // inside the uploaded context
  std::optional<std::string> inject;  // the text to carry at that path
};
DockerfileLocation locate_dockerfile_in_context(const DockerfilePlan& plan,
                                                const std::optional<std::string>& dockerfile_path);

rt::Task<BuildResult<std::optional<std::string>>> lookup_image_service_name(
    const sdk::SdkClient& c, const std::string& name);

struct ServiceTiming {
  std::chrono::seconds poll{3};
  std::chrono::seconds limit{1800};
  std::chrono::seconds drain{2};
};

rt::Task<BuildResult<json::Value>> wait_for_image_service_build(
    const sdk::SdkClient& c, const CommonOptions& options, const json::Value& answer,
    const std::string& image_name, const BuildEventSink& sink, ServiceTiming timing = {});

rt::Task<BuildResult<json::Value>> submit_image_service_build(
    const CommonOptions& options, const DockerfilePlan& plan,
    const std::vector<std::pair<std::string, std::string>>& build_args,
    const std::optional<std::string>& dockerfile_path, const BuildEventSink& sink);

}  // namespace cov::sdk::images
