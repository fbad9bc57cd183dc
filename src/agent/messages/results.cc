#include "agent/messages/results.h"

namespace cov::agent {

// The wire tables of results.h.
COV_JSON_RECORD(AgentCallSuccess)
    .defaulted("output_base64", &AgentCallSuccess::output_base64)
    .omit_empty()
    .optional("blob", &AgentCallSuccess::blob)
    .omit_absent()
    .optional("read", &AgentCallSuccess::read)
    .omit_absent()
    .defaulted("metadata_base64", &AgentCallSuccess::metadata_base64)
    .defaulted("content_type", &AgentCallSuccess::content_type, kDefaultContentType) COV_JSON_END

COV_JSON_RECORD(AgentCallFailure).required("reason", &AgentCallFailure::reason) COV_JSON_END

COV_JSON_VARIANT(AgentFunctionCallResultPayload)
    .tag("outcome")
    .alt<AgentCallSuccess>("success", "Success")
    .alt<AgentCallFailure>("failure", "Failure")
    .unit<AgentCallTimedOut>("timed_out", "TimedOut") COV_JSON_END

COV_JSON_RECORD(AgentFunctionCallResult)
    .required("watcher_id", &AgentFunctionCallResult::watcher_id)
    .required("attempt_id", &AgentFunctionCallResult::attempt_id)
    .required("fence_token", &AgentFunctionCallResult::fence_token)
    .flatten(&AgentFunctionCallResult::payload) COV_JSON_END

COV_JSON_RECORD(FunctionCallSuccess)
    .required("output", &FunctionCallSuccess::output)
    .optional("blob", &FunctionCallSuccess::blob)
    .omit_absent()
    .defaulted("metadata", &FunctionCallSuccess::metadata)
    .omit_empty()
    .defaulted("content_type", &FunctionCallSuccess::content_type, kDefaultContentType)
    .omit_default() COV_JSON_END

COV_JSON_RECORD(FunctionCallFailure).required("reason", &FunctionCallFailure::reason) COV_JSON_END

COV_JSON_VARIANT(FunctionCallResult)
    .tag("outcome")
    .alt<FunctionCallSuccess>("success", "Success")
    .alt<FunctionCallFailure>("failure", "Failure")
    .unit<FunctionCallTimedOut>("timed_out", "TimedOut") COV_JSON_END

}  // namespace cov::agent
