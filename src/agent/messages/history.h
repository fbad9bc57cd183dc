// The durable execution history of a function call: its commands (waits on
// child calls, request-state operations) and their results, replayed by the
// embedded runtime and handed on to the runner unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "agent/messages/call_graph.h"
#include "agent/messages/failure.h"
#include "agent/messages/results.h"
#include "base/json/json.h"

namespace cov::agent {

struct FunctionCallCommand {
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;  // written as null when none
  friend bool operator==(const FunctionCallCommand&, const FunctionCallCommand&) = default;
};
COV_JSON_RECORD(FunctionCallCommand)
    .required("updates", &FunctionCallCommand::updates)
    .optional("timeout_ms", &FunctionCallCommand::timeout_ms) COV_JSON_END

struct RequestStateCommand {
  RequestStateOperation operation;
  friend bool operator==(const RequestStateCommand&, const RequestStateCommand&) = default;
};
COV_JSON_RECORD(RequestStateCommand)
    .required("operation", &RequestStateCommand::operation) COV_JSON_END

using ExecutionHistoryCommand = std::variant<FunctionCallCommand, RequestStateCommand>;
COV_JSON_VARIANT(ExecutionHistoryCommand)
    .tag("type")
    .alt<FunctionCallCommand>("function_call", "FunctionCall")
    .alt<RequestStateCommand>("request_state", "RequestState") COV_JSON_END

struct FunctionCallHistoryResult {
  FunctionCallResult result;
  friend bool operator==(const FunctionCallHistoryResult&,
                         const FunctionCallHistoryResult&) = default;
};
COV_JSON_RECORD(FunctionCallHistoryResult)
    .required("result", &FunctionCallHistoryResult::result) COV_JSON_END

struct RequestStateHistoryResult {
  RequestStateOperationResult result;
  friend bool operator==(const RequestStateHistoryResult&,
                         const RequestStateHistoryResult&) = default;
};
COV_JSON_RECORD(RequestStateHistoryResult)
    .required("result", &RequestStateHistoryResult::result) COV_JSON_END

// The readers do not check that a result's variant matches its command's.
using ExecutionHistoryResult = std::variant<FunctionCallHistoryResult, RequestStateHistoryResult>;
COV_JSON_VARIANT(ExecutionHistoryResult)
    .tag("type")
    .alt<FunctionCallHistoryResult>("function_call", "FunctionCall")
    .alt<RequestStateHistoryResult>("request_state", "RequestState") COV_JSON_END

struct ExecutionHistoryEntry {
  std::uint64_t sequence = 0;  // the service's own number; replay goes by position
  ExecutionHistoryCommand command;
  std::optional<ExecutionHistoryResult> result;  // left out when none
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const ExecutionHistoryEntry&, const ExecutionHistoryEntry&) = default;
};
COV_JSON_RECORD(ExecutionHistoryEntry)
    .positional()
    .required("sequence", &ExecutionHistoryEntry::sequence)
    .required("command", &ExecutionHistoryEntry::command)
    .optional("result", &ExecutionHistoryEntry::result)
    .omit_absent()
    .required("created_at_ms", &ExecutionHistoryEntry::created_at_ms)
    .required("updated_at_ms", &ExecutionHistoryEntry::updated_at_ms) COV_JSON_END

}  // namespace cov::agent
