#include "agent/messages/call_graph.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of call_graph.h.
COV_JSON_RECORD(FunctionRunOutput)
    .required("function_call_id", &FunctionRunOutput::function_call_id) COV_JSON_END

COV_JSON_RECORD(DataArgument)
    .required("data", &DataArgument::data)
    .defaulted("metadata", &DataArgument::metadata)
    .omit_empty()
    .defaulted("content_type", &DataArgument::content_type, kDefaultContentType)
    .omit_default() COV_JSON_END

COV_JSON_VARIANT(FunctionArgument)
    .tag("source")
    .alt<FunctionRunOutput>("function_run_output", "FunctionRunOutput")
    .alt<DataArgument>("data", "Data") COV_JSON_END

COV_JSON_RECORD(FunctionCall)
    .positional()
    .required("function_call_id", &FunctionCall::function_call_id)
    .required("inputs", &FunctionCall::inputs)
    .required("function_name", &FunctionCall::function_name)
    .defaulted("call_metadata", &FunctionCall::call_metadata)
    .optional("parent_function_call_id", &FunctionCall::parent_function_call_id) COV_JSON_END

COV_JSON_RECORD(ReduceOperation)
    .positional()
    .required("function_call_id", &ReduceOperation::function_call_id)
    .required("collection", &ReduceOperation::collection)
    .required("function_name", &ReduceOperation::function_name)
    .defaulted("call_metadata", &ReduceOperation::call_metadata) COV_JSON_END

COV_JSON_RECORD(ComputeFunctionCall).required("call", &ComputeFunctionCall::call) COV_JSON_END

COV_JSON_RECORD(ComputeReduce).required("operation", &ComputeReduce::operation) COV_JSON_END

COV_JSON_VARIANT(ComputeOperation)
    .tag("type")
    .alt<ComputeFunctionCall>("function_call", "FunctionCall")
    .alt<ComputeReduce>("reduce", "Reduce") COV_JSON_END

COV_JSON_RECORD(GraphUpdates)
    .positional()
    .required("operations", &GraphUpdates::operations)
    .required("output_function_call_id", &GraphUpdates::output_function_call_id) COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

void serialize_graph_updates(std::string& out, bool& first, const GraphUpdates& updates) {
  detail::append_member(out, first, "updates", updates);
}

void serialize_function_arguments(std::string& out, bool& first, std::string_view key,
                                  const std::vector<FunctionArgument>& arguments) {
  detail::append_member(out, first, key, arguments);
}

}  // namespace cov::agent
