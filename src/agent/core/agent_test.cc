// The agent's main loop on an injected clock against the loopback fake:
// heartbeat ticks, deadlines, registration retries, shutdown, the work
// bound on results and the event size limit. A test thread plays the
// language runner through the agent's handle.
#include "agent/core/agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/core/test_support.h"
#include "agent/embedded/lifecycle.h"
#include "agent/log.h"
#include "base/json/json.h"
#include "http/testing/server_suite.h"

namespace cov::agent {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RecordedRequest;
using test::within;
using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;
using Times = std::vector<Ns>;

// A clock that moves only when the test advances it: a sleep ends once the
// clock has reached its end, so each timer of the agent fires exactly when
// the test says.
class SteppedClock final : public rt::Clock {
 public:
  Ns now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  rt::Task<void> sleep_for(Ns d) override {
    auto s = std::make_shared<Sleeper>();
    {
      std::lock_guard l(mu_);
      if (d <= Ns{0}) co_return;
      s->until = now_ + d;
      sleepers_.push_back(s);
    }
    // Captures nothing to destroy (g++ 12: see rt::Task).
    co_await rt::suspend([sp = s.get(), this](rt::Waker w) {
      std::unique_lock l(mu_);
      if (sp->done) {
        l.unlock();
        w.wake();
        return;
      }
      sp->waker = std::move(w);
    });
  }
  void advance(Ns d) {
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
  // When the pending sleeps end, earliest first.
  Times pending() {
    std::lock_guard l(mu_);
    Times out;
    for (auto& s : sleepers_) out.push_back(s->until);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Sleeper {
    Ns until{0};
    bool done = false;
    rt::Waker waker;
  };
  std::mutex mu_;
  Ns now_{0};
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

constexpr const char* kRegister = "/internal/v1/agents/register";
constexpr const char* kHeartbeat = "/internal/v1/agents/a1/heartbeat";

std::string registered(int max_concurrency = 1) {
  return R"({"protocol_version":3,"agent_id":"a1","lease_expires_at_ms":0,)"
         R"("next_event_sequence":1,"sandbox_id":"sb","application":"app",)"
         R"("application_version":"v","function":"fn","namespace":"ns","max_concurrency":)" +
         std::to_string(max_concurrency) + "}";
}

// `extra`: further members, each with its leading comma.
std::string assignment(std::string_view id, std::uint64_t timeout_ms = 60000,
                       std::uint64_t init_ms = 60000, std::string_view extra = "") {
  return fmt::format(
      R"({{"attempt_id":"{}","fence_token":5,"function_run_id":"run","request_id":"req",)"
      R"("namespace":"ns","application":"app","application_version":"","function":"fn",)"
      R"("timeout_ms":{},"initialization_timeout_ms":{},"inputs":[],)"
      R"("call_metadata_base64":"","application_code_sha256":""{}}})",
      id, timeout_ms, init_ms, extra);
}

std::string answer(std::string assignments = "", std::string call_results = "",
                   std::string state_results = "", std::uint64_t acknowledged = 0) {
  return R"({"lease_expires_at_ms":0,"acknowledged_event_sequence":)" +
         std::to_string(acknowledged) + R"(,"expected_event_sequence":1,"assignments":[)" +
         assignments + R"(],"function_call_results":[)" + call_results +
         R"(],"request_state_results":[)" + state_results + "]}";
}

// Waits for a condition that other threads make true; false after 20 s.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class AgentLoop : public http::testing::ServerSuite {
 protected:
  void SetUp() override {
    set_lifecycle_sink({[](std::string) {}, [](std::string) {}});
    set_log_sink([log = log_](std::string_view line) {
      std::lock_guard l(log->mu);
      log->lines.emplace_back(line);
    });
    restart_clock();
  }
  void TearDown() override {
    if (done_.valid()) finish();
    rt::set_clock(nullptr);
    set_lifecycle_sink({});
    set_log_sink({});
  }
  // How many events with this message the agent has logged.
  std::size_t logged_count(std::string_view message) const {
    const std::string key = "\"message\":" + json::quoted_form(message);
    std::lock_guard l(log_->mu);
    return std::count_if(log_->lines.begin(), log_->lines.end(), [&](const std::string& line) {
      return line.find(key) != std::string::npos;
    });
  }
  bool logged(std::string_view message) const { return logged_count(message) > 0; }
  void restart_clock() {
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

  static FunctionAgentConfig config() {
    FunctionAgentConfig c;
    c.function_service_url = *http::parse_url(fake_->url());
    c.registration_token = "reg-token";
    c.agent_id = "a1";
    c.incarnation = "inc-1";
    c.heartbeat_interval = 1000ms;
    c.shutdown_timeout = 10000ms;
    return c;
  }

  // `signals`: the process's shutdown requests; fresh ones by default.
  void start(FunctionAgentConfig c, std::shared_ptr<ShutdownSignals> signals = nullptr) {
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

  // Like eventually(), and meanwhile ends the agent's short poll waits (a
  // runtime shutdown polls the runtime's end): the ticks stay where they are.
  bool drive(const std::function<bool()>& pred) {
    return eventually([&] {
      if (pred()) return true;
      const Ns now = clock_->now();
      for (Ns t : clock_->pending()) {
        if (t - now <= 5ms) {
          clock_->advance(t - now);
          break;
        }
      }
      return false;
    });
  }

  // Signals shutdown and waits for the main task's result.
  AResult<void> finish() {
    signals_->request();
    EXPECT_TRUE(drive([&] { return done_.wait_for(0s) == std::future_status::ready; }));
    auto r = done_.get();
    clock_->advance(1h);  // lets the ended ticker go
    return r;
  }

  static std::vector<json::Value> heartbeats() {
    std::vector<json::Value> out;
    for (const auto& r : fake_->requests()) {
      if (r.target != kHeartbeat) continue;
      auto v = json::parse(r.body);
      EXPECT_TRUE(v);
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  static std::size_t heartbeat_count() { return heartbeats().size(); }
  // The events of one heartbeat body whose "type" is `type`; of a result
  // event, its "result" member.
  static std::vector<json::Value> events(const json::Value& hb, std::string_view type) {
    std::vector<json::Value> out;
    for (const auto& e : hb.find("events")->as_array()) {
      if (e.find("type")->as_string() != type) continue;
      out.push_back(type == "result" ? *e.find("result") : e);
    }
    return out;
  }
  // One tick: the heartbeat it sends has been answered when the ticker
  // sleeps towards the next one.
  void tick(Ns by = 1000ms) {
    // The ticker must be asleep towards its next tick first: advanced past a
    // tick it has not yet waited for, it skips that tick as missed.
    const Ns due = (clock_->now() / 1000ms + 1) * 1000ms;
    ASSERT_TRUE(eventually([&] {
      auto p = clock_->pending();
      return std::find(p.begin(), p.end(), due) != p.end();
    })) << "no tick pending at "
        << due.count();
    const std::size_t before = heartbeat_count();
    clock_->advance(by);
    const Ns next = (clock_->now() / 1000ms + 1) * 1000ms;
    ASSERT_TRUE(drive([&] {
      auto p = clock_->pending();
      return heartbeat_count() == before + 1 && std::find(p.begin(), p.end(), next) != p.end();
    })) << "tick at "
        << clock_->now().count();
  }

  void submit(const std::string& text) {
    auto r = within(submit_output_task(handle_, text));
    ASSERT_TRUE(r && *r) << text.substr(0, 200);
  }
  // Ticks until the last heartbeat satisfies `pred` (at most 10 ticks): the
  // runner's outputs reach the agent a moment after submit() returns.
  void tick_until(const std::function<bool(const json::Value&)>& pred) {
    for (int t = 0; t < 10 && !pred(heartbeats().back()); ++t) tick();
    ASSERT_TRUE(pred(heartbeats().back())) << json::write(heartbeats().back()).substr(0, 300);
  }
  static std::uint64_t slots(const json::Value& hb) { return hb.find("available_slots")->as_u64(); }
  // Registers, takes `asg` from the first heartbeat into an initialized
  // runtime and hands it to the runner; later heartbeats get `later`.
  void start_with(const std::string& asg, FunctionAgentConfig cfg = config(), int concurrency = 1,
                  std::vector<FakeResponse> later = {FakeResponse{.body = answer()}}) {
    fake_->script("POST", kRegister, {FakeResponse{.body = registered(concurrency)}});
    later.insert(later.begin(), FakeResponse{.body = answer(asg)});
    fake_->script("POST", kHeartbeat, later);
    start(std::move(cfg));
    submit(R"({"type":"initialized"})");
    ASSERT_EQ(type_of(next_input()), "assignment");
    ASSERT_TRUE(eventually([&] { return logged("accepted assignment into function runtime"); }));
  }
  // The runner's next input text, or the failure text.
  static std::string next_input_of(std::shared_ptr<FunctionAgentHandle> h) {
    auto r = within(next_input_task(std::move(h)));
    if (!r) return "<no input>";
    return *r ? **r : "error: " + r->error();
  }
  std::string next_input() { return next_input_of(handle_); }
  static std::string type_of(const std::string& input) {
    auto v = json::parse(input);
    if (!v || !v->find("type")) return input;
    return v->find("type")->as_string();
  }

  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<SteppedClock> clock_;
  std::shared_ptr<ShutdownSignals> signals_;
  std::shared_ptr<FunctionAgentHandle> handle_;
  std::future<AResult<void>> done_;
};

// The first heartbeat follows registration at once; later ones fall on the
// multiples of the interval from the start, and missed ones are skipped.
TEST_F(AgentLoop, HeartbeatsFollowTheClockAndSkipMissedTicks) {
  fake_->script("POST", kRegister, {FakeResponse{.body = registered()}});
  fake_->script("POST", kHeartbeat, {FakeResponse{.body = answer()}});
  start(config());
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 1 && clock_->pending() == Times{1s}; }));
  clock_->advance(999ms);
  EXPECT_EQ(clock_->pending(), Times{1s});
  EXPECT_EQ(heartbeat_count(), 1u);
  tick(1ms);
  tick(4500ms);  // now 5.5 s: the ticks of 2, 3, 4 and 5 s make one heartbeat
  EXPECT_EQ(clock_->pending(), Times{6s});
  auto r = finish();
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(heartbeat_count(), 3u) << "no heartbeat after the stop";
}

// A tick that comes due while a heartbeat is still waiting for its answer
// fires as soon as the answer is in, late; the next falls on the multiple
// after it.
TEST_F(AgentLoop, SlowHeartbeatAnswerFiresTheMissedTickLate) {
  fake_->script("POST", kRegister, {FakeResponse{.body = registered()}});
  fake_->script("POST", kHeartbeat,
                {FakeResponse{.body = answer()}, FakeResponse{.body = answer(), .delay_ms = 1000},
                 FakeResponse{.body = answer()}});
  start(config());
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 1 && clock_->pending() == Times{1s}; }));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 2; }));
  clock_->advance(1500ms);  // 2.5 s, while the answer of 1 s is held back
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 3; })) << "the tick of 2 s never fired";
  ASSERT_TRUE(eventually([&] { return clock_->pending() == Times{3s}; }));
  EXPECT_EQ(clock_->now(), 2500ms);
  tick(500ms);
  EXPECT_EQ(heartbeat_count(), 4u);
  auto r = finish();
  EXPECT_TRUE(r) << r.error().display();
}

