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
COV_JSON_RECORD(FunctionRunOutput)
    .required("function_call_id", &FunctionRunOutput::function_call_id) COV_JSON_END

struct DataArgument {
  json::Bytes data;
  json::Bytes metadata;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const DataArgument&, const DataArgument&) = default;
};
COV_JSON_RECORD(DataArgument)
    .required("data", &DataArgument::data)
    .defaulted("metadata", &DataArgument::metadata)
    .omit_empty()
    .defaulted("content_type", &DataArgument::content_type, kDefaultContentType)
    .omit_default() COV_JSON_END

using FunctionArgument = std::variant<FunctionRunOutput, DataArgument>;
COV_JSON_VARIANT(FunctionArgument)
    .tag("source")
    .alt<FunctionRunOutput>("function_run_output", "FunctionRunOutput")
    .alt<DataArgument>("data", "Data") COV_JSON_END

struct FunctionCall {
  std::string function_call_id;
  std::vector<FunctionArgument> inputs;
  std::string function_name;
  json::Bytes call_metadata;
  std::optional<std::string> parent_function_call_id;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
COV_JSON_RECORD(FunctionCall)
    .positional()
    .required("function_call_id", &FunctionCall::function_call_id)
    .required("inputs", &FunctionCall::inputs)
    .required("function_name", &FunctionCall::function_name)
    .defaulted("call_metadata", &FunctionCall::call_metadata)
    .optional("parent_function_call_id", &FunctionCall::parent_function_call_id) COV_JSON_END

struct ReduceOperation {
  std::string function_call_id;
  std::vector<FunctionArgument> collection;
  std::string function_name;
  json::Bytes call_metadata;
  friend bool operator==(const ReduceOperation&, const ReduceOperation&) = default;
};
COV_JSON_RECORD(ReduceOperation)
    .positional()
    .required("function_call_id", &ReduceOperation::function_call_id)
    .required("collection", &ReduceOperation::collection)
    .required("function_name", &ReduceOperation::function_name)
    .defaulted("call_metadata", &ReduceOperation::call_metadata) COV_JSON_END

// The alternatives of ComputeOperation: each holds one record.
struct ComputeFunctionCall {
  FunctionCall call;
  friend bool operator==(const ComputeFunctionCall&, const ComputeFunctionCall&) = default;
};
COV_JSON_RECORD(ComputeFunctionCall).required("call", &ComputeFunctionCall::call) COV_JSON_END

struct ComputeReduce {
  ReduceOperation operation;
  friend bool operator==(const ComputeReduce&, const ComputeReduce&) = default;
};
COV_JSON_RECORD(ComputeReduce).required("operation", &ComputeReduce::operation) COV_JSON_END

using ComputeOperation = std::variant<ComputeFunctionCall, ComputeReduce>;
COV_JSON_VARIANT(ComputeOperation)
    .tag("type")
    .alt<ComputeFunctionCall>("function_call", "FunctionCall")
    .alt<ComputeReduce>("reduce", "Reduce") COV_JSON_END

struct GraphUpdates {
  std::vector<ComputeOperation> operations;
  std::string output_function_call_id;
  friend bool operator==(const GraphUpdates&, const GraphUpdates&) = default;
};
COV_JSON_RECORD(GraphUpdates)
    .positional()
    .required("operations", &GraphUpdates::operations)
    .required("output_function_call_id", &GraphUpdates::output_function_call_id) COV_JSON_END

// Appends "updates": {…} to the object being written (a comma unless
// `first`).
void serialize_graph_updates(std::string& out, bool& first, const GraphUpdates& updates);
// Appends `key`: [arguments…] to the object being written.
void serialize_function_arguments(std::string& out, bool& first, std::string_view key,
                                  const std::vector<FunctionArgument>& arguments);

}  // namespace cov::agent
