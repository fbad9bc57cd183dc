/*
 * Builds JSON event lines from an assignment and hands them to a replaceable sink or to the
 * process's streams. An emit function builds its whole line before any lock is taken, passes it to
 * write_line, and logs a warning if an error text comes back. The sink is the shared state here,
 * guarded by its own mutex; the stream locks come from the log code, so event lines and log lines
 * don't interleave.
 */
#include "agent/embedded/lifecycle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "agent/log.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/uuid.h"

namespace cov::agent {
namespace {

constexpr std::string_view kType = "com.covalmeric.function_agent.lifecycle";

// The caller owns the flag, so successive calls place the commas between them; it must be true at
// the start of an object.
void member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}

// data is written first by its caller; the rest follows in key order.
void envelope_tail(std::string& out, std::string_view source) {
  // Starts as false because data already precedes these members, so id gets its comma:
  // {"data":{...},"id":...
  bool first = false;
  member(out, first, "id", Uuid::random_v4().to_string());
  member(out, first, "source", source);
  member(out, first, "specversion", "1.0");
  member(out, first, "timestamp", rfc3339_micros_now());
  member(out, first, "type", kType);
  out += '}';
}

// Held while a sink runs and not recursive: a sink must not emit a lifecycle line or replace the
// sink on the same thread, or it deadlocks.
std::mutex g_sink_mu;
LifecycleSink g_sink;

// The system's reason when the line could not be written, else nothing.
std::optional<std::string> write_line(bool to_stdout, std::string line) {
  {
    std::lock_guard l(g_sink_mu);
    // The two halves are independent: with just out set, standard error lines still reach the real
    // stream.
    auto& f = to_stdout ? g_sink.out : g_sink.err;
    if (f) {
      f(std::move(line));
      return std::nullopt;
    }
  }
  line += '\n';
  std::FILE* stream = to_stdout ? stdout : stderr;
  std::lock_guard l(to_stdout ? stdout_lock() : stderr_lock());
  // Cleared so that a stale value from an earlier call is not reported as this failure's reason;
  // if the write sets none, EIO stands in.
  errno = 0;
  bool ok = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
  // Standard error is unbuffered; standard output is flushed with its line.
  if (ok && to_stdout) ok = std::fflush(stream) == 0;
  if (ok) return std::nullopt;
  const int err = errno != 0 ? errno : EIO;
  // The next line reports its own failure, not this one's.
  std::clearerr(stream);
  return std::string(std::strerror(err));
}

}  // namespace

std::string allocation_event_line(const AgentAssignment& a, std::string_view event,
                                  std::string_view message) {
  std::string out;
  out.reserve(128);
  out += "{\"data\":{\"allocations\":[{";
  bool first = true;
  member(out, first, "allocation_id", a.attempt_id);
  member(out, first, "application", a.application);
  member(out, first, "application_version", a.application_version);
  member(out, first, "function", a.function);
  member(out, first, "function_call_id", a.function_run_id);
  member(out, first, "namespace", a.namespace_);
  member(out, first, "request_id", a.request_id);
  out += "}],";
  // The text above already ends in a comma, so without this reset event would get a second one.
  first = true;
  member(out, first, "event", event);
  member(out, first, "message", message);
  out += '}';
  envelope_tail(out, "/covalmeric/function_agent/events");
  return out;
}

std::string request_context_line(const AgentAssignment& a) {
  std::string out;
  out.reserve(128);
  out += "{\"data\":{";
  bool first = true;
  member(out, first, "event", "request_context");
  member(out, first, "message", "Function Agent request context");
  member(out, first, "request_id", a.request_id);
  out += '}';
  envelope_tail(out, "/covalmeric/function_executor/logger");
  return out;
}

// Waits for a sink call in progress to return. An empty LifecycleSink restores the process's
// streams.
void set_lifecycle_sink(LifecycleSink sink) {
  std::lock_guard l(g_sink_mu);
  g_sink = std::move(sink);
}

// A line that cannot be written never fails the attempt: it is logged.
void emit_lifecycle_event(const AgentAssignment& a, std::string_view event,
                          std::string_view message) {
  if (auto error = write_line(true, allocation_event_line(a, event, message))) {
    log_event(Level::Warn, kRuntimeTarget, "failed to emit Function Agent lifecycle event",
              {{"error", std::string_view(*error)}, {"event", event}});
  }
}

void emit_request_context(const AgentAssignment& a) {
  if (auto error = write_line(false, request_context_line(a))) {
    log_event(Level::Warn, kRuntimeTarget, "failed to emit Function Agent request context",
              {{"error", std::string_view(*error)}});
  }
}

}  // namespace cov::agent
