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
COV_JSON_DECLARE_RECORD(SdkValueResult);

struct SdkCallGraphResult {
  std::string output_function_call_id;
  friend bool operator==(const SdkCallGraphResult&, const SdkCallGraphResult&) = default;
};
COV_JSON_DECLARE_RECORD(SdkCallGraphResult);

using SdkSuccessResult = std::variant<SdkValueResult, SdkCallGraphResult>;
COV_JSON_DECLARE_VARIANT(SdkSuccessResult);

struct SdkFunctionRunOutput {
  std::string function_call_id;
  friend bool operator==(const SdkFunctionRunOutput&, const SdkFunctionRunOutput&) = default;
};
COV_JSON_DECLARE_RECORD(SdkFunctionRunOutput);

struct SdkDataArgument {
  std::string data_base64;
  std::string metadata_base64;
  std::string content_type;
  friend bool operator==(const SdkDataArgument&, const SdkDataArgument&) = default;
};
COV_JSON_DECLARE_RECORD(SdkDataArgument);

using SdkFunctionArgument = std::variant<SdkFunctionRunOutput, SdkDataArgument>;
COV_JSON_DECLARE_VARIANT(SdkFunctionArgument);

struct SdkFunctionCall {
  std::string function_call_id;
  std::string function_name;
  std::vector<SdkFunctionArgument> inputs;
  std::string call_metadata_base64;
  friend bool operator==(const SdkFunctionCall&, const SdkFunctionCall&) = default;
};
COV_JSON_DECLARE_RECORD(SdkFunctionCall);

// ---- The nine messages (tag "type") -----------------------------------------

struct SdkInitialized {
  friend bool operator==(const SdkInitialized&, const SdkInitialized&) = default;
};

struct SdkSuspend {
  std::string attempt_id;
  friend bool operator==(const SdkSuspend&, const SdkSuspend&) = default;
};
COV_JSON_DECLARE_RECORD(SdkSuspend);

struct SdkResume {
  std::string attempt_id;
  friend bool operator==(const SdkResume&, const SdkResume&) = default;
};
COV_JSON_DECLARE_RECORD(SdkResume);

struct SdkProgress {
  std::string attempt_id;
  std::string message;
  friend bool operator==(const SdkProgress&, const SdkProgress&) = default;
};
COV_JSON_DECLARE_RECORD(SdkProgress);

struct SdkCallBatch {
  std::string attempt_id;
  std::vector<SdkFunctionCall> calls;  // may be empty; the runtime decides
  friend bool operator==(const SdkCallBatch&, const SdkCallBatch&) = default;
};
COV_JSON_DECLARE_RECORD(SdkCallBatch);

struct SdkWatch {
  std::string attempt_id;
  std::string function_call_id;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const SdkWatch&, const SdkWatch&) = default;
};
COV_JSON_DECLARE_RECORD(SdkWatch);

struct SdkRequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;
  friend bool operator==(const SdkRequestState&, const SdkRequestState&) = default;
};
COV_JSON_DECLARE_RECORD(SdkRequestState);

struct SdkSuccess {
  std::string attempt_id;
  SdkSuccessResult result;
  friend bool operator==(const SdkSuccess&, const SdkSuccess&) = default;
};
COV_JSON_DECLARE_RECORD(SdkSuccess);

struct SdkFailure {
  std::string attempt_id;
  FailureReason reason = FailureReason::kInternalError;
  std::optional<std::string> message;
  friend bool operator==(const SdkFailure&, const SdkFailure&) = default;
};
COV_JSON_DECLARE_RECORD(SdkFailure);

using SdkOutput = std::variant<SdkInitialized, SdkSuspend, SdkResume, SdkProgress, SdkCallBatch,
                               SdkWatch, SdkRequestState, SdkSuccess, SdkFailure>;
COV_JSON_DECLARE_VARIANT(SdkOutput);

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
