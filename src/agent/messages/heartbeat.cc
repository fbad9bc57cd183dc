#include "agent/messages/heartbeat.h"

#include "agent/messages/wire.h"

namespace cov::agent {

std::string serialize_heartbeat_request(const AgentHeartbeatRequest& request) {
  return json::write(request);
}

std::string serialize_outbox_entry(const OutboxEntry& entry) { return json::write(entry); }

cov::expected<AgentHeartbeatResponse, std::string> read_agent_heartbeat_response(
    std::string_view body) {
  return detail::read_whole<AgentHeartbeatResponse>(body);
}

}  // namespace cov::agent
