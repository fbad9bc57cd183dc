// Local registry credentials: the Docker client configuration and its
// credential helpers, rendered as one {"auths": …} text for the builder.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "sdk/images/build.h"

namespace cov::sdk::images {

// How long one credential helper may run before it is killed.
inline constexpr std::chrono::seconds kCredentialHelperLimit{30};

// Blocking: reads the configuration and runs helpers.
BuildResult<std::optional<std::string>> read_registry_credentials(
    std::chrono::milliseconds helper_limit = kCredentialHelperLimit);

// The same on the blocking pool.
rt::Task<BuildResult<std::optional<std::string>>> load_registry_credentials();

}  // namespace cov::sdk::images