// A shutdown request made before the loop started (for an agent that
// stopped earlier in the process) does not stop it; one made while it runs
// does.
TEST_F(AgentLoop, ShutdownCountsOnlyRequestsMadeWhileTheLoopRuns) {
  fake_->script("POST", kRegister, {FakeResponse{.body = registered()}});
  fake_->script("POST", kHeartbeat, {FakeResponse{.body = answer()}});
  auto signals = std::make_shared<ShutdownSignals>();
  signals->request();
  start(config(), signals);
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 1 && clock_->pending() == Times{1s}; }));
  tick();
  tick();
  EXPECT_NE(done_.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(logged("function-agent shutdown requested"));
  auto r = finish();
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_TRUE(logged("function-agent shutdown requested"));
  EXPECT_EQ(heartbeat_count(), 3u);
}

// One heartbeat carries at most max_events_per_heartbeat events, the oldest.
TEST_F(AgentLoop, HeartbeatCarriesAtMostItsEventLimit) {
  FunctionAgentConfig cfg = config();
  cfg.max_outbox_events = 10;
  cfg.max_events_per_heartbeat = 3;
  start_with(assignment("l1"), cfg, 9);
  for (int i = 0; i < 5; ++i) {
    submit(fmt::format(R"({{"type":"progress","attempt_id":"l1","message":"m{}"}})", i));
  }
  // Free slots: min(9 - 1 attempt, 10 - outbox - 3) show all five queued.
  tick_until([](const json::Value& hb) { return slots(hb) == 2; });
  const auto sent = heartbeats().back().find("events")->as_array();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].find("sequence")->as_u64(), i + 1);
    EXPECT_EQ(sent[i].find("message")->as_string(), fmt::format("m{}", i));
  }
}

