#include "agent/messages/failure.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of failure.h.
COV_JSON_RECORD(RequestStateGet).strict().required("key", &RequestStateGet::key) COV_JSON_END

COV_JSON_RECORD(RequestStateSet)
    .strict()
    .required("key", &RequestStateSet::key)
    .required("value_base64", &RequestStateSet::value_base64) COV_JSON_END

COV_JSON_VARIANT(RequestStateOperation)
    .tag("operation")
    .alt<RequestStateGet>("get", "Get")
    .alt<RequestStateSet>("set", "Set") COV_JSON_END

COV_JSON_RECORD(RequestStateGetResult).optional("value", &RequestStateGetResult::value) COV_JSON_END

COV_JSON_VARIANT(RequestStateOperationResult)
    .tag("type")
    .alt<RequestStateGetResult>("get", "Get")
    .unit<RequestStateSetResult>("set", "Set") COV_JSON_END

COV_JSON_RECORD(AgentRequestStateGet)
    .optional("value_base64", &AgentRequestStateGet::value_base64)
    .omit_absent() COV_JSON_END

COV_JSON_VARIANT(AgentRequestStateResultPayload)
    .tag("result")
    .alt<AgentRequestStateGet>("get", "Get")
    .unit<AgentRequestStateSet>("set", "Set") COV_JSON_END

COV_JSON_RECORD(AgentRequestStateResult)
    .required("operation_id", &AgentRequestStateResult::operation_id)
    .required("attempt_id", &AgentRequestStateResult::attempt_id)
    .required("fence_token", &AgentRequestStateResult::fence_token)
    .flatten(&AgentRequestStateResult::payload) COV_JSON_END

}  // namespace cov::agent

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
