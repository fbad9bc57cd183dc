/*
 * Runs a function agent against a scripted HTTP fake while the test thread steps the time and
 * plays the runner. The agent's sleeps queue up in SteppedClock until advance() reaches their
 * ends, so ticks and deadlines fire at chosen points. start() spawns the main loop and keeps its
 * result in a future; the helpers then read its effects from recorded requests, log lines and
 * pending sleeps, polling in real time because the agent works on other threads. finish() requests
 * shutdown and consumes the future.
 */
#include "agent/core/agent_loop_suite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/core/test_support.h"
#include "agent/embedded/lifecycle.h"
#include "agent/log.h"

namespace cov::agent::test {

using http::testing::FakeResponse;
using namespace std::chrono_literals;

Ns SteppedClock::now() {
  std::lock_guard l(mu_);
  return now_;
}

rt::Task<void> SteppedClock::sleep_for(Ns d) {
  auto s = std::make_shared<Sleeper>();
  {
    std::lock_guard l(mu_);
    if (d <= Ns{0}) co_return;
    s->until = now_ + d;
    sleepers_.push_back(s);
  }
  // Captures nothing to destroy (g++ 12: see rt::Task).
  co_await rt::suspend([sp = s.get(), this](rt::Waker w) {
    // advance() may run between queueing the sleeper and this point, marking it done before it has
    // a waker. Checking done under the same lock catches that; otherwise the task would wait for a
    // wake that has already passed.
    std::unique_lock l(mu_);
    if (sp->done) {
      l.unlock();
      w.wake();
      return;
    }
    sp->waker = std::move(w);
  });
}

// The time jumps to its final value before anyone wakes: going from 1 s to 5.5 s, a sleeper due at
// 2 s wakes and reads 5.5 s. Wakers are called after the lock is released, since a resumed task
// may call now() or sleep_for() again.
void SteppedClock::advance(Ns d) {
  std::vector<rt::Waker> due;
  {
    std::lock_guard l(mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
      if (s->until > now_) return false;
      s->done = true;
      due.push_back(std::move(s->waker));
      return true;
    });
  }
  for (auto& w : due) w.wake();
}

Times SteppedClock::pending() {
  std::lock_guard l(mu_);
  Times out;
  for (auto& s : sleepers_) out.push_back(s->until);
  std::sort(out.begin(), out.end());
  return out;
}

std::string registered(int max_concurrency) {
  return R"({"protocol_version":3,"agent_id":"a1","lease_expires_at_ms":0,)"
         R"("next_event_sequence":1,"sandbox_id":"sb","application":"app",)"
         R"("application_version":"v","function":"fn","namespace":"ns","max_concurrency":)" +
         std::to_string(max_concurrency) + "}";
}

std::string assignment(std::string_view id, std::uint64_t timeout_ms, std::uint64_t init_ms,
                       std::string_view extra) {
  return fmt::format(
      R"({{"attempt_id":"{}","fence_token":5,"function_run_id":"run","request_id":"req",)"
      R"("namespace":"ns","application":"app","application_version":"","function":"fn",)"
      R"("timeout_ms":{},"initialization_timeout_ms":{},"inputs":[],)"
      R"("call_metadata_base64":"","application_code_sha256":""{}}})",
      id, timeout_ms, init_ms, extra);
}

std::string answer(std::string assignments, std::string call_results, std::string state_results,
                   std::uint64_t acknowledged) {
  return R"({"lease_expires_at_ms":0,"acknowledged_event_sequence":)" +
         std::to_string(acknowledged) + R"(,"expected_event_sequence":1,"assignments":[)" +
         assignments + R"(],"function_call_results":[)" + call_results +
         R"(],"request_state_results":[)" + state_results + "]}";
}

// The limit is on the real steady clock, so it holds even while the stepped clock stands still.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void AgentLoop::SetUp() {
  set_lifecycle_sink({[](std::string) {}, [](std::string) {}});
  // The sink shares ownership of the log, so a late line from an agent thread never lands in a
  // destroyed fixture.
  set_log_sink([log = log_](std::string_view line) {
    std::lock_guard l(log->mu);
    log->lines.emplace_back(line);
  });
  restart_clock();
}

void AgentLoop::TearDown() {
  // The future is still valid if the test did not call finish(). The agent must be stopped before
  // the clock is replaced, because finish() drives clock_.
  if (done_.valid()) finish();
  rt::set_clock(nullptr);
  set_lifecycle_sink({});
  set_log_sink({});
}

std::size_t AgentLoop::logged_count(std::string_view message) const {
  const std::string key = "\"message\":" + json::quoted_form(message);
  std::lock_guard l(log_->mu);
  return std::count_if(log_->lines.begin(), log_->lines.end(), [&](const std::string& line) {
    return line.find(key) != std::string::npos;
  });
}

// Lets one test run several agents in turn: requests and log lines are cleared, so
// heartbeat_count() and logged() start from zero again, as does the time.
void AgentLoop::restart_clock() {
  fake_->reset();
  {
    std::lock_guard l(log_->mu);
    log_->lines.clear();
  }
  clock_ = std::make_shared<SteppedClock>();
  // Kept for the run: a timer of an ended agent may still sleep on it.
  static std::vector<std::shared_ptr<SteppedClock>> clocks;
  clocks.push_back(clock_);
  rt::set_clock(clock_);
}

FunctionAgentConfig AgentLoop::config() {
  FunctionAgentConfig c;
  c.function_service_url = *http::parse_url(fake_->url());
  c.registration_token = "reg-token";
  c.agent_id = "a1";
  c.incarnation = "inc-1";
  // tick() computes its due times from 1000 ms, so it does not fit a config with another interval.
  c.heartbeat_interval = 1000ms;
  c.shutdown_timeout = 10000ms;
  return c;
}

