// Choosing a sandbox's proxy and deriving the data-plane endpoint from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/client/client.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk::proxy {

struct SandboxProxyEndpoint {
  std::string base_url;
  std::optional<std::string> host_header;        // "{id}.local" for a local proxy
  std::optional<std::string> sandbox_id_header;  // the sandbox id for a remote proxy
};

Result<SandboxProxyEndpoint> derive_sandbox_proxy_endpoint(std::string_view proxy_url,
                                                           std::string_view sandbox_id);

// A client for a proxy with the token, scope and user agent of `base` and
// only the given timeout.
Result<SdkClient> new_sandbox_proxy_client(const SdkClient& base, std::string base_url,
                                           std::optional<Duration> request_timeout);

// The first of the two that is non-blank after trimming, trimmed.
Result<std::string> choose_sandbox_proxy_url(const std::optional<std::string>& sandbox_url,
                                             const std::optional<std::string>& override_url);

}  // namespace cov::sdk::proxy
