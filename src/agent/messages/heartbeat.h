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
COV_JSON_RECORD(ValueResult)
    .required("output_base64", &ValueResult::output_base64)
    .required("metadata_base64", &ValueResult::metadata_base64)
    .required("content_type", &ValueResult::content_type) COV_JSON_END

struct UploadedValueResult {
  std::string write_id;  // issued by the write endpoints
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const UploadedValueResult&, const UploadedValueResult&) = default;
};
COV_JSON_RECORD(UploadedValueResult)
    .required("write_id", &UploadedValueResult::write_id)
    .required("metadata_base64", &UploadedValueResult::metadata_base64)
    .required("content_type", &UploadedValueResult::content_type) COV_JSON_END

struct CallGraphResult {
  GraphUpdates updates;
  friend bool operator==(const CallGraphResult&, const CallGraphResult&) = default;
};
COV_JSON_RECORD(CallGraphResult).required("updates", &CallGraphResult::updates) COV_JSON_END

using AgentSuccessResult = std::variant<ValueResult, UploadedValueResult, CallGraphResult>;
COV_JSON_VARIANT(AgentSuccessResult)
    .tag("type")
    .alt<ValueResult>("value", "Value")
    .alt<UploadedValueResult>("uploaded_value", "UploadedValue")
    .alt<CallGraphResult>("call_graph", "CallGraph") COV_JSON_END

// ---- AgentAttemptOutcome (tag "outcome") ------------------------------------

struct AttemptSuccess {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentSuccessResult result;
  friend bool operator==(const AttemptSuccess&, const AttemptSuccess&) = default;
};
COV_JSON_RECORD(AttemptSuccess)
    .required("attempt_id", &AttemptSuccess::attempt_id)
    .required("fence_token", &AttemptSuccess::fence_token)
    .required("result", &AttemptSuccess::result) COV_JSON_END

struct AttemptFailure {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  FailureReason reason = FailureReason::kInternalError;
  std::optional<std::string> message;  // written as null when none
  friend bool operator==(const AttemptFailure&, const AttemptFailure&) = default;
};
COV_JSON_RECORD(AttemptFailure)
    .required("attempt_id", &AttemptFailure::attempt_id)
    .required("fence_token", &AttemptFailure::fence_token)
    .required("reason", &AttemptFailure::reason)
    .optional("message", &AttemptFailure::message) COV_JSON_END

using AgentAttemptOutcome = std::variant<AttemptSuccess, AttemptFailure>;
COV_JSON_VARIANT(AgentAttemptOutcome)
    .tag("outcome")
    .alt<AttemptSuccess>("success", "Success")
    .alt<AttemptFailure>("failure", "Failure") COV_JSON_END

// ---- AgentEvent (tag "type", fields flat beside it) -------------------------

struct ProgressEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string message;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};
COV_JSON_RECORD(ProgressEvent)
    .required("attempt_id", &ProgressEvent::attempt_id)
    .required("fence_token", &ProgressEvent::fence_token)
    .required("message", &ProgressEvent::message) COV_JSON_END

// The attempt's identity sits inside the outcome, not beside "type".
struct ResultEvent {
  AgentAttemptOutcome result;
  friend bool operator==(const ResultEvent&, const ResultEvent&) = default;
};
COV_JSON_RECORD(ResultEvent).required("result", &ResultEvent::result) COV_JSON_END

struct FunctionCallEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;  // 1-based position in the history
  std::string watcher_id;
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;  // written as null when none
  friend bool operator==(const FunctionCallEvent&, const FunctionCallEvent&) = default;
};
COV_JSON_RECORD(FunctionCallEvent)
    .required("attempt_id", &FunctionCallEvent::attempt_id)
    .required("fence_token", &FunctionCallEvent::fence_token)
    .required("history_sequence", &FunctionCallEvent::history_sequence)
    .required("watcher_id", &FunctionCallEvent::watcher_id)
    .required("updates", &FunctionCallEvent::updates)
    .optional("timeout_ms", &FunctionCallEvent::timeout_ms) COV_JSON_END

struct FunctionCallResultAckEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string watcher_id;
  friend bool operator==(const FunctionCallResultAckEvent&,
                         const FunctionCallResultAckEvent&) = default;
};
COV_JSON_RECORD(FunctionCallResultAckEvent)
    .required("attempt_id", &FunctionCallResultAckEvent::attempt_id)
    .required("fence_token", &FunctionCallResultAckEvent::fence_token)
    .required("watcher_id", &FunctionCallResultAckEvent::watcher_id) COV_JSON_END

