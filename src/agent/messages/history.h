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
COV_JSON_DECLARE_RECORD(FunctionCallCommand);

struct RequestStateCommand {
  RequestStateOperation operation;
  friend bool operator==(const RequestStateCommand&, const RequestStateCommand&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateCommand);

using ExecutionHistoryCommand = std::variant<FunctionCallCommand, RequestStateCommand>;
COV_JSON_DECLARE_VARIANT(ExecutionHistoryCommand);

struct FunctionCallHistoryResult {
  FunctionCallResult result;
  friend bool operator==(const FunctionCallHistoryResult&,
                         const FunctionCallHistoryResult&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCallHistoryResult);

struct RequestStateHistoryResult {
  RequestStateOperationResult result;
  friend bool operator==(const RequestStateHistoryResult&,
                         const RequestStateHistoryResult&) = default;
};
COV_JSON_DECLARE_RECORD(RequestStateHistoryResult);

// The readers do not check that a result's variant matches its command's.
using ExecutionHistoryResult = std::variant<FunctionCallHistoryResult, RequestStateHistoryResult>;
COV_JSON_DECLARE_VARIANT(ExecutionHistoryResult);

struct ExecutionHistoryEntry {
  std::uint64_t sequence = 0;  // the service's own number; replay goes by position
  ExecutionHistoryCommand command;
  std::optional<ExecutionHistoryResult> result;  // left out when none
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const ExecutionHistoryEntry&, const ExecutionHistoryEntry&) = default;
};
COV_JSON_DECLARE_RECORD(ExecutionHistoryEntry);

}  // namespace cov::agent
