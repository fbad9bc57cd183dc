// Registration and the main loop over heartbeat ticks, work, I/O task ends and signals.
#include "agent/core/loop.h"

#include <fmt/format.h>

#include "agent/log.h"

namespace cov::agent::detail {
namespace {

// Registers the agent, then runs one coroutine that picks a ready source on each pass and handles
// it to the end before looking again. A separate ticker coroutine only raises a flag and pokes the
// agent's shared notifier; the loop sends the heartbeat itself and then acknowledges the tick.
// Outbox events, attempts and transfers are summed into one load that decides whether more work is
// taken. Registration has to come first, because it supplies the event sequence and the
// concurrency limit used afterwards.
constexpr std::uint32_t kProtocolVersion = 3;

// Retries failures of the post itself. An answer that arrives is decoded once and returned even
// when decoding fails, and a fenced error ends the attempts at once. The body is built before the
// loop, so each attempt sends the same identity and key.
rt::Task<AResult<RegisterAgentResponse>> register_agent(FunctionAgent& a) {
  const std::string body =
      write_register_agent_request({a.config.agent_id, a.config.incarnation,
                                    a.config.registration_token, a.credential->public_key()});
  std::optional<AgentError> last;
  for (std::uint64_t attempt = 1; attempt <= a.config.registration_attempts; ++attempt) {
    auto r = co_await function_service_post(a.function_service_client, a.config,
                                            "internal/v1/agents/register", body);
    if (r) {
      auto decoded = decode_answer<RegisterAgentResponse>(*r, read_register_agent_response);
      co_return decoded;
    }
    // The decode failure is recognised by its exact text, so rewording that error where it is made
    // would turn it into a retried one.
    if (r.error().fenced || r.error().display() == "decode Function Service agent response") {
      co_return fail(std::move(r.error()));
    }
    log_event(Level::Warn, kAgentTarget, "function-agent registration attempt failed",
              {{"error", std::string_view(r.error().display())},
               {"attempt", attempt},
               {"max_attempts", a.config.registration_attempts}});
    last = std::move(r.error());
    // No pause follows the last attempt: 3 attempts have 2 delays between them.
    if (attempt < a.config.registration_attempts)
      co_await rt::sleep_for(a.config.registration_retry_delay);
  }
  if (last) co_return fail(std::move(*last));
  // Reached when registration_attempts is 0, so that no attempt has left an error.
  co_return fail("function-agent registration failed");
}

// Shared by the loop and the ticker coroutine, which may outlive the loop. The ticker sets due and
// the loop clears it; ack carries the loop's answer back, so one tick at a time is outstanding.
struct Ticker {
  std::atomic<bool> due{false};
  std::atomic<bool> stop{false};
  Notifier ack;
  std::shared_ptr<Notifier> wake;
};

// Ticks on the multiples of the interval from the start. A tick that came
// due while the loop was busy (a slow heartbeat) fires late, as soon as the
// loop is free; the ones it missed are skipped, and the next falls on the
// next multiple after it.
rt::Task<void> run_ticker(std::shared_ptr<Ticker> t, ms interval) {
  const Instant start = now();
  const Instant period = interval;
  // The first deadline has already come, so the first tick fires at once and a heartbeat follows
  // registration without waiting an interval.
  Instant deadline = start;
  for (;;) {
    if (const Instant n = now(); n < deadline) {
      co_await rt::sleep_for(deadline - n);
      if (t->stop) co_return;
    }
    const Instant fired = now();
    // With a 10 s interval, a tick due at 20 s that fires at 37 s gives 37 / 10 = 3 in whole
    // numbers, so the next deadline is 40 s.
    deadline =
        fired > deadline ? start + ((fired - start) / period + 1) * period : deadline + period;
    t->due = true;
    t->wake->poke();
    co_await t->ack.wait();
    if (t->stop) co_return;
  }
}

}  // namespace

}  // namespace cov::agent::detail

