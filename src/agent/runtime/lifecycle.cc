/*
 * Builds lifecycle events as single lines of JSON and sends them out. Each builder writes its own
 * `data` object first, and envelope_tail then adds the common members and closes the line. The
 * emit functions pass the finished line to write_line, which prefers an installed sink and
 * otherwise uses stdout for allocation events and stderr for request contexts.
 */
#include "agent/runtime/lifecycle.h"

#include <cstdio>
#include <mutex>

#include "agent/log.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/uuid.h"

namespace cov::agent {
namespace {

constexpr std::string_view kType = "com.covalmeric.function_agent.lifecycle";

// `first` belongs to the object being filled: the caller sets it to true after each opening brace,
// and the first call clears it.
void member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}

// data is written first by its caller; the rest follows in key order.
void envelope_tail(std::string& out, std::string_view source) {
  // `data` is already in the object, so even the first member here needs a comma.
  bool first = false;
  member(out, first, "id", Uuid::random_v4().to_string());
  member(out, first, "source", source);
  member(out, first, "specversion", "1.0");
  member(out, first, "timestamp", rfc3339_micros_now());
  member(out, first, "type", kType);
  out += '}';
}

// Guards g_sink and stays held while a sink function runs. A sink must therefore not emit an event
// or replace the sink itself, since the mutex is not recursive.
std::mutex g_sink_mu;
LifecycleSink g_sink;

void write_line(bool to_stdout, std::string line) {
  {
    std::lock_guard l(g_sink_mu);
    auto& f = to_stdout ? g_sink.out : g_sink.err;
    // The sink gets the line without a newline.
    if (f) return f(std::move(line));
  }
  // Added before the write so that line and newline leave in one call under the stream's lock.
  line += '\n';
  if (to_stdout) {
    std::lock_guard l(stdout_lock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    // stdout may be buffered, so the event is pushed out at once; stderr is unbuffered by default.
    std::fflush(stdout);
  } else {
    std::lock_guard l(stderr_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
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
  // The comma after the array is already written, so `event` must not add another.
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

void set_lifecycle_sink(LifecycleSink sink) {
  std::lock_guard l(g_sink_mu);
  g_sink = std::move(sink);
}

void emit_lifecycle_event(const AgentAssignment& a, std::string_view event,
                          std::string_view message) {
  write_line(true, allocation_event_line(a, event, message));
}

void emit_request_context(const AgentAssignment& a) { write_line(false, request_context_line(a)); }

}  // namespace cov::agent
