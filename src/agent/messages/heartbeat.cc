/*
 * Turns the heartbeat structs into JSON and an answer body back into a struct, driven by one table
 * per record or variant. The tables nest as the types do: a request writes its outbox entries, an
 * entry its event, a result event its outcome, and a success its result. A row's place in its
 * table fixes where the member stands in the written text, and in a positional record also which
 * array element it is read from, so rows can't be reordered freely. Flattened members and variant
 * fields land beside the enclosing object's own names, so a new field there must not reuse a name
 * such as "sequence" or "type".
 */
#include "agent/messages/heartbeat.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of heartbeat.h.
COV_JSON_RECORD(ValueResult)
    .required("output_base64", &ValueResult::output_base64)
    .required("metadata_base64", &ValueResult::metadata_base64)
    .required("content_type", &ValueResult::content_type) COV_JSON_END

COV_JSON_RECORD(UploadedValueResult)
    .required("write_id", &UploadedValueResult::write_id)
    .required("metadata_base64", &UploadedValueResult::metadata_base64)
    .required("content_type", &UploadedValueResult::content_type) COV_JSON_END

COV_JSON_RECORD(CallGraphResult).required("updates", &CallGraphResult::updates) COV_JSON_END

COV_JSON_VARIANT(AgentSuccessResult)
    .tag("type")
    .alt<ValueResult>("value", "Value")
    .alt<UploadedValueResult>("uploaded_value", "UploadedValue")
    .alt<CallGraphResult>("call_graph", "CallGraph") COV_JSON_END

COV_JSON_RECORD(AttemptSuccess)
    .required("attempt_id", &AttemptSuccess::attempt_id)
    .required("fence_token", &AttemptSuccess::fence_token)
    .required("result", &AttemptSuccess::result) COV_JSON_END

COV_JSON_RECORD(AttemptFailure)
    .required("attempt_id", &AttemptFailure::attempt_id)
    .required("fence_token", &AttemptFailure::fence_token)
    .required("reason", &AttemptFailure::reason)
    .optional("message", &AttemptFailure::message) COV_JSON_END

COV_JSON_VARIANT(AgentAttemptOutcome)
    .tag("outcome")
    .alt<AttemptSuccess>("success", "Success")
    .alt<AttemptFailure>("failure", "Failure") COV_JSON_END

COV_JSON_RECORD(ProgressEvent)
    .required("attempt_id", &ProgressEvent::attempt_id)
    .required("fence_token", &ProgressEvent::fence_token)
    .required("message", &ProgressEvent::message) COV_JSON_END

COV_JSON_RECORD(ResultEvent).required("result", &ResultEvent::result) COV_JSON_END

COV_JSON_RECORD(FunctionCallEvent)
    .required("attempt_id", &FunctionCallEvent::attempt_id)
    .required("fence_token", &FunctionCallEvent::fence_token)
    .required("history_sequence", &FunctionCallEvent::history_sequence)
    .required("watcher_id", &FunctionCallEvent::watcher_id)
    .required("updates", &FunctionCallEvent::updates)
    .optional("timeout_ms", &FunctionCallEvent::timeout_ms) COV_JSON_END

COV_JSON_RECORD(FunctionCallResultAckEvent)
    .required("attempt_id", &FunctionCallResultAckEvent::attempt_id)
    .required("fence_token", &FunctionCallResultAckEvent::fence_token)
    .required("watcher_id", &FunctionCallResultAckEvent::watcher_id) COV_JSON_END

COV_JSON_RECORD(RequestStateEvent)
    .required("attempt_id", &RequestStateEvent::attempt_id)
    .required("fence_token", &RequestStateEvent::fence_token)
    .required("history_sequence", &RequestStateEvent::history_sequence)
    .required("operation_id", &RequestStateEvent::operation_id)
    .flatten(&RequestStateEvent::operation) COV_JSON_END

