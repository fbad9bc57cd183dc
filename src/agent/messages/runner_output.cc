/*
 * Binds the runner's message structs to JSON through tables, then offers one reader and one writer
 * for the SdkOutput variant, whose tag picks the message. The order inside a table is part of the
 * wire format: the array form lists members in table order, and a nested variant also takes the
 * number of an alternative, so "source":0 means function_run_output. Reordering or inserting
 * entries therefore changes what such texts mean. A required member must be present, a defaulted
 * text may be absent but not null, and an optional member may be absent or null.
 */
#include "agent/messages/runner_output.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of runner_output.h.
COV_JSON_RECORD(SdkValueResult)
    .strict()
    .required("output_base64", &SdkValueResult::output_base64)
    .defaulted("metadata_base64", &SdkValueResult::metadata_base64)
    .required("content_type", &SdkValueResult::content_type) COV_JSON_END

COV_JSON_RECORD(SdkCallGraphResult)
    .strict()
    .required("output_function_call_id", &SdkCallGraphResult::output_function_call_id) COV_JSON_END

COV_JSON_VARIANT(SdkSuccessResult)
    .tag("type")
    .alt<SdkValueResult>("value", "Value")
    .alt<SdkCallGraphResult>("call_graph", "CallGraph") COV_JSON_END

COV_JSON_RECORD(SdkFunctionRunOutput)
    .strict()
    .required("function_call_id", &SdkFunctionRunOutput::function_call_id) COV_JSON_END

COV_JSON_RECORD(SdkDataArgument)
    .strict()
    .required("data_base64", &SdkDataArgument::data_base64)
    .defaulted("metadata_base64", &SdkDataArgument::metadata_base64)
    .required("content_type", &SdkDataArgument::content_type) COV_JSON_END

COV_JSON_VARIANT(SdkFunctionArgument)
    .tag("source")
    .alt<SdkFunctionRunOutput>("function_run_output", "FunctionRunOutput")
    .alt<SdkDataArgument>("data", "Data") COV_JSON_END

COV_JSON_RECORD(SdkFunctionCall)
    .positional()
    .strict()
    .required("function_call_id", &SdkFunctionCall::function_call_id)
    .required("function_name", &SdkFunctionCall::function_name)
    .required("inputs", &SdkFunctionCall::inputs)
    .defaulted("call_metadata_base64", &SdkFunctionCall::call_metadata_base64) COV_JSON_END

COV_JSON_RECORD(SdkSuspend).strict().required("attempt_id", &SdkSuspend::attempt_id) COV_JSON_END

COV_JSON_RECORD(SdkResume).strict().required("attempt_id", &SdkResume::attempt_id) COV_JSON_END

COV_JSON_RECORD(SdkProgress)
    .strict()
    .required("attempt_id", &SdkProgress::attempt_id)
    .required("message", &SdkProgress::message) COV_JSON_END

COV_JSON_RECORD(SdkCallBatch)
    .strict()
    .required("attempt_id", &SdkCallBatch::attempt_id)
    .required("calls", &SdkCallBatch::calls) COV_JSON_END

COV_JSON_RECORD(SdkWatch)
    .strict()
    .required("attempt_id", &SdkWatch::attempt_id)
    .required("function_call_id", &SdkWatch::function_call_id)
    .optional("timeout_ms", &SdkWatch::timeout_ms) COV_JSON_END

COV_JSON_RECORD(SdkRequestState)
    .strict()
    .required("attempt_id", &SdkRequestState::attempt_id)
    .required("operation_id", &SdkRequestState::operation_id)
    .required("operation", &SdkRequestState::operation) COV_JSON_END

COV_JSON_RECORD(SdkSuccess)
    .strict()
    .required("attempt_id", &SdkSuccess::attempt_id)
    .required("result", &SdkSuccess::result) COV_JSON_END

COV_JSON_RECORD(SdkFailure)
    .strict()
    .required("attempt_id", &SdkFailure::attempt_id)
    .required("reason", &SdkFailure::reason)
    .optional("message", &SdkFailure::message) COV_JSON_END

COV_JSON_VARIANT(SdkOutput)
    .tag("type")
    .unit<SdkInitialized>("initialized", "Initialized")
    .alt<SdkSuspend>("suspend", "Suspend")
    .alt<SdkResume>("resume", "Resume")
    .alt<SdkProgress>("progress", "Progress")
    .alt<SdkCallBatch>("call_batch", "CallBatch")
    .alt<SdkWatch>("watch", "Watch")
    .alt<SdkRequestState>("request_state", "RequestState")
    .alt<SdkSuccess>("success", "Success")
    .alt<SdkFailure>("failure", "Failure") COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

// Returns the message or the error text, and refuses input that goes on after the first value.
// White space at the end is accepted, but in {"type":"suspend","attempt_id":"a"}
// {"type":"suspend"} the second brace, at column 37, gives "trailing characters" and the first
// object is not returned.
cov::expected<SdkOutput, std::string> read_sdk_output(std::string_view text) {
  return detail::read_whole<SdkOutput>(text);
}

// Has no way to report failure and checks no contents: a value result whose output_base64 is "not
// base64" is written as it stands, and the reader accepts it again.
std::string write_sdk_output(const SdkOutput& output) { return json::write(output); }

}  // namespace cov::agent
