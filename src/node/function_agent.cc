// FunctionAgentCore: the JavaScript face of the function agent. The
// constructor reads FunctionAgentOptions property by property, builds the
// agent and starts its main task; nextInput and submitOutput only move
// messages through the agent's two runner channels. Shutdown signals reach
// the agent through listeners on Node's own process object, so Node keeps
// its signal handling.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/core/agent.h"
#include "agent/log.h"
#include "base/random.h"
#include "base/uuid.h"
#include "node/frame.h"

namespace cov::node {
namespace {

struct FunctionAgentCore {
  std::shared_ptr<agent::FunctionAgentHandle> handle;
};

struct RawValue {
  using type = napi_value;
  static Result<type> from(napi_env, napi_value v) { return v; }
};

// The process's shutdown requests; SIGINT and SIGTERM listeners are added
// once, by the first construction.
std::shared_ptr<agent::ShutdownSignals> process_signals(napi_env env) {
  static auto signals = std::make_shared<agent::ShutdownSignals>();
  static bool installed = false;
  if (installed) return signals;
  napi_value global, process, on, listener;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "on", &on) != napi_ok) {
    agent::log_event(agent::Level::Warn, agent::kAgentTarget,
                     "install function-agent Ctrl-C handler",
                     {{"error", std::string_view("process.on is not available")}});
    signals->interrupt_unavailable();
    return signals;
  }
  auto cb = [](napi_env, napi_callback_info) -> napi_value {
    signals->request();
    return nullptr;
  };
  if (napi_create_function(env, "functionAgentShutdown", NAPI_AUTO_LENGTH, cb, nullptr,
                           &listener) != napi_ok) {
    return signals;
  }
  for (const char* sig : {"SIGINT", "SIGTERM"}) {
    napi_value name, result;
    napi_create_string_utf8(env, sig, NAPI_AUTO_LENGTH, &name);
    napi_value args[] = {name, listener};
    if (napi_call_function(env, process, on, 2, args, &result) != napi_ok) {
      const bool is_int = std::string_view(sig) == "SIGINT";
      agent::log_event(agent::Level::Warn, agent::kAgentTarget,
                       is_int ? "install function-agent Ctrl-C handler"
                              : "install function-agent SIGTERM handler",
                       {{"error", std::string_view("process.on failed")}});
      // A lost interrupt handler counts as a shutdown request.
      if (is_int) signals->interrupt_unavailable();
    }
  }
  installed = true;
  return signals;
}

rt::Task<void> run_embedded_agent_task(std::unique_ptr<agent::FunctionAgent> a) {
  auto r = co_await agent::run_function_agent(std::move(a));
  if (!r) {
    agent::log_event(agent::Level::Error, agent::kBindingTarget,
                     "embedded TypeScript function agent stopped",
                     {{"error", std::string_view(r.error().display())}});
  }
}

// Milliseconds and counts are whole numbers in range: Node-API's own
// conversion would read -1 as 4294967295, 1.5 as 1 and NaN as 0.
template <std::int64_t Min, std::int64_t Max>
struct Whole {
  using type = std::int64_t;
  static Result<type> from(napi_env env, napi_value v) {
    double x = 0;
    napi_status st = napi_get_value_double(env, v, &x);
    if (st != napi_ok) {
      return fail(conversion_error(env, st, v,
                                   Min < 0 ? "signed 64-bit integer" : "unsigned 32-bit integer"));
    }
    if (std::isfinite(x) && std::trunc(x) == x && x >= static_cast<double>(Min) &&
        x <= static_cast<double>(Max)) {
      return static_cast<type>(x);
    }
    const std::string shown = std::isnan(x)   ? "NaN"
                              : std::isinf(x) ? (x > 0 ? "Infinity" : "-Infinity")
                                              : fmt::format("{}", x);
    return fail(napi_invalid_arg,
                fmt::format("Expected a whole number from {} to {}, received {}", Min, Max, shown));
  }
};
using U32Ms = Whole<0, 4294967295>;
// Negative values pass, for the option's own check; the top is the longest
// time (about 292 years) that the clocks' nanoseconds hold.
using I64Ms = Whole<-9007199254740991, 9223372036854>;