namespace cov::agent {

using namespace detail;

rt::Task<AResult<void>> run_function_agent(std::unique_ptr<FunctionAgent> agent) {
  FunctionAgent& a = *agent;
  auto reg = co_await register_agent(a);
  if (!reg) co_return fail(std::move(reg.error()));
  if (reg->protocol_version != kProtocolVersion) {
    co_return fail(fmt::format("Function Service returned protocol version {}; agent requires {}",
                               reg->protocol_version, kProtocolVersion));
  }
  if (a.config.max_outbox_events <= reg->max_concurrency) {
    co_return fail(fmt::format("agent max_outbox_events {} must exceed function max_concurrency {}",
                               a.config.max_outbox_events, reg->max_concurrency));
  }
  a.next_event_sequence = reg->next_event_sequence;
  a.max_concurrency = reg->max_concurrency;
  log_event(Level::Info, kAgentTarget, "function agent registered",
            {{"agent_id", std::string_view(a.config.agent_id)},
             {"incarnation", std::string_view(a.config.incarnation)},
             {"sandbox_id", std::string_view(reg->sandbox_id)},
             {"namespace", std::string_view(reg->namespace_)},
             {"application", std::string_view(reg->application)},
             {"function", std::string_view(reg->function)},
             {"max_concurrency", static_cast<std::uint64_t>(reg->max_concurrency)}});
  auto ticker = std::make_shared<Ticker>();
  ticker->wake = a.wake;
  rt::Runtime::get().spawn(run_ticker(ticker, a.config.heartbeat_interval),
                           [](std::exception_ptr) {});
  // The destructor runs on each way out of the loop. stop is set before the poke so that a ticker
  // woken from ack.wait() sees it and ends; a sleeping one sees it after its sleep.
  struct StopTicker {
    std::shared_ptr<Ticker> t;
    ~StopTicker() {
      t->stop = true;
      t->ack.poke();
    }
  } stop_ticker{ticker};

  // Only requests made from here on count; the signal arm watches for them
  // on every pass.
  const std::uint64_t signal_mark = a.signals->count();
  for (;;) {
    if (a.invariant_broken)
      co_return fail("function-agent event outbox capacity invariant violated");
    // A load equal to the limit still takes work; above it, items stay in the pipe until the load
    // falls.
    const bool work_enabled = work_load(a) <= a.config.max_outbox_events;
    // A random starting arm keeps a source that is constantly ready from starving the others:
    // first = 2 tries the arms in the order 2, 3, 0, 1.
    const unsigned first = random_below(4);
    int fired = -1;
    for (unsigned k = 0; k < 4 && fired < 0; ++k) {
      const unsigned arm = (first + k) % 4;
      if (arm == 0 && ticker->due) fired = 0;
      if (arm == 1 && work_enabled && a.work_receiver.ready()) fired = 1;
      if (arm == 2 && !a.io_tasks.empty()) {
        std::lock_guard l(a.io_tasks.s->mu);
        if (!a.io_tasks.s->ended.empty()) fired = 2;
      }
      if (arm == 3 && a.signals->since(signal_mark)) fired = 3;
    }
    if (fired < 0) {
      co_await a.wake->wait();
      continue;
    }
    if (fired == 0) {
      ticker->due = false;
      // Waiting work is handled first, so events it produces can go out with this heartbeat. The
      // load is measured again before each item because handling one can change it.
      while (work_load(a) <= a.config.max_outbox_events) {
        bool closed = false;
        auto item = a.work_receiver.try_receive(closed);
        if (!item) break;
        AgentWork w = std::move(*item);
        co_await handle_agent_work(a, std::move(w));
      }
      co_await enforce_deadlines(a);
      auto hb = co_await send_heartbeat(a);
      if (!hb) {
        if (hb.error().fenced) {
          a.io_tasks.abort_all();
          co_await stop_active_attempts(a);
          co_return fail(std::move(hb.error()));
        }
        log_event(Level::Warn, kAgentTarget, "function-agent heartbeat failed; retaining outbox",
                  {{"error", std::string_view(hb.error().display())}});
      }
      // Poked after a failed heartbeat too; otherwise the ticker would stay in ack.wait() and no
      // later heartbeat would be sent.
      ticker->ack.poke();
    } else if (fired == 1) {
      bool closed = false;
      auto item = a.work_receiver.try_receive(closed);
      if (item) {
        AgentWork w = std::move(*item);
        co_await handle_agent_work(a, std::move(w));
      }
    } else if (fired == 2) {
      auto ended = a.io_tasks.take_ended();
      // The outer optional tells whether a task had ended, the inner one whether it left an error,
      // so a normal end is not logged.
      if (ended && *ended) {
        log_event(Level::Warn, kAgentTarget, "function-agent I/O task failed",
                  {{"error", std::string_view(**ended)}});
      }
    } else {
      log_event(Level::Info, kAgentTarget, "function-agent shutdown requested");
      a.io_tasks.abort_all();
      co_await stop_active_attempts(a);
      co_return AResult<void>{};
    }
  }
}

}  // namespace cov::agent
