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
COV_JSON_DECLARE_RECORD(SdkAssignmentInput);

// The outcome is merged into the message: "outcome" and its members follow
// the call's ids; absent values are left out, never null.
struct SdkCallResultInput {
  std::string attempt_id;
  std::string function_call_id;
  AgentFunctionCallResultPayload outcome;
  friend bool operator==(const SdkCallResultInput&, const SdkCallResultInput&) = default;
};
COV_JSON_DECLARE_RECORD(SdkCallResultInput);

// "result" holds the whole answer, whose own "result" is the get/set tag.
struct SdkRequestStateResultInput {
  AgentRequestStateResult result;
  friend bool operator==(const SdkRequestStateResultInput&,
                         const SdkRequestStateResultInput&) = default;
};
COV_JSON_DECLARE_RECORD(SdkRequestStateResultInput);

struct SdkCancelInput {
  std::string attempt_id;
  friend bool operator==(const SdkCancelInput&, const SdkCancelInput&) = default;
};
COV_JSON_DECLARE_RECORD(SdkCancelInput);

struct SdkShutdownInput {
  friend bool operator==(const SdkShutdownInput&, const SdkShutdownInput&) = default;
};

using SdkInput = std::variant<SdkAssignmentInput, SdkCallResultInput, SdkRequestStateResultInput,
                              SdkCancelInput, SdkShutdownInput>;
COV_JSON_DECLARE_VARIANT(SdkInput);

// Compact JSON in a buffer that starts at 128 bytes; cannot fail.
std::string write_sdk_input(const SdkInput& input);
inline std::string serialize_sdk_input(const SdkInput& input) { return write_sdk_input(input); }

}  // namespace cov::agent