// An absolute URL, or only the note that it has a scheme other than http
// and https (which http::Url does not hold): the agent's checks refuse it
// with their own texts.
Result<std::pair<std::optional<http::Url>, bool>> absolute_url(std::string_view text) {
  auto u = http::parse_url(text);
  if (u) return std::pair{std::optional<http::Url>(std::move(*u)), false};
  // The scheme as the URL rules read it: after leading blanks and controls,
  // a letter, then letters, digits, "+", "-" or ".", up to a colon.
  const auto start =
      std::find_if(text.begin(), text.end(), [](unsigned char c) { return c > 0x20; });
  std::string scheme;
  for (auto it = start; it != text.end() && *it != ':'; ++it) {
    const auto c = static_cast<unsigned char>(*it);
    const bool ok =
        std::isalpha(c) || (it != start && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail(napi_generic_failure, u.error().message);
    scheme += static_cast<char>(std::tolower(c));
  }
  const bool colon = start + static_cast<std::ptrdiff_t>(scheme.size()) != text.end();
  if (!scheme.empty() && colon && scheme != "http" && scheme != "https") {
    return std::pair{std::optional<http::Url>(), true};
  }
  return fail(napi_generic_failure, u.error().message);
}

Result<std::unique_ptr<FunctionAgentCore>> make_core(napi_env env, napi_value options) {
  Props p(env, options, "FunctionAgentOptions");
  auto url = p.required<arg::Str>("functionServiceUrl");
  if (!url) return fail(std::move(url.error()));
  auto token = p.required<arg::Str>("registrationToken");
  if (!token) return fail(std::move(token.error()));
  auto agent_id = p.optional<arg::Str>("agentId");
  if (!agent_id) return fail(std::move(agent_id.error()));
  auto incarnation = p.optional<arg::Str>("incarnation");
  if (!incarnation) return fail(std::move(incarnation.error()));
  std::optional<std::int64_t> u32[8];
  const char* u32_names[] = {"heartbeatIntervalMs", "requestTimeoutMs"};
  for (int i = 0; i < 2; ++i) {
    auto v = p.optional<U32Ms>(u32_names[i]);
    if (!v) return fail(std::move(v.error()));
    u32[i] = *v;
  }
  auto io = p.optional<I64Ms>("ioTransferTimeoutMs");
  if (!io) return fail(std::move(io.error()));
  const char* rest[] = {"registrationAttempts", "registrationRetryMs", "maxEventsPerHeartbeat",
                        "maxOutboxEvents", "shutdownTimeoutMs"};
  for (int i = 0; i < 5; ++i) {
    auto v = p.optional<U32Ms>(rest[i]);
    if (!v) return fail(std::move(v.error()));
    u32[2 + i] = *v;
  }
  auto secret_url = p.optional<arg::Str>("secretServiceWorkloadUrl");
  if (!secret_url) return fail(std::move(secret_url.error()));
  auto credential_timeout = p.optional<U32Ms>("credentialRequestTimeoutMs");
  if (!credential_timeout) return fail(std::move(credential_timeout.error()));

  agent::init_agent_logging();
  auto parsed = absolute_url(*url);
  if (!parsed) return fail(std::move(parsed.error()));
  agent::FunctionAgentConfig c;
  if (parsed->first) c.function_service_url = std::move(*parsed->first);
  c.function_service_url_other_scheme = parsed->second;
  c.registration_token = std::move(*token);
  c.agent_id = agent_id->value_or("agent-" + Uuid::random_v4().to_string());
  c.incarnation = incarnation->value_or(Uuid::random_v4().to_string());
  using agent::ms;
  c.heartbeat_interval = ms(u32[0].value_or(1000));
  c.request_timeout = ms(u32[1].value_or(10000));
  const std::int64_t io_ms = io->value_or(3600000);
  if (io_ms < 0) return fail(napi_generic_failure, "io_transfer_timeout_ms must not be negative");
  c.io_transfer_timeout = ms(io_ms);
  c.registration_attempts = u32[2].value_or(120);
  c.registration_retry_delay = ms(u32[3].value_or(500));
  c.max_events_per_heartbeat = u32[4].value_or(256);
  c.max_outbox_events = u32[5].value_or(4096);
  c.shutdown_timeout = ms(u32[6].value_or(10000));
  if (*secret_url) {
    auto s = absolute_url(**secret_url);
    if (!s) return fail(std::move(s.error()));
    c.secret_service_workload_url = std::move(s->first);
    c.secret_service_workload_url_other_scheme = s->second;
    c.credential_request_timeout = ms(credential_timeout->value_or(10000));
  }
  auto made = agent::new_function_agent(std::move(c), process_signals(env));
  if (!made) return fail(napi_generic_failure, made.error().display());
  rt::Runtime::get().spawn(run_embedded_agent_task(std::move(made->agent)),
                           [](std::exception_ptr) {});
  return std::make_unique<FunctionAgentCore>(FunctionAgentCore{std::move(made->handle)});
}

rt::Task<cov::expected<std::string, binding::JsError>> next_input(FunctionAgentCore& self) {
  auto handle = self.handle;
  auto r = co_await agent::next_input_task(std::move(handle));
  if (!r)
    co_return cov::unexpected(binding::JsError::with(binding::JsStatus::GenericFailure, r.error()));
  co_return std::move(*r);
}

// submitOutput bodies start on any worker thread in any order, so each call
// takes its turn on the JavaScript thread, in call order (submit_output_call
// below), and the converter of its text picks the turn up: a runner's watch
// never overtakes the call batch it submitted first.
thread_local agent::Turns::Turn t_turn;

struct TurnText {
  struct type {
    std::string text;
    agent::Turns::Turn turn;
  };
  static Result<type> from(napi_env env, napi_value v) {
    auto s = arg::Str::from(env, v);
    if (!s) return fail(std::move(s.error()));
    return type{std::move(*s), std::exchange(t_turn, {})};
  }
};

rt::Task<cov::expected<Undefined, binding::JsError>> submit_output(FunctionAgentCore& self,
                                                                   TurnText::type arg) {
  auto handle = self.handle;
  auto r = co_await agent::submit_output_task(std::move(handle), std::move(arg.text),
                                              std::move(arg.turn));
  if (!r)
    co_return cov::unexpected(binding::JsError::with(binding::JsStatus::GenericFailure, r.error()));
  co_return Undefined{};
}

}  // namespace

template <>
struct ClassTraits<FunctionAgentCore> {
  static constexpr const char* name = "FunctionAgentCore";
  static constexpr napi_type_tag tag{0x3c91e7a5d2f04b18ULL, 0x8e6a1f2c9b7d4053ULL};
};

namespace {
using F = FunctionAgentCore;

// The asynchronous road of submitOutput, after its turn has been taken; a
// turn left unused (the call threw) is dropped and skipped.
napi_value submit_output_call(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) == napi_ok) {
    if (auto native = unwrap<F>(env, self)) t_turn = (*native)->handle->submit_turns.take();
  }
  napi_value out = detail::Async<F, &submit_output, TurnText>::call(env, info);
  t_turn = {};
  return out;
}

const ClassRecord kFunctionAgentClass("FunctionAgentCore", {});
const ClassRecord kFunctionAgentMembers("FunctionAgentCore",
                                        {
                                            constructor_record<F, &make_core, RawValue>(),
                                            async_method<F, &next_input>("nextInput"),
                                            PropertyRecord{"submitOutput", &submit_output_call},
                                        });
}  // namespace

}  // namespace cov::node
