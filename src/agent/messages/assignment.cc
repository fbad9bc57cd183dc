#include "agent/messages/assignment.h"

namespace cov::agent {

void serialize_agent_assignment(const AgentAssignment& assignment, std::string& out) {
  json::Codec<AgentAssignment>::write(out, assignment);
}

}  // namespace cov::agent
