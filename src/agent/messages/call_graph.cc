#include "agent/messages/call_graph.h"

#include "agent/messages/wire.h"

namespace cov::agent {

void serialize_graph_updates(std::string& out, bool& first, const GraphUpdates& updates) {
  detail::append_member(out, first, "updates", updates);
}

void serialize_function_arguments(std::string& out, bool& first, std::string_view key,
                                  const std::vector<FunctionArgument>& arguments) {
  detail::append_member(out, first, key, arguments);
}

}  // namespace cov::agent