// Variables an assignment brings without secret references go to the
// runner as they came: the target rules are the Secret Service answer's.
TEST_F(AgentLoop, ResolvedEnvironmentWithoutSecretsPassesUnchanged) {
  const std::string env =
      R"([{"target":"NODE_OPTIONS","value":"--x"},{"target":"1BAD","value":"a"},)"
      R"({"target":"A","value":"1"},{"target":"A","value":"2"}])";
  fake_->script("POST", kRegister, {FakeResponse{.body = registered()}});
  fake_->script("POST", kHeartbeat,
                {FakeResponse{.body = answer(assignment("v1", 60000, 60000,
                                                        R"(,"resolved_environment":)" + env))},
                 FakeResponse{.body = answer()}});
  start(config());
  submit(R"({"type":"initialized"})");
  auto input = json::parse(next_input());
  ASSERT_TRUE(input);
  ASSERT_EQ(input->find("type")->as_string(), "assignment");
  EXPECT_EQ(json::write(*input->find("assignment")->find("resolved_environment")), env);
}

// Deadlines are checked on the ticks, against the clock: an execution
// deadline runs from acceptance into an initialized runtime, an
// initialization deadline from the first delivery.
TEST_F(AgentLoop, DeadlinesExpireOnTheTickThatReachesThem) {
  struct Case {
    const char* name;
    bool initialize;
    std::uint64_t timeout_ms, init_timeout_ms;
    std::size_t failing_tick;
    const char* message;
  };
  const Case cases[] = {
      {"execution", true, 3000, 60000, 3, "function execution timed out"},
      {"initialization", false, 60000, 1500, 2, "function runtime initialization timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_clock();
    fake_->script("POST", kRegister, {FakeResponse{.body = registered()}});
    fake_->script("POST", kHeartbeat,
                  {FakeResponse{.body = answer(assignment("d1", c.timeout_ms, c.init_timeout_ms))},
                   FakeResponse{.body = answer()}});
    start(config());
    if (c.initialize) submit(R"({"type":"initialized"})");
    ASSERT_EQ(type_of(next_input()), "assignment");
    // The runner has the assignment before the agent has recorded it, and
    // the agent learns of the initialization from its work queue: both must
    // have been handled before the clock moves.
    ASSERT_TRUE(eventually([&] {
      return logged("accepted assignment into function runtime") &&
             (!c.initialize || logged("persistent function runtime initialized"));
    }));
    for (std::size_t t = 1; t <= c.failing_tick; ++t) {
      tick();
      auto results = events(heartbeats().back(), "result");
      if (t < c.failing_tick) {
        EXPECT_TRUE(results.empty()) << "tick " << t;
        continue;
      }
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].find("attempt_id")->as_string(), "d1");
      EXPECT_EQ(results[0].find("reason")->as_string(), "function_timeout");
      EXPECT_EQ(results[0].find("message")->as_string(), c.message);
    }
    if (c.initialize) {
      EXPECT_EQ(type_of(next_input()), "cancel");
    }
    auto r = finish();
    EXPECT_TRUE(r) << r.error().display();
    done_ = {};
  }
}