COV_JSON_RECORD(RequestStateResultAckEvent)
    .required("attempt_id", &RequestStateResultAckEvent::attempt_id)
    .required("fence_token", &RequestStateResultAckEvent::fence_token)
    .required("operation_id", &RequestStateResultAckEvent::operation_id) COV_JSON_END

COV_JSON_VARIANT(AgentEvent)
    .tag("type")
    .alt<ProgressEvent>("progress", "Progress")
    .alt<ResultEvent>("result", "Result")
    .alt<FunctionCallEvent>("function_call", "FunctionCall")
    .alt<FunctionCallResultAckEvent>("function_call_result_ack", "FunctionCallResultAck")
    .alt<RequestStateEvent>("request_state", "RequestState")
    .alt<RequestStateResultAckEvent>("request_state_result_ack",
                                     "RequestStateResultAck") COV_JSON_END

COV_JSON_RECORD(OutboxEntry)
    .required("sequence", &OutboxEntry::sequence)
    .flatten(&OutboxEntry::event) COV_JSON_END

COV_JSON_RECORD(AgentActiveAttempt)
    .required("attempt_id", &AgentActiveAttempt::attempt_id)
    .required("fence_token", &AgentActiveAttempt::fence_token) COV_JSON_END

COV_JSON_RECORD(AgentHeartbeatRequest)
    .required("incarnation", &AgentHeartbeatRequest::incarnation)
    .required("available_slots", &AgentHeartbeatRequest::available_slots)
    .required("active_attempts", &AgentHeartbeatRequest::active_attempts)
    .required("events", &AgentHeartbeatRequest::events) COV_JSON_END

COV_JSON_RECORD(AgentEventRejection)
    .positional()
    .required("sequence", &AgentEventRejection::sequence)
    .required("reason", &AgentEventRejection::reason) COV_JSON_END

COV_JSON_RECORD(AgentHeartbeatResponse)
    .positional()
    .required("lease_expires_at_ms", &AgentHeartbeatResponse::lease_expires_at_ms)
    .required("acknowledged_event_sequence", &AgentHeartbeatResponse::acknowledged_event_sequence)
    .required("expected_event_sequence", &AgentHeartbeatResponse::expected_event_sequence)
    .required("assignments", &AgentHeartbeatResponse::assignments)
    .defaulted("function_call_results", &AgentHeartbeatResponse::function_call_results)
    .defaulted("request_state_results", &AgentHeartbeatResponse::request_state_results)
    .defaulted("rejected_events", &AgentHeartbeatResponse::rejected_events) COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

// The events go through the same OutboxEntry table as serialize_outbox_entry, with no spacing or
// wrapper added, which is what lets a caller add up lengths beforehand. For incarnation "i", zero
// slots and two empty lists the text is 72 bytes; entries of 100 and 150 bytes would bring it to
// 72 + 100 + 150 + 1 = 323. Writing events differently here and there would break that sum.
std::string serialize_heartbeat_request(const AgentHeartbeatRequest& request) {
  return json::write(request);
}

// Gives the entry exactly as it stands inside the request's "events" array, without the separating
// comma, so its size is the entry's own cost in a body and the caller has to count the commas.
std::string serialize_outbox_entry(const OutboxEntry& entry) { return json::write(entry); }

// On failure the error holds the parser's message with line and column, and no partly filled
// answer is returned. Members may come in any order and unknown names are skipped, but a repeated
// name is refused. The three defaulted lists may be missing and then stay empty; an explicit null
// for one is still an error. An array is taken in place of the object, its elements in table
// order.
cov::expected<AgentHeartbeatResponse, std::string> read_agent_heartbeat_response(
    std::string_view body) {
  // Reading the whole body matters: a second value after the answer is an error, not ignored, and
  // an empty body fails as an unexpected end of input.
  return detail::read_whole<AgentHeartbeatResponse>(body);
}

}  // namespace cov::agent
