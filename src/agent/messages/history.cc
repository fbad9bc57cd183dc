#include "agent/messages/history.h"

namespace cov::agent {

// The wire tables of history.h.
COV_JSON_RECORD(FunctionCallCommand)
    .required("updates", &FunctionCallCommand::updates)
    .optional("timeout_ms", &FunctionCallCommand::timeout_ms) COV_JSON_END

COV_JSON_RECORD(RequestStateCommand)
    .required("operation", &RequestStateCommand::operation) COV_JSON_END

COV_JSON_VARIANT(ExecutionHistoryCommand)
    .tag("type")
    .alt<FunctionCallCommand>("function_call", "FunctionCall")
    .alt<RequestStateCommand>("request_state", "RequestState") COV_JSON_END

COV_JSON_RECORD(FunctionCallHistoryResult)
    .required("result", &FunctionCallHistoryResult::result) COV_JSON_END

COV_JSON_RECORD(RequestStateHistoryResult)
    .required("result", &RequestStateHistoryResult::result) COV_JSON_END

COV_JSON_VARIANT(ExecutionHistoryResult)
    .tag("type")
    .alt<FunctionCallHistoryResult>("function_call", "FunctionCall")
    .alt<RequestStateHistoryResult>("request_state", "RequestState") COV_JSON_END

COV_JSON_RECORD(ExecutionHistoryEntry)
    .positional()
    .required("sequence", &ExecutionHistoryEntry::sequence)
    .required("command", &ExecutionHistoryEntry::command)
    .optional("result", &ExecutionHistoryEntry::result)
    .omit_absent()
    .required("created_at_ms", &ExecutionHistoryEntry::created_at_ms)
    .required("updated_at_ms", &ExecutionHistoryEntry::updated_at_ms) COV_JSON_END

}  // namespace cov::agent
