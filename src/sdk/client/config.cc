/*
 * Copies the settings that are present into a ClientConfig and leaves the fields of absent ones
 * unset, so that later steps can apply their defaults.
 */
#include "sdk/client/config.h"

#include "sdk/client/method_policy.h"

namespace cov::sdk {

Result<ClientConfig> client_config(std::string base_url, const ClientSettings& settings) {
  ClientConfig c(std::move(base_url));
  if (settings.api_key) c = with_bearer_token(std::move(c), *settings.api_key);
  if (settings.organization_id && settings.project_id) {
    c = with_scope(std::move(c), *settings.organization_id, *settings.project_id);
  }
  if (settings.user_agent) c = with_user_agent(std::move(c), *settings.user_agent);
  if (settings.request_timeout_sec) {
    auto timeout = parse_request_timeout(*settings.request_timeout_sec);
    // A bad timeout fails the whole conversion, and the config filled so far is dropped.
    if (!timeout) return cov::unexpected(std::move(timeout.error()));
    c.request_timeout = *timeout;
  }
  return c;
}

}  // namespace cov::sdk
