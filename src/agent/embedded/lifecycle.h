// Attempt lifecycle lines in the CloudEvents form: allocation events on
// standard output, the request context on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/messages/assignment.h"

namespace cov::agent {

inline constexpr std::string_view kAllocationsStarted = "allocations_started";
inline constexpr std::string_view kAllocationsFinished = "allocations_finished";

// The line without its line feed (keys in ascending order).
std::string allocation_event_line(const AgentAssignment& a, std::string_view event,
                                  std::string_view message);
std::string request_context_line(const AgentAssignment& a);

// Where lines go; tests replace it. The default writes to the process's
// streams under their locks.
struct LifecycleSink {
  std::function<void(std::string line)> out;  // standard output
  std::function<void(std::string line)> err;  // standard error
};
void set_lifecycle_sink(LifecycleSink sink);

void emit_lifecycle_event(const AgentAssignment& a, std::string_view event,
                          std::string_view message);
void emit_request_context(const AgentAssignment& a);

}  // namespace cov::agent
