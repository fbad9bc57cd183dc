/*
 * Describes by table each input sent to the language runner and writes it as one JSON object with
 * "type" first. A call result's outcome is flattened, so its own "outcome" tag and members stand
 * beside the ids rather than in a nested object.
 */
#include "agent/messages/runner_input.h"

namespace cov::agent {

// The wire tables of runner_input.h.
COV_JSON_RECORD(SdkAssignmentInput)
    .required("assignment", &SdkAssignmentInput::assignment) COV_JSON_END

COV_JSON_RECORD(SdkCallResultInput)
    .required("attempt_id", &SdkCallResultInput::attempt_id)
    .required("function_call_id", &SdkCallResultInput::function_call_id)
    .flatten(&SdkCallResultInput::outcome) COV_JSON_END

COV_JSON_RECORD(SdkRequestStateResultInput)
    .required("result", &SdkRequestStateResultInput::result) COV_JSON_END

COV_JSON_RECORD(SdkCancelInput).required("attempt_id", &SdkCancelInput::attempt_id) COV_JSON_END

COV_JSON_VARIANT(SdkInput)
    .tag("type")
    .alt<SdkAssignmentInput>("assignment", "Assignment")
    .alt<SdkCallResultInput>("call_result", "CallResult")
    .alt<SdkRequestStateResultInput>("request_state_result", "RequestStateResult")
    .alt<SdkCancelInput>("cancel", "Cancel")
    .unit<SdkShutdownInput>("shutdown", "Shutdown") COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

// The alternative held by the variant picks the tag; one without members, such as shutdown, gives
// just `{"type":"shutdown"}`.
std::string write_sdk_input(const SdkInput& input) { return json::write(input); }

}  // namespace cov::agent
