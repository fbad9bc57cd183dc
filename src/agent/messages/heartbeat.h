// The heartbeat exchange: the request with the attempts the agent holds and
// the outbox events it reports, and the answer with new assignments, call
// and request-state results and refused events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/messages/assignment.h"
#include "agent/messages/call_graph.h"
#include "agent/messages/failure.h"
#include "agent/messages/results.h"
#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

// ---- AgentSuccessResult (tag "type") ----------------------------------------

struct ValueResult {
  std::string output_base64;  // as the runner gave it
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const ValueResult&, const ValueResult&) = default;
};
COV_JSON_DECLARE_RECORD(ValueResult);

struct UploadedValueResult {
  std::string write_id;  // issued by the write endpoints
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const UploadedValueResult&, const UploadedValueResult&) = default;
};
COV_JSON_DECLARE_RECORD(UploadedValueResult);

struct CallGraphResult {
  GraphUpdates updates;
  friend bool operator==(const CallGraphResult&, const CallGraphResult&) = default;
};
COV_JSON_DECLARE_RECORD(CallGraphResult);

using AgentSuccessResult = std::variant<ValueResult, UploadedValueResult, CallGraphResult>;
COV_JSON_DECLARE_VARIANT(AgentSuccessResult);

// ---- AgentAttemptOutcome (tag "outcome") ------------------------------------

struct AttemptSuccess {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentSuccessResult result;
  friend bool operator==(const AttemptSuccess&, const AttemptSuccess&) = default;
};
COV_JSON_DECLARE_RECORD(AttemptSuccess);

struct AttemptFailure {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  FailureReason reason = FailureReason::kInternalError;
  std::optional<std::string> message;  // written as null when none
  friend bool operator==(const AttemptFailure&, const AttemptFailure&) = default;
};
COV_JSON_DECLARE_RECORD(AttemptFailure);

using AgentAttemptOutcome = std::variant<AttemptSuccess, AttemptFailure>;
COV_JSON_DECLARE_VARIANT(AgentAttemptOutcome);

// ---- AgentEvent (tag "type", fields flat beside it) -------------------------

struct ProgressEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string message;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};
COV_JSON_DECLARE_RECORD(ProgressEvent);

// The attempt's identity sits inside the outcome, not beside "type".
struct ResultEvent {
  AgentAttemptOutcome result;
  friend bool operator==(const ResultEvent&, const ResultEvent&) = default;
};
COV_JSON_DECLARE_RECORD(ResultEvent);

struct FunctionCallEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;  // 1-based position in the history
  std::string watcher_id;
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;  // written as null when none
  friend bool operator==(const FunctionCallEvent&, const FunctionCallEvent&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCallEvent);

struct FunctionCallResultAckEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string watcher_id;
  friend bool operator==(const FunctionCallResultAckEvent&,
                         const FunctionCallResultAckEvent&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCallResultAckEvent);

// The operation's members are merged into the event, not nested.
struct RequestStateEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;
  std::string operation_id;
  RequestStateOperation operation;
  friend bool operator==(const RequestStateEvent&, const RequestStateEvent&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateEvent);

struct RequestStateResultAckEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string operation_id;
  friend bool operator==(const RequestStateResultAckEvent&,
                         const RequestStateResultAckEvent&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateResultAckEvent);

using AgentEvent =
    std::variant<ProgressEvent, ResultEvent, FunctionCallEvent, FunctionCallResultAckEvent,
                 RequestStateEvent, RequestStateResultAckEvent>;
COV_JSON_DECLARE_VARIANT(AgentEvent);

struct OutboxEntry {
  std::uint64_t sequence = 0;  // strictly increasing in outbox order
  AgentEvent event;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};
COV_JSON_DECLARE_RECORD(OutboxEntry);

// ---- The request ------------------------------------------------------------

struct AgentActiveAttempt {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  friend bool operator==(const AgentActiveAttempt&, const AgentActiveAttempt&) = default;
};
COV_JSON_DECLARE_RECORD(AgentActiveAttempt);

struct AgentHeartbeatRequest {
  std::string incarnation;
  std::uint32_t available_slots = 0;
  std::vector<AgentActiveAttempt> active_attempts;
  std::vector<OutboxEntry> events;  // oldest first
  friend bool operator==(const AgentHeartbeatRequest&, const AgentHeartbeatRequest&) = default;
};
COV_JSON_DECLARE_RECORD(AgentHeartbeatRequest);

// ---- The answer -------------------------------------------------------------

struct AgentEventRejection {
  std::uint64_t sequence = 0;
  std::string reason;
  friend bool operator==(const AgentEventRejection&, const AgentEventRejection&) = default;
};
COV_JSON_DECLARE_RECORD(AgentEventRejection);

struct AgentHeartbeatResponse {
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t acknowledged_event_sequence = 0;
  std::uint64_t expected_event_sequence = 0;
  std::vector<AgentAssignment> assignments;
  std::vector<AgentFunctionCallResult> function_call_results;
  std::vector<AgentRequestStateResult> request_state_results;
  std::vector<AgentEventRejection> rejected_events;
  friend bool operator==(const AgentHeartbeatResponse&, const AgentHeartbeatResponse&) = default;
};
COV_JSON_DECLARE_RECORD(AgentHeartbeatResponse);

// ---- Entry points -----------------------------------------------------------

// Compact JSON. The text with n events is the text with none, plus each
// event's serialize_outbox_entry text, plus n-1 commas: the heartbeat sizes
// its body from these lengths before writing it.
std::string serialize_heartbeat_request(const AgentHeartbeatRequest& request);
std::string serialize_outbox_entry(const OutboxEntry& entry);
// A whole answer body; only white space may follow the value.
cov::expected<AgentHeartbeatResponse, std::string> read_agent_heartbeat_response(
    std::string_view body);

}  // namespace cov::agent
