// What NativeSandboxClient needs of NativeSandboxProxyClient: making a proxy
// client instance from the sandbox client's settings (connectProxy).
#pragma once

#include <node_api.h>

#include <optional>
#include <string>

#include "node/error.h"
#include "sdk/client/client.h"

namespace cov::node {

// The body of NativeSandboxClient.connectProxy: `sandbox_api_client` is the
// sandbox client's SdkClient whose token, scope and user agent carry over.
Result<napi_value> connect_proxy(napi_env env, const sdk::SdkClient& sandbox_api_client,
                                 std::string proxy_url, std::string sandbox_id,
                                 std::optional<std::string> routing_hint,
                                 std::optional<double> request_timeout_sec);

}  // namespace cov::node
