// What the language runner receives from nextInput: one compact JSON text
// per input. Only written, never read back.
#pragma once

#include <string>
#include <variant>

#include "agent/messages/assignment.h"
#include "agent/messages/failure.h"
#include "agent/messages/results.h"
#include "base/json/json.h"

namespace cov::agent {

struct SdkAssignmentInput {
  AgentAssignment assignment;
  friend bool operator==(const SdkAssignmentInput&, const SdkAssignmentInput&) = default;
};
COV_JSON_RECORD(SdkAssignmentInput)
    .required("assignment", &SdkAssignmentInput::assignment) COV_JSON_END

// The outcome is merged into the message: "outcome" and its members follow
// the call's ids; absent values are left out, never null.
struct SdkCallResultInput {
  std::string attempt_id;
  std::string function_call_id;
  AgentFunctionCallResultPayload outcome;
  friend bool operator==(const SdkCallResultInput&, const SdkCallResultInput&) = default;
};
COV_JSON_RECORD(SdkCallResultInput)
    .required("attempt_id", &SdkCallResultInput::attempt_id)
    .required("function_call_id", &SdkCallResultInput::function_call_id)
    .flatten(&SdkCallResultInput::outcome) COV_JSON_END

// "result" holds the whole answer, whose own "result" is the get/set tag.
struct SdkRequestStateResultInput {
  AgentRequestStateResult result;
  friend bool operator==(const SdkRequestStateResultInput&,
                         const SdkRequestStateResultInput&) = default;
};
COV_JSON_RECORD(SdkRequestStateResultInput)
    .required("result", &SdkRequestStateResultInput::result) COV_JSON_END

struct SdkCancelInput {
  std::string attempt_id;
  friend bool operator==(const SdkCancelInput&, const SdkCancelInput&) = default;
};
COV_JSON_RECORD(SdkCancelInput).required("attempt_id", &SdkCancelInput::attempt_id) COV_JSON_END

struct SdkShutdownInput {
  friend bool operator==(const SdkShutdownInput&, const SdkShutdownInput&) = default;
};

using SdkInput = std::variant<SdkAssignmentInput, SdkCallResultInput, SdkRequestStateResultInput,
                              SdkCancelInput, SdkShutdownInput>;
COV_JSON_VARIANT(SdkInput)
    .tag("type")
    .alt<SdkAssignmentInput>("assignment", "Assignment")
    .alt<SdkCallResultInput>("call_result", "CallResult")
    .alt<SdkRequestStateResultInput>("request_state_result", "RequestStateResult")
    .alt<SdkCancelInput>("cancel", "Cancel")
    .unit<SdkShutdownInput>("shutdown", "Shutdown") COV_JSON_END

// Compact JSON in a buffer that starts at 128 bytes; cannot fail.
std::string write_sdk_input(const SdkInput& input);
inline std::string serialize_sdk_input(const SdkInput& input) { return write_sdk_input(input); }

}  // namespace cov::agent