// Registration is retried after its delay on the clock, never after the last
// attempt; a fence ends it at once.
TEST_F(AgentLoop, RegistrationRetriesOnTheClock) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    std::size_t requests;
    Times sleeps;
    const char* error;
  };
  const Case cases[] = {
      {"always busy",
       {FakeResponse{.status = 503, .body = "busy"}},
       3,
       {500ms, 500ms},
       "Function Service returned 503 Service Unavailable: busy"},
      {"fenced",
       {FakeResponse{.status = 503}, FakeResponse{.status = 410, .body = "gone"}},
       2,
       {500ms},
       "function agent was terminally fenced: 410 Gone: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    auto manual = std::make_shared<rt::ManualClock>();
    rt::set_clock(manual);
    fake_->script("POST", kRegister, c.answers);
    FunctionAgentConfig cfg = config();
    cfg.registration_attempts = 3;
    auto made = new_function_agent(std::move(cfg), std::make_shared<ShutdownSignals>());
    ASSERT_TRUE(made);
    auto r = within(run_function_agent(std::move(made->agent)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), c.error);
    EXPECT_EQ(fake_->requests().size(), c.requests);
    EXPECT_EQ(manual->sleeps(), c.sleeps);
    EXPECT_EQ(next_input_of(made->handle), "error: " + std::string(kCoreStopped));
  }
}

