// What every JavaScript client constructor takes (key, scope, user agent,
// request timeout) turned into the ClientConfig of one base URL, the same
// way for every client.
#pragma once

#include <optional>
#include <string>

#include "base/expected.h"
#include "sdk/client/client.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk {

struct ClientSettings {
  std::optional<std::string> api_key;
  // The scope applies only when both are given.
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  std::optional<double> request_timeout_sec;
};

// A Usage error when the request timeout is not a positive finite number.
Result<ClientConfig> client_config(std::string base_url, const ClientSettings& settings);

}  // namespace cov::sdk
