#include "agent/messages/failure.h"

#include "agent/messages/wire.h"

namespace cov::agent {

std::string_view failure_reason_name(FailureReason reason) {
  return cov_json_spec(static_cast<const FailureReason*>(nullptr)).name_of(reason);
}

void serialize_failure_reason(std::string& out, bool& first, FailureReason reason) {
  detail::append_member(out, first, "reason", reason);
}

cov::expected<FailureReason, std::string> deserialize_failure_reason(const json::Value& v) {
  return detail::read_buffered<FailureReason>(v);
}

cov::expected<RequestStateOperation, std::string> deserialize_request_state_operation(
    const json::Value& v) {
  return detail::read_buffered<RequestStateOperation>(v);
}

cov::expected<RequestStateOperationResult, std::string> deserialize_request_state_operation_result(
    const json::Value& v) {
  return detail::read_buffered<RequestStateOperationResult>(v);
}

cov::expected<std::vector<AgentRequestStateResult>, std::string>
deserialize_agent_request_state_results(std::string_view text) {
  return detail::read_whole<std::vector<AgentRequestStateResult>>(text);
}

}  // namespace cov::agent
