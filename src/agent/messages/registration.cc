#include "agent/messages/registration.h"

#include "agent/messages/wire.h"

namespace cov::agent {

std::string write_register_agent_request(const RegisterAgentRequest& request) {
  return json::write(request);
}

cov::expected<RegisterAgentResponse, std::string> read_register_agent_response(
    std::string_view body) {
  return detail::read_whole<RegisterAgentResponse>(body);
}

}  // namespace cov::agent