// A runtime stuck on a runner that reads nothing is cancelled once the
// shutdown time is up, on the clock: what it had not handed over is gone.
TEST_F(AgentLoop, ShutdownCancelsARuntimeThatDoesNotStop) {
  FunctionAgentConfig cfg = config();
  cfg.max_outbox_events = 2;  // also the runner channel's capacity
  cfg.max_events_per_heartbeat = 1;
  fake_->script("POST", kRegister, {FakeResponse{.body = registered(1)}});
  fake_->script(
      "POST", kHeartbeat,
      {FakeResponse{.body = answer(assignment("s1", 1000) + "," + assignment("s2", 1000))},
       FakeResponse{.body = answer()}});
  start(cfg);
  submit(R"({"type":"initialized"})");
  ASSERT_TRUE(eventually([&] { return handle_->sdk_input.size() == 2; }));
  // Both expire; the runtime blocks handing the first cancel to the runner.
  tick();
  ASSERT_EQ(events(heartbeats().back(), "result").size(), 1u);
  signals_->request();
  ASSERT_TRUE(eventually([&] {
    auto p = clock_->pending();
    return !p.empty() && p.front() == 1005ms;
  }));
  EXPECT_NE(done_.wait_for(0s), std::future_status::ready);
  clock_->advance(10000ms);
  ASSERT_TRUE(eventually([&] { return done_.wait_for(0s) == std::future_status::ready; }));
  auto r = done_.get();
  EXPECT_TRUE(r) << r.error().display();
  clock_->advance(1h);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(type_of(next_input()));
  EXPECT_EQ(seen, (std::vector<std::string>{"assignment", "assignment",
                                            "error: " + std::string(kCoreStopped)}));
}

// A function-call result is taken in while the outbox has room, whatever
// the rest of the work load; with a full outbox it is left for the service
// to send again. The heartbeat's free slots show the outbox's length.
TEST_F(AgentLoop, ResultsAreTakenInWhileTheOutboxHasRoom) {
  struct Case {
    const char* name;
    int queued;  // progress events waiting in the outbox
    std::set<std::string> downloads;
  };
  const Case cases[] = {
      {"room", 8, {"/blobs/1", "/blobs/2", "/blobs/3"}},
      {"full", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_clock();
    FunctionAgentConfig cfg = config();
    cfg.max_outbox_events = 10;
    cfg.max_events_per_heartbeat = 1;
    std::string results;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) results += ",";
      results += fmt::format(
          R"({{"watcher_id":"b1:{0}","attempt_id":"b1","fence_token":5,"outcome":"success",)"
          R"("blob":{{"uri":"blob://{0}","sha256":"{1}","size_bytes":1}},)"
          R"("read":{{"url":"{2}/blobs/{0}","method":"GET","headers":{{}},)"
          R"("expires_at_ms":0}}}})",
          i, std::string(64, '0'), fake_->url());
      fake_->script("GET", fmt::format("/blobs/{}", i), {FakeResponse{.status = 404}});
    }
    start_with(assignment("b1"), cfg, 9);
    for (int i = 0; i < c.queued; ++i) {
      submit(R"({"type":"progress","attempt_id":"b1","message":"p"})");
    }
    // Free slots: min(9 - 1 attempt, 10 - outbox - 1), at least 0.
    const std::uint64_t expected = std::max(0, std::min(8, 9 - c.queued));
    tick_until([&](const json::Value& hb) { return slots(hb) == expected; });
    fake_->script("POST", kHeartbeat, {FakeResponse{.body = answer("", results)}});
    tick();
    tick();
    auto downloads = [] {
      std::set<std::string> paths;
      for (const auto& r : fake_->requests()) {
        if (r.method == "GET") paths.insert(r.target);
      }
      return paths;
    };
    if (!c.downloads.empty()) {
      ASSERT_TRUE(eventually([&] { return downloads().size() == c.downloads.size(); }));
    }
    EXPECT_EQ(downloads(), c.downloads);
    auto r = finish();
    EXPECT_TRUE(r) << r.error().display();
    done_ = {};
  }
}

