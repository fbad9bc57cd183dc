// The agent's structured log events: one JSON line per event on standard
// error, under the lock the lifecycle lines share. Nothing is written until
// init_agent_logging has run once in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace cov::agent {

enum class Level { Info, Warn, Error };

inline constexpr std::string_view kAgentTarget = "covalmeric_function_agent_core::agent";
inline constexpr std::string_view kRuntimeTarget = "covalmeric_function_agent_core::runtime";
inline constexpr std::string_view kBindingTarget = "covalmeric_node::function_agent";

using LogValue = std::variant<std::string_view, std::uint64_t>;
using LogField = std::pair<std::string_view, LogValue>;

void init_agent_logging();
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
// Tests watch the log: while a sink is set every event's line (without its
// line feed) goes to it instead of standard error, installed or not.
void set_log_sink(std::function<void(std::string_view line)> sink);

// Process-wide locks of the two streams.
std::recursive_mutex& stdout_lock();
std::recursive_mutex& stderr_lock();

// "2026-01-02T03:04:05.123456Z" for the current system time.
std::string rfc3339_micros_now();

}  // namespace cov::agent
