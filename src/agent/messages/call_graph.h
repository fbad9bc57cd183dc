// Call graphs as the Function Service knows them: arguments, calls,
// reductions, operations and the graph with its output call. Read only
// inside execution-history commands; written inside "updates".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace cov::agent {

// Assumed wherever a content type is absent.
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

struct FunctionRunOutput {
  std::string function_call_id;
  friend bool operator==(const FunctionRunOutput&, const FunctionRunOutput&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionRunOutput);

struct DataArgument {
  json::Bytes data;
  json::Bytes metadata;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const DataArgument&, const DataArgument&) = default;
};
COV_JSON_DECLARE_RECORD(DataArgument);

using FunctionArgument = std::variant<FunctionRunOutput, DataArgument>;
COV_JSON_DECLARE_VARIANT(FunctionArgument);

struct FunctionCall {
  std::string function_call_id;
  std::vector<FunctionArgument> inputs;
  std::string function_name;
  json::Bytes call_metadata;
  std::optional<std::string> parent_function_call_id;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCall);

struct ReduceOperation {
  std::string function_call_id;
  std::vector<FunctionArgument> collection;
  std::string function_name;
  json::Bytes call_metadata;
  friend bool operator==(const ReduceOperation&, const ReduceOperation&) = default;
};
COV_JSON_DECLARE_RECORD(ReduceOperation);

// The alternatives of ComputeOperation: each holds one record.
struct ComputeFunctionCall {
  FunctionCall call;
  friend bool operator==(const ComputeFunctionCall&, const ComputeFunctionCall&) = default;
};
COV_JSON_DECLARE_RECORD(ComputeFunctionCall);

struct ComputeReduce {
  ReduceOperation operation;
  friend bool operator==(const ComputeReduce&, const ComputeReduce&) = default;
};
COV_JSON_DECLARE_RECORD(ComputeReduce);

using ComputeOperation = std::variant<ComputeFunctionCall, ComputeReduce>;
COV_JSON_DECLARE_VARIANT(ComputeOperation);

struct GraphUpdates {
  std::vector<ComputeOperation> operations;
  std::string output_function_call_id;
  friend bool operator==(const GraphUpdates&, const GraphUpdates&) = default;
};
COV_JSON_DECLARE_RECORD(GraphUpdates);

// Appends "updates": {…} to the object being written (a comma unless
// `first`).
void serialize_graph_updates(std::string& out, bool& first, const GraphUpdates& updates);
// Appends `key`: [arguments…] to the object being written.
void serialize_function_arguments(std::string& out, bool& first, std::string_view key,
                                  const std::vector<FunctionArgument>& arguments);

}  // namespace cov::agent
