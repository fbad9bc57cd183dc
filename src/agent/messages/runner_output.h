// What the language runner sends through submitOutput. Read strictly: every
// record but "initialized" refuses keys it does not know. Base64 texts stay
// text; their checks belong to the embedded runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/messages/failure.h"
#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

// ---- Nested records ---------------------------------------------------------

struct SdkValueResult {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const SdkValueResult&, const SdkValueResult&) = default;
};
COV_JSON_RECORD(SdkValueResult)
    .strict()
    .required("output_base64", &SdkValueResult::output_base64)
    .defaulted("metadata_base64", &SdkValueResult::metadata_base64)
    .required("content_type", &SdkValueResult::content_type) COV_JSON_END

struct SdkCallGraphResult {
  std::string output_function_call_id;
  friend bool operator==(const SdkCallGraphResult&, const SdkCallGraphResult&) = default;
};
COV_JSON_RECORD(SdkCallGraphResult)
    .strict()
    .required("output_function_call_id", &SdkCallGraphResult::output_function_call_id) COV_JSON_END

using SdkSuccessResult = std::variant<SdkValueResult, SdkCallGraphResult>;
COV_JSON_VARIANT(SdkSuccessResult)
    .tag("type")
    .alt<SdkValueResult>("value", "Value")
    .alt<SdkCallGraphResult>("call_graph", "CallGraph") COV_JSON_END

struct SdkFunctionRunOutput {
  std::string function_call_id;
  friend bool operator==(const SdkFunctionRunOutput&, const SdkFunctionRunOutput&) = default;
};
COV_JSON_RECORD(SdkFunctionRunOutput)
    .strict()
    .required("function_call_id", &SdkFunctionRunOutput::function_call_id) COV_JSON_END

struct SdkDataArgument {
  std::string data_base64;
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const SdkDataArgument&, const SdkDataArgument&) = default;
};
COV_JSON_RECORD(SdkDataArgument)
    .strict()
    .required("data_base64", &SdkDataArgument::data_base64)
    .defaulted("metadata_base64", &SdkDataArgument::metadata_base64)
    .required("content_type", &SdkDataArgument::content_type) COV_JSON_END

using SdkFunctionArgument = std::variant<SdkFunctionRunOutput, SdkDataArgument>;
COV_JSON_VARIANT(SdkFunctionArgument)
    .tag("source")
    .alt<SdkFunctionRunOutput>("function_run_output", "FunctionRunOutput")
    .alt<SdkDataArgument>("data", "Data") COV_JSON_END

struct SdkFunctionCall {
  std::string function_call_id;
  std::string function_name;
  std::vector<SdkFunctionArgument> inputs;
  std::string call_metadata_base64;
  friend bool operator==(const SdkFunctionCall&, const SdkFunctionCall&) = default;
};
COV_JSON_RECORD(SdkFunctionCall)
    .positional()
    .strict()
    .required("function_call_id", &SdkFunctionCall::function_call_id)
    .required("function_name", &SdkFunctionCall::function_name)
    .required("inputs", &SdkFunctionCall::inputs)
    .defaulted("call_metadata_base64", &SdkFunctionCall::call_metadata_base64) COV_JSON_END

// ---- The nine messages (tag "type") -----------------------------------------

struct SdkInitialized {
  friend bool operator==(const SdkInitialized&, const SdkInitialized&) = default;
};

struct SdkSuspend {
  std::string attempt_id;
  friend bool operator==(const SdkSuspend&, const SdkSuspend&) = default;
};
COV_JSON_RECORD(SdkSuspend).strict().required("attempt_id", &SdkSuspend::attempt_id) COV_JSON_END

struct SdkResume {
  std::string attempt_id;
  friend bool operator==(const SdkResume&, const SdkResume&) = default;
};
COV_JSON_RECORD(SdkResume).strict().required("attempt_id", &SdkResume::attempt_id) COV_JSON_END

struct SdkProgress {
  std::string attempt_id;
  std::string message;
  friend bool operator==(const SdkProgress&, const SdkProgress&) = default;
};
COV_JSON_RECORD(SdkProgress)
    .strict()
    .required("attempt_id", &SdkProgress::attempt_id)
    .required("message", &SdkProgress::message) COV_JSON_END

struct SdkCallBatch {
  std::string attempt_id;
  std::vector<SdkFunctionCall> calls;  // may be empty; the runtime decides
  friend bool operator==(const SdkCallBatch&, const SdkCallBatch&) = default;
};
COV_JSON_RECORD(SdkCallBatch)
    .strict()
    .required("attempt_id", &SdkCallBatch::attempt_id)
    .required("calls", &SdkCallBatch::calls) COV_JSON_END

struct SdkWatch {
  std::string attempt_id;
  std::string function_call_id;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const SdkWatch&, const SdkWatch&) = default;
};
COV_JSON_RECORD(SdkWatch)
    .strict()
    .required("attempt_id", &SdkWatch::attempt_id)
    .required("function_call_id", &SdkWatch::function_call_id)
    .optional("timeout_ms", &SdkWatch::timeout_ms) COV_JSON_END

struct SdkRequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;
  friend bool operator==(const SdkRequestState&, const SdkRequestState&) = default;
};
COV_JSON_RECORD(SdkRequestState)
    .strict()
    .required("attempt_id", &SdkRequestState::attempt_id)
    .required("operation_id", &SdkRequestState::operation_id)
    .required("operation", &SdkRequestState::operation) COV_JSON_END

struct SdkSuccess {
  std::string attempt_id;
  SdkSuccessResult result;
  friend bool operator==(const SdkSuccess&, const SdkSuccess&) = default;
};
COV_JSON_RECORD(SdkSuccess)
    .strict()
    .required("attempt_id", &SdkSuccess::attempt_id)
    .required("result", &SdkSuccess::result) COV_JSON_END

struct SdkFailure {
  std::string attempt_id;
  FailureReason reason = FailureReason::kInternalError;
  std::optional<std::string> message;
  friend bool operator==(const SdkFailure&, const SdkFailure&) = default;
};
COV_JSON_RECORD(SdkFailure)
    .strict()
    .required("attempt_id", &SdkFailure::attempt_id)
    .required("reason", &SdkFailure::reason)
    .optional("message", &SdkFailure::message) COV_JSON_END

using SdkOutput = std::variant<SdkInitialized, SdkSuspend, SdkResume, SdkProgress, SdkCallBatch,
                               SdkWatch, SdkRequestState, SdkSuccess, SdkFailure>;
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

// One submitOutput text. The failure text is exact: parse errors, the
// depth limit, the tag checks and trailing characters carry
// " at line L column C"; faults found while the members are matched to the
// variant do not.
cov::expected<SdkOutput, std::string> read_sdk_output(std::string_view text);
inline cov::expected<SdkOutput, std::string> deserialize_sdk_output(std::string_view text) {
  return read_sdk_output(text);
}
// The compact text of a message (the reader takes it back unchanged).
std::string write_sdk_output(const SdkOutput& output);

}  // namespace cov::agent
