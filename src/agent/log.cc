/*
 * Formats log events as single JSON lines and sends them to a sink or to standard error. An event
 * is dropped early unless logging is installed or a sink is set. The flags are atomics so that
 * check takes no lock; the sink itself is called under its mutex.
 */
#include "agent/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/json/json.h"

namespace cov::agent {
namespace {
std::atomic<bool> g_installed{false};
std::once_flag g_once;
// Mirrors whether g_sink holds a function, sparing log_event the mutex when there is none.
std::atomic<bool> g_sinking{false};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

// Built on first use, so the lock is ready even for code that runs during static initialization.
std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex m;
  return m;
}
std::recursive_mutex& stderr_lock() {
  static std::recursive_mutex m;
  return m;
}

void init_agent_logging() {
  std::call_once(g_once, [] { g_installed.store(true); });
}

std::string rfc3339_micros_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives 0 s
  // and -1, which becomes -1 s and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  const bool sinking = g_sinking.load(std::memory_order_acquire);
  if (!sinking && !g_installed.load(std::memory_order_relaxed)) return;
  std::string line;
  line.reserve(160);
  line += "{\"timestamp\":";
  json::write_string(line, rfc3339_micros_now());
  line += ",\"level\":";
  line += level == Level::Info ? "\"INFO\"" : level == Level::Warn ? "\"WARN\"" : "\"ERROR\"";
  line += ",\"message\":";
  json::write_string(line, message);
  for (const auto& [name, value] : fields) {
    line += ',';
    json::write_string(line, name);
    line += ':';
    if (auto* s = std::get_if<std::string_view>(&value)) {
      json::write_string(line, *s);
    } else {
      line += std::to_string(std::get<std::uint64_t>(value));
    }
  }
  line += ",\"target\":";
  json::write_string(line, target);
  line += '}';
  if (sinking) {
    std::lock_guard l(g_sink_mu);
    // Tested again because the sink may have been cleared since the flag was read, and calling an
    // empty std::function throws.
    if (g_sink) return g_sink(line);
  }
  line += '\n';
  std::lock_guard l(stderr_lock());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard l(g_sink_mu);
  g_sink = std::move(sink);
  // Stored under the mutex so that flag and function change together for whoever holds it.
  g_sinking.store(static_cast<bool>(g_sink), std::memory_order_release);
}

}  // namespace cov::agent