// The operation's members are merged into the event, not nested.
struct RequestStateEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;
  std::string operation_id;
  RequestStateOperation operation;
  friend bool operator==(const RequestStateEvent&, const RequestStateEvent&) = default;
};
COV_JSON_RECORD(RequestStateEvent)
    .required("attempt_id", &RequestStateEvent::attempt_id)
    .required("fence_token", &RequestStateEvent::fence_token)
    .required("history_sequence", &RequestStateEvent::history_sequence)
    .required("operation_id", &RequestStateEvent::operation_id)
    .flatten(&RequestStateEvent::operation) COV_JSON_END

struct RequestStateResultAckEvent {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string operation_id;
  friend bool operator==(const RequestStateResultAckEvent&,
                         const RequestStateResultAckEvent&) = default;
};
COV_JSON_RECORD(RequestStateResultAckEvent)
    .required("attempt_id", &RequestStateResultAckEvent::attempt_id)
    .required("fence_token", &RequestStateResultAckEvent::fence_token)
    .required("operation_id", &RequestStateResultAckEvent::operation_id) COV_JSON_END

using AgentEvent =
    std::variant<ProgressEvent, ResultEvent, FunctionCallEvent, FunctionCallResultAckEvent,
                 RequestStateEvent, RequestStateResultAckEvent>;
COV_JSON_VARIANT(AgentEvent)
    .tag("type")
    .alt<ProgressEvent>("progress", "Progress")
    .alt<ResultEvent>("result", "Result")
    .alt<FunctionCallEvent>("function_call", "FunctionCall")
    .alt<FunctionCallResultAckEvent>("function_call_result_ack", "FunctionCallResultAck")
    .alt<RequestStateEvent>("request_state", "RequestState")
    .alt<RequestStateResultAckEvent>("request_state_result_ack",
                                     "RequestStateResultAck") COV_JSON_END

struct OutboxEntry {
  std::uint64_t sequence = 0;  // strictly increasing in outbox order
  AgentEvent event;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};
COV_JSON_RECORD(OutboxEntry)
    .required("sequence", &OutboxEntry::sequence)
    .flatten(&OutboxEntry::event) COV_JSON_END

// ---- The request ------------------------------------------------------------

struct AgentActiveAttempt {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  friend bool operator==(const AgentActiveAttempt&, const AgentActiveAttempt&) = default;
};
COV_JSON_RECORD(AgentActiveAttempt)
    .required("attempt_id", &AgentActiveAttempt::attempt_id)
    .required("fence_token", &AgentActiveAttempt::fence_token) COV_JSON_END

struct AgentHeartbeatRequest {
  std::string incarnation;
  std::uint32_t available_slots = 0;
  std::vector<AgentActiveAttempt> active_attempts;
  std::vector<OutboxEntry> events;  // oldest first
  friend bool operator==(const AgentHeartbeatRequest&, const AgentHeartbeatRequest&) = default;
};
COV_JSON_RECORD(AgentHeartbeatRequest)
    .required("incarnation", &AgentHeartbeatRequest::incarnation)
    .required("available_slots", &AgentHeartbeatRequest::available_slots)
    .required("active_attempts", &AgentHeartbeatRequest::active_attempts)
    .required("events", &AgentHeartbeatRequest::events) COV_JSON_END

// ---- The answer -------------------------------------------------------------

struct AgentEventRejection {
  std::uint64_t sequence = 0;
  std::string reason;
  friend bool operator==(const AgentEventRejection&, const AgentEventRejection&) = default;
};
COV_JSON_RECORD(AgentEventRejection)
    .positional()
    .required("sequence", &AgentEventRejection::sequence)
    .required("reason", &AgentEventRejection::reason) COV_JSON_END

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
COV_JSON_RECORD(AgentHeartbeatResponse)
    .positional()
    .required("lease_expires_at_ms", &AgentHeartbeatResponse::lease_expires_at_ms)
    .required("acknowledged_event_sequence", &AgentHeartbeatResponse::acknowledged_event_sequence)
    .required("expected_event_sequence", &AgentHeartbeatResponse::expected_event_sequence)
    .required("assignments", &AgentHeartbeatResponse::assignments)
    .defaulted("function_call_results", &AgentHeartbeatResponse::function_call_results)
    .defaulted("request_state_results", &AgentHeartbeatResponse::request_state_results)
    .defaulted("rejected_events", &AgentHeartbeatResponse::rejected_events) COV_JSON_END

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
