// The agent's main loop on an injected clock against the loopback fake:
// heartbeat ticks, deadlines, registration retries and shutdown. A test
// thread plays the language runner through the agent's handle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent/core/agent_loop_suite.h"
#include "agent/core/test_support.h"

namespace cov::agent {
namespace {

using http::testing::FakeResponse;
using namespace test;
using namespace std::chrono_literals;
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

}  // namespace
}  // namespace cov::agent
