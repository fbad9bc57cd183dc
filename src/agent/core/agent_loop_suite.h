// The suite of the agent's main loop: the agent on an injected clock
// against the loopback fake, a test thread playing the language runner
// through the agent's handle. Its members are compiled once, in
// agent_loop_suite.cc, not again in every file of its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent.h"
#include "base/json/json.h"
#include "http/testing/server_suite.h"

namespace cov::agent::test {

using Ns = std::chrono::nanoseconds;
using Times = std::vector<Ns>;

// A clock that moves only when the test advances it: a sleep ends once the
// clock has reached its end, so each timer of the agent fires exactly when
// the test says.
class SteppedClock final : public rt::Clock {
 public:
  Ns now() override;
  rt::Task<void> sleep_for(Ns d) override;
  void advance(Ns d);
  // When the pending sleeps end, earliest first.
  Times pending();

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

inline constexpr const char* kRegister = "/internal/v1/agents/register";
inline constexpr const char* kHeartbeat = "/internal/v1/agents/a1/heartbeat";

std::string registered(int max_concurrency = 1);
// `extra`: further members, each with its leading comma.
std::string assignment(std::string_view id, std::uint64_t timeout_ms = 60000,
                       std::uint64_t init_ms = 60000, std::string_view extra = "");
std::string answer(std::string assignments = "", std::string call_results = "",
                   std::string state_results = "", std::uint64_t acknowledged = 0);

// Waits for a condition that other threads make true; false after 20 s.
bool eventually(const std::function<bool()>& pred);

class AgentLoop : public http::testing::ServerSuite {
 protected:
  void SetUp() override;
  void TearDown() override;
  // How many events with this message the agent has logged.
  std::size_t logged_count(std::string_view message) const;
  bool logged(std::string_view message) const { return logged_count(message) > 0; }
  void restart_clock();

  static FunctionAgentConfig config();

  // `signals`: the process's shutdown requests; fresh ones by default.
  void start(FunctionAgentConfig c, std::shared_ptr<ShutdownSignals> signals = nullptr);

  // Like eventually(), and meanwhile ends the agent's short poll waits (a
  // runtime shutdown polls the runtime's end): the ticks stay where they are.
  bool drive(const std::function<bool()>& pred);

  // Signals shutdown and waits for the main task's result.
  AResult<void> finish();

  static std::vector<json::Value> heartbeats();
  static std::size_t heartbeat_count() { return heartbeats().size(); }
  // The events of one heartbeat body whose "type" is `type`; of a result
  // event, its "result" member.
  static std::vector<json::Value> events(const json::Value& hb, std::string_view type);
  // One tick: the heartbeat it sends has been answered when the ticker
  // sleeps towards the next one.
  void tick(Ns by = std::chrono::milliseconds(1000));

  void submit(const std::string& text);
  // Ticks until the last heartbeat satisfies `pred` (at most 10 ticks): the
  // runner's outputs reach the agent a moment after submit() returns.
  void tick_until(const std::function<bool(const json::Value&)>& pred);
  static std::uint64_t slots(const json::Value& hb);
  // Registers, takes `asg` from the first heartbeat into an initialized
  // runtime and hands it to the runner; later heartbeats get `later`.
  void start_with(const std::string& asg, FunctionAgentConfig cfg = config(), int concurrency = 1,
                  std::vector<http::testing::FakeResponse> later = {
                      http::testing::FakeResponse{.body = answer()}});
  // The runner's next input text, or the failure text.
  static std::string next_input_of(std::shared_ptr<FunctionAgentHandle> h);
  std::string next_input() { return next_input_of(handle_); }
  static std::string type_of(const std::string& input);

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

}  // namespace cov::agent::test