// A result whose fence token is not its attempt's is acknowledged and
// dropped with one warning: it never reaches the runner, and its copies
// resent while the acknowledgement waits are skipped quietly.
TEST_F(AgentLoop, StaleFenceResultsAreAcknowledgedAndDroppedOnce) {
  const std::string call =
      R"({"watcher_id":"g1:1","attempt_id":"g1","fence_token":4,"outcome":"timed_out"})";
  const std::string state =
      R"({"operation_id":"op1","attempt_id":"g1","fence_token":4,"result":"set"})";
  start_with(assignment("g1"), config(), 1, {FakeResponse{.body = answer("", call, state)}});
  tick();
  tick();
  tick();
  EXPECT_EQ(logged_count("dropped function-call result with a stale fence token"), 1u);
  EXPECT_EQ(logged_count("dropped request-state result with a stale fence token"), 1u);
  const auto hb = heartbeats().back();
  for (const auto& [type, key, id] :
       {std::tuple{"function_call_result_ack", "watcher_id", "g1:1"},
        std::tuple{"request_state_result_ack", "operation_id", "op1"}}) {
    SCOPED_TRACE(type);
    auto acks = events(hb, type);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].find("attempt_id")->as_string(), "g1");
    EXPECT_EQ(acks[0].find("fence_token")->as_u64(), 4u);
    EXPECT_EQ(acks[0].find(key)->as_string(), id);
  }
  EXPECT_EQ(handle_->sdk_input.size(), 0u) << "nothing reached the runner";
  EXPECT_EQ(hb.find("active_attempts")->as_array().size(), 1u);
}

// Texts go out whole; a report too large for any heartbeat fails its
// attempt with the oversize text instead of stopping the heartbeats (and a
// wait or a progress report cancels the attempt in the runtime too).
TEST_F(AgentLoop, OversizedEventsFailTheirAttempt) {
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "\xc3\xa9";  // 80000 bytes of "é"
  const std::string huge(2 << 20, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    const char* kept;    // the event type that goes out, or ""
    const char* reason;  // of the result, or nullptr when none
    bool cancelled;
  };
  const Case cases[] = {
      {"long progress",
       {R"({"type":"progress","attempt_id":"e1","message":")" + long_text + "\"}"},
       "progress",
       nullptr,
       false},
      {"oversized progress",
       {R"({"type":"progress","attempt_id":"e1","message":")" + huge + "\"}"},
       "",
       "internal_error",
       true},
      {"oversized wait",
       {R"({"type":"call_batch","attempt_id":"e1","calls":[{"function_call_id":"c1",)"
        R"("function_name":"g","inputs":[{"source":"data","content_type":"x","data_base64":")" +
            std::string(2 << 20, 'A') + "\"}]}]}",
        R"({"type":"watch","attempt_id":"e1","function_call_id":"c1"})"},
       "",
       "internal_error",
       true},
      {"oversized failure message",
       {R"({"type":"failure","attempt_id":"e1","reason":"function_error","message":")" + huge +
        "\"}"},
       "",
       "function_error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_clock();
    start_with(assignment("e1"));
    for (const auto& o : c.outputs) submit(o);
    if (c.cancelled) {
      EXPECT_EQ(type_of(next_input()), "cancel");
    }
    tick_until(
        [&](const json::Value& hb) { return !events(hb, c.reason ? "result" : c.kept).empty(); });
    const auto hb = heartbeats().back();
    for (const auto& any : heartbeats()) {
      EXPECT_TRUE(events(any, "function_call").empty());
      if (std::string_view(c.kept) != "progress") EXPECT_TRUE(events(any, "progress").empty());
    }
    if (std::string_view(c.kept) == "progress") {
      auto progress = events(hb, "progress");
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress[0].find("message")->as_string(), long_text);
    }
    auto results = events(hb, "result");
    if (!c.reason) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].find("reason")->as_string(), c.reason);
      const std::string message = results[0].find("message")->as_string();
      EXPECT_EQ(message.rfind("function-agent event of ", 0), 0u) << message.substr(0, 100);
      EXPECT_NE(message.find("exceeds the 1835008-byte event limit"), std::string::npos);
      EXPECT_EQ(hb.find("active_attempts")->as_array().size(), 0u);
    }
    auto r = finish();
    EXPECT_TRUE(r) << r.error().display();
    done_ = {};
  }
}