void AgentLoop::start(FunctionAgentConfig c, std::shared_ptr<ShutdownSignals> signals) {
  signals_ = signals ? std::move(signals) : std::make_shared<ShutdownSignals>();
  auto made = new_function_agent(std::move(c), signals_);
  ASSERT_TRUE(made) << made.error().display();
  handle_ = made->handle;
  auto p = std::make_shared<std::promise<AResult<void>>>();
  done_ = p->get_future();
  rt::Runtime::get().spawn(
      [](std::unique_ptr<FunctionAgent> a,
         std::shared_ptr<std::promise<AResult<void>>> p) -> rt::Task<void> {
        p->set_value(co_await run_function_agent(std::move(a)));
      }(std::move(made->agent), p),
      [](std::exception_ptr) {});
}

bool AgentLoop::drive(const std::function<bool()>& pred) {
  return eventually([&] {
    if (pred()) return true;
    const Ns now = clock_->now();
    for (Ns t : clock_->pending()) {
      // A poll wait due at 1005 ms is ended when the clock shows 1000 ms, but a tick at 2000 ms is
      // left alone. pending() is sorted, so the earliest sleep is taken, one a round, and pred is
      // checked again in between.
      if (t - now <= 5ms) {
        clock_->advance(t - now);
        break;
      }
    }
    return false;
  });
}

AResult<void> AgentLoop::finish() {
  signals_->request();
  EXPECT_TRUE(drive([&] { return done_.wait_for(0s) == std::future_status::ready; }));
  // get() leaves done_ invalid, which keeps TearDown() from finishing a second time.
  auto r = done_.get();
  clock_->advance(1h);  // lets the ended ticker go
  return r;
}

std::vector<json::Value> AgentLoop::heartbeats() {
  std::vector<json::Value> out;
  for (const auto& r : fake_->requests()) {
    if (r.target != kHeartbeat) continue;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<json::Value> AgentLoop::events(const json::Value& hb, std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& e : hb.find("events")->as_array()) {
    if (e.find("type")->as_string() != type) continue;
    out.push_back(type == "result" ? *e.find("result") : e);
  }
  return out;
}

void AgentLoop::tick(Ns by) {
  // The ticker must be asleep towards its next tick first: advanced past a
  // tick it has not yet waited for, it skips that tick as missed.
  const Ns due = (clock_->now() / 1000ms + 1) * 1000ms;
  ASSERT_TRUE(eventually([&] {
    auto p = clock_->pending();
    return std::find(p.begin(), p.end(), due) != p.end();
  })) << "no tick pending at "
      << due.count();
  // Counted before the advance, since the heartbeat may arrive at once.
  const std::size_t before = heartbeat_count();
  clock_->advance(by);
  // Taken from the advanced clock: a tick of 4500 ms from 1 s ends at 5.5 s, so the ticker must
  // sleep towards 6 s, with one heartbeat sent for all the ticks passed.
  const Ns next = (clock_->now() / 1000ms + 1) * 1000ms;
  ASSERT_TRUE(drive([&] {
    auto p = clock_->pending();
    return heartbeat_count() == before + 1 && std::find(p.begin(), p.end(), next) != p.end();
  })) << "tick at "
      << clock_->now().count();
}

void AgentLoop::submit(const std::string& text) {
  auto r = within(submit_output_task(handle_, text));
  // The first test is that within() gave a result, the second that the output was accepted.
  ASSERT_TRUE(r && *r) << text.substr(0, 200);
}

// Needs at least one heartbeat already recorded, as back() is taken before the first tick. If that
// one satisfies pred, the clock does not move.
void AgentLoop::tick_until(const std::function<bool(const json::Value&)>& pred) {
  for (int t = 0; t < 10 && !pred(heartbeats().back()); ++t) tick();
  ASSERT_TRUE(pred(heartbeats().back())) << json::write(heartbeats().back()).substr(0, 300);
}

std::uint64_t AgentLoop::slots(const json::Value& hb) {
  return hb.find("available_slots")->as_u64();
}

void AgentLoop::start_with(const std::string& asg, FunctionAgentConfig cfg, int concurrency,
                           std::vector<FakeResponse> later) {
  fake_->script("POST", kRegister, {FakeResponse{.body = registered(concurrency)}});
  // Put in front of `later`, so the assignment comes with the first heartbeat's answer.
  later.insert(later.begin(), FakeResponse{.body = answer(asg)});
  fake_->script("POST", kHeartbeat, later);
  start(std::move(cfg));
  submit(R"({"type":"initialized"})");
  ASSERT_EQ(type_of(next_input()), "assignment");
  // The runner can read the assignment before the agent has recorded it; moving the clock earlier
  // would race with that.
  ASSERT_TRUE(eventually([&] { return logged("accepted assignment into function runtime"); }));
}

std::string AgentLoop::next_input_of(std::shared_ptr<FunctionAgentHandle> h) {
  auto r = within(next_input_task(std::move(h)));
  if (!r) return "<no input>";
  return *r ? **r : "error: " + r->error();
}

std::string AgentLoop::type_of(const std::string& input) {
  auto v = json::parse(input);
  // Text that is not JSON or has no type comes back unchanged, so a failure such as "error: ..."
  // can be compared in the same list as the types.
  if (!v || !v->find("type")) return input;
  return v->find("type")->as_string();
}

}  // namespace cov::agent::test
