// Records several messages embed: why an attempt failed, request-state
// operations issued by function code, their results as the history keeps
// them, and the Function Service's answer to one operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

enum class FailureReason {
  kInternalError,
  kFunctionError,
  kFunctionTimeout,
  kRequestError,
  kCancelled,
  kOutOfMemory,
  kAgentLost,
  kRuntimeLost,
  kSandboxLost,
  kCredentialRejected,
  kCredentialUnavailable,
  kReplayEventHistoryMismatch,
};
// Containers of a reason are always buffered before it is read, so the
// object form may hold {} as well as null.
COV_JSON_ENUM(FailureReason)
    .object_form()
    .value(FailureReason::kInternalError, "internal_error")
    .value(FailureReason::kFunctionError, "function_error")
    .value(FailureReason::kFunctionTimeout, "function_timeout")
    .value(FailureReason::kRequestError, "request_error")
    .value(FailureReason::kCancelled, "cancelled")
    .value(FailureReason::kOutOfMemory, "out_of_memory")
    .value(FailureReason::kAgentLost, "agent_lost")
    .value(FailureReason::kRuntimeLost, "runtime_lost")
    .value(FailureReason::kSandboxLost, "sandbox_lost")
    .value(FailureReason::kCredentialRejected, "credential_rejected")
    .value(FailureReason::kCredentialUnavailable, "credential_unavailable")
    .value(FailureReason::kReplayEventHistoryMismatch, "replay_event_history_mismatch") COV_JSON_END

std::string_view failure_reason_name(FailureReason reason);

// ---- RequestStateOperation (tag "operation"; unknown keys refused) --------

struct RequestStateGet {
  std::string key;
  friend bool operator==(const RequestStateGet&, const RequestStateGet&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateGet);

struct RequestStateSet {
  std::string key;
  std::string value_base64;  // carried as text; the runtime decodes it
  friend bool operator==(const RequestStateSet&, const RequestStateSet&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateSet);

using RequestStateOperation = std::variant<RequestStateGet, RequestStateSet>;
COV_JSON_DECLARE_VARIANT(RequestStateOperation);

// ---- RequestStateOperationResult (tag "type"; history form) ---------------

struct RequestStateGetResult {
  std::optional<json::Bytes> value;  // decoded; written as null when none
  friend bool operator==(const RequestStateGetResult&, const RequestStateGetResult&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateGetResult);

struct RequestStateSetResult {
  friend bool operator==(const RequestStateSetResult&, const RequestStateSetResult&) = default;
};

using RequestStateOperationResult = std::variant<RequestStateGetResult, RequestStateSetResult>;
COV_JSON_DECLARE_VARIANT(RequestStateOperationResult);

// ---- AgentRequestStateResult (the Function Service's answer) --------------

struct AgentRequestStateGet {
  std::optional<std::string> value_base64;  // text; left out when none
  friend bool operator==(const AgentRequestStateGet&, const AgentRequestStateGet&) = default;
};
COV_JSON_DECLARE_RECORD(AgentRequestStateGet);

struct AgentRequestStateSet {
  friend bool operator==(const AgentRequestStateSet&, const AgentRequestStateSet&) = default;
};

using AgentRequestStateResultPayload = std::variant<AgentRequestStateGet, AgentRequestStateSet>;
COV_JSON_DECLARE_VARIANT(AgentRequestStateResultPayload);

struct AgentRequestStateResult {
  std::string operation_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentRequestStateResultPayload payload;
  friend bool operator==(const AgentRequestStateResult&, const AgentRequestStateResult&) = default;
};
// The payload's members sit beside the record's own: objects only.
COV_JSON_DECLARE_RECORD(AgentRequestStateResult);

// ---- Entry points -----------------------------------------------------------

// Appends "reason":"…" to the object being written.
void serialize_failure_reason(std::string& out, bool& first, FailureReason reason);
// Readers over values already buffered by their container.
cov::expected<FailureReason, std::string> deserialize_failure_reason(const json::Value& v);
cov::expected<RequestStateOperation, std::string> deserialize_request_state_operation(
    const json::Value& v);
cov::expected<RequestStateOperationResult, std::string> deserialize_request_state_operation_result(
    const json::Value& v);
// The "request_state_results" array of a heartbeat answer, from its text.
cov::expected<std::vector<AgentRequestStateResult>, std::string>
deserialize_agent_request_state_results(std::string_view text);

}  // namespace cov::agent