// Downloads check the byte count first, then the SHA-256 (FIPS 180-2's
// vector for "abc"), on both routes.
TEST_F(AgentLoop, DownloadsCheckSizeThenDigest) {
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string dir = ::testing::TempDir() + "agent-downloads-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a b.bin", std::ios::binary) << "abc";
  std::ofstream(dir + "/empty.bin", std::ios::binary).flush();
  fake_->script("GET", "/obj", {FakeResponse{.body = "abc"}});
  fake_->script("GET", "/long", {FakeResponse{.body = "abcd"}});
  fake_->script("GET", "/gone", {FakeResponse{.status = 404}});
  const std::string http = fake_->url();
  struct Case {
    std::string url;
    std::uint64_t size;
    std::string sha;
    std::string expected;  // the bytes, or the start of the error chain
    std::string method = "GET";
  };
  const std::string upper = [&] {
    std::string u = abc_sha;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const Case cases[] = {
      {"file://" + dir + "/a%20b.bin", 3, abc_sha, "abc"},
      {"file://localhost" + dir + "/a%20b.bin", 3, abc_sha, "abc"},
      {"file://" + dir + "/empty.bin", 0, empty_sha, ""},
      {"file://" + dir + "/a%20b.bin", 4, abc_sha,
       "error: downloaded blob size does not match durable reference"},
      {"file://" + dir + "/a%20b.bin", 2, std::string(64, '0'),
       "error: downloaded blob size does not match durable reference"},
      {"file://" + dir + "/a%20b.bin", 3, upper,
       "error: downloaded blob digest does not match durable reference"},
      {"file://server" + dir + "/a%20b.bin", 3, abc_sha,
       "error: local function input URL is not a file path"},
      {"file://" + dir + "/missing.bin", 3, abc_sha, "error: read local function input: "},
      {"file://" + dir + "/a%20b.bin", 3, abc_sha,
       "error: Function Service returned unsupported blob read method get", "get"},
      {http + "/obj", 3, abc_sha, "abc"},
      {http + "/long", 3, abc_sha, "error: downloaded blob size does not match durable reference"},
      {http + "/gone", 3, abc_sha,
       "error: object store rejected function input download with 404 Not Found"},
  };
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    BlobReference blob{"blob://x", c.size, c.sha};
    AgentReadPlan plan{c.url, c.method, {{"x-read", "1"}}, 0};
    auto r = within(download_function_input(*client, blob, plan));
    ASSERT_TRUE(r);
    const std::string got = *r ? **r : "error: " + r->error().full();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    if (*r) {
      EXPECT_EQ(got.size(), c.expected.size());
    }
  }
  for (const auto& r : fake_->requests()) EXPECT_EQ(r.header_values("x-read").size(), 1u);
  EXPECT_EQ(fake_->requests().size(), 3u);
}

}  // namespace
}  // namespace cov::agent
