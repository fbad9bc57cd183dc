/*
 * Drives the runtime with the runner's JSON messages and with agent inputs, and checks the
 * outputs, error texts and lifecycle lines. The fixture replaces the lifecycle sink so that lines
 * land in two vectors, and its helpers parse messages and start attempts. Separate tests cover
 * protocol errors, one attempt from start to finish, replay against a recorded history,
 * request-state limits and cancellation. The last two work on lifecycle lines without a runtime,
 * one of them in a child process whose standard output can't be written.
 */
#include "agent/embedded/function_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "agent/embedded/lifecycle.h"
#include "agent/log.h"
#include "base/json/json.h"

namespace cov::agent {
namespace {

// Every test gets a fresh runtime and empty line vectors. start must come before any message that
// names an attempt, because the runtime refuses unknown ids.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first function receives the lines meant for standard output, the second those for
    // standard error. Both capture this.
    set_lifecycle_sink({[this](std::string l) { out.push_back(std::move(l)); },
                        [this](std::string l) { err.push_back(std::move(l)); }});
  }
  // The sink is global and points into the fixture, so it must be reset before the vectors are
  // destroyed.
  void TearDown() override { set_lifecycle_sink({}); }

  // The fence token 7 and the run id "run-1" appear again in expected texts below, so change them
  // together.
  static AgentAssignment assignment(std::string id, std::vector<ExecutionHistoryEntry> h = {}) {
    AgentAssignment a;
    a.attempt_id = std::move(id);
    a.fence_token = 7;
    a.function_run_id = "run-1";
    a.request_id = "req-1";
    a.function = "f";
    a.execution_history = std::move(h);
    return a;
  }
  // Goes through the JSON reader, so each case also covers parsing. Text that doesn't parse fails
  // the test here; a refusal by the runtime is returned to the caller.
  AResult<std::vector<RuntimeOutput>> sdk(std::string_view json) {
    auto o = read_sdk_output(json);
    EXPECT_TRUE(o) << o.error();
    return rt.apply_sdk_output(std::move(*o));
  }
  // An empty result means that the runtime had nothing for the runner. Errors also come back empty
  // but fail the test first, so EXPECT_FALSE(give(...)) proves a silent drop.
  std::optional<SdkInput> give(RuntimeInput in) {
    auto r = rt.apply_runtime_input(std::move(in));
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    return r ? std::move(*r) : std::nullopt;
  }
  void start(std::string id, std::vector<ExecutionHistoryEntry> h = {}) {
    // The message is sent once, since a second initialized is a protocol error.
    if (!rt.initialized()) {
      ASSERT_TRUE(sdk(R"({"type":"initialized"})"));
    }
    ASSERT_TRUE(give(input::Assignment{assignment(std::move(id), std::move(h))}));
  }
  static ExecutionHistoryEntry entry(ExecutionHistoryCommand c) {
    ExecutionHistoryEntry e;
    e.command = std::move(c);
    return e;
  }
  // Builds a batch with one call to "g", without inputs or metadata. The replay test relies on
  // these exact contents.
  static std::string batch(std::string_view attempt, std::string_view call) {
    return std::string(R"({"type":"call_batch","attempt_id":")") + std::string(attempt) +
           R"(","calls":[{"function_call_id":")" + std::string(call) +
           R"(","function_name":"g","inputs":[]}]})";
  }

  FunctionRuntime rt;
  std::vector<std::string> out, err;
};

TEST_F(RuntimeTest, ProtocolViolationsEndTheRuntime) {
  struct Case {
    std::vector<std::string> outputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{R"({"type":"progress","attempt_id":"a","message":"m"})"},
       "language runner emitted execution output before initialization"},
      {{R"({"type":"initialized"})", R"({"type":"initialized"})"},
       "language runner emitted initialized more than once"},
      {{R"({"type":"initialized"})", R"({"type":"suspend","attempt_id":"zz"})"},
       "language runner referenced unknown attempt zz"},
      {{R"({"type":"initialized"})", R"({"type":"call_batch","attempt_id":"a","calls":[]})"},
       "language runner emitted an empty call batch for attempt a"},
      {{R"({"type":"initialized"})", R"({"type":"watch","attempt_id":"a","function_call_id":"c"})"},
       "language runner watched unknown function call c"},
  };
  for (const Case& c : cases) {
    FunctionRuntime fresh;
    // Each case needs its own runtime, since the previous one may already be initialized.
    rt = std::move(fresh);
    AResult<std::vector<RuntimeOutput>> last = std::vector<RuntimeOutput>{};
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      // Assigns attempt "a" between the two messages, and only when the second names it. The "zz"
      // case therefore meets an unknown attempt, and the repeated initialized runs without any.
      if (i == 1 && c.outputs[0].find("initialized") != std::string::npos &&
          c.outputs[1].find("\"a\"") != std::string::npos) {
        ASSERT_TRUE(give(input::Assignment{assignment("a")}));
      }
      // Earlier results are overwritten; the error is expected from the last message.
      last = sdk(c.outputs[i]);
    }
    ASSERT_FALSE(last) << c.error;
    EXPECT_EQ(last.error().full(), c.error);
  }
}

TEST_F(RuntimeTest, WholeAttemptWithLifecycleLines) {
  start("a");
  // Starting an attempt writes the request context to the error stream and the started event to
  // the output stream.
  ASSERT_EQ(err.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(err[0].find(R"("event":"request_context")"), std::string::npos);
  EXPECT_EQ(out[0].rfind(R"({"data":{"allocations":[{"allocation_id":"a",)", 0), 0u) << out[0];
  ASSERT_TRUE(sdk(batch("a", "c1")));
  auto w = sdk(R"({"type":"watch","attempt_id":"a","function_call_id":"c1"})");
  ASSERT_TRUE(w && w->size() == 1);
  auto& watch = std::get<output::Watch>((*w)[0]);
  // The watcher id is the attempt id and a counter that starts at 1.
  EXPECT_EQ(watch.watcher_id, "a:1");
  EXPECT_EQ(watch.history_sequence, 1u);
  ASSERT_EQ(watch.updates.operations.size(), 1u);
  EXPECT_EQ(std::get<ComputeFunctionCall>(watch.updates.operations[0]).call.parent_function_call_id,
            "run-1");

  auto rs = sdk(R"({"type":"request_state","attempt_id":"a","operation_id":"op",)"
                R"("operation":{"operation":"get","key":"k"}})");
  ASSERT_TRUE(rs);
  // Watches and request-state operations share one sequence: the watch took 1, so this takes 2.
  EXPECT_EQ(std::get<output::RequestState>((*rs)[0]).history_sequence, 2u);

  AgentFunctionCallResult r{"a:1", "a", 7, AgentCallTimedOut{}};
  auto in = give(input::FunctionCallResult{r});
  ASSERT_TRUE(in);
  EXPECT_EQ(
      write_sdk_input(*in),
      R"({"type":"call_result","attempt_id":"a","function_call_id":"c1","outcome":"timed_out"})");
  // The watcher is already marked as delivered, so the same result yields nothing.
  EXPECT_FALSE(give(input::FunctionCallResult{r})) << "second delivery is dropped";
  r.fence_token = 8;
  auto bad = rt.apply_runtime_input(input::FunctionCallResult{r});
  // The token is compared before the delivered mark, so this repeat is an error and not a silent
  // drop.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(),
            "function-call result fence token 8 does not match attempt a fence token 7");

  auto s = sdk(R"({"type":"success","attempt_id":"a","result":{"type":"value",)"
               R"("output_base64":"aGk=","content_type":"text/plain"}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::holds_alternative<ValueResult>(std::get<output::Success>((*s)[0]).result));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[1].find("Allocations completed"), std::string::npos);
  // Completed attempts are remembered: later outputs and cancels are ignored.
  auto again = sdk(R"({"type":"call_batch","attempt_id":"a","calls":[]})");
  // For a running attempt an empty batch is an error. Here it yields an empty list, because
  // finished attempts are filtered out before the batch is looked at.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(give(input::Cancel{"a"}));
  EXPECT_FALSE(give(input::Assignment{assignment("a")}));
  // Neither the late cancel nor the repeated assignment wrote a line: still one started and one
  // finished event.
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(RuntimeTest, ReplayMatchesAndMismatches) {
  // Has to equal what the runtime builds from batch("a", "c1") and a watch, including the parent
  // taken from the assignment's run id.
  GraphUpdates u;
  FunctionCall call;
  call.function_call_id = "c1";
  call.function_name = "g";
  call.parent_function_call_id = "run-1";
  u.operations.push_back(ComputeFunctionCall{call});
  u.output_function_call_id = "c1";
  const auto watch_cmd = entry(FunctionCallCommand{u, std::nullopt});
  const auto get_k = entry(RequestStateCommand{RequestStateGet{"k"}});
  const std::string watch = R"({"type":"watch","attempt_id":"a","function_call_id":"c1"})";
  // Same call as the plain watch, so the timeout alone causes the mismatch.
  const std::string watch_5000 =
      R"({"type":"watch","attempt_id":"a","function_call_id":"c1","timeout_ms":5000})";
  const std::string get_j =
      R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"get","key":"j"}})";
  const std::string success =
      R"({"type":"success","attempt_id":"a","result":{"type":"call_graph","output_function_call_id":"c1"}})";
  struct Case {
    std::vector<ExecutionHistoryEntry> history;
    std::string command;  // after the batch
    std::string failure;  // "" when the replay matches
  };
  const std::string prefix = "deterministic replay mismatch at execution-history sequence 1: ";
  // The first case replays cleanly. The next three differ in timeout, in command kind and in key,
  // and the last finishes before issuing any recorded command.
  const std::vector<Case> cases = {
      {{watch_cmd}, watch, ""},
      {{watch_cmd},
       watch_5000,
       prefix + "expected " + render_command(watch_cmd.command) + ", observed " +
           render_command(FunctionCallCommand{u, 5000})},
      {{get_k},
       watch,
       prefix + "expected RequestState { operation: Get { key: \"k\" } }, observed " +
           render_command(watch_cmd.command)},
      {{get_k},
       get_j,
       prefix + "expected RequestState { operation: Get { key: \"k\" } }, observed RequestState { "
                "operation: Get { key: \"j\" } }"},
      {{watch_cmd, get_k},
       success,
       "deterministic replay ended after 0 commands but durable history contains 2"},
  };
  for (const Case& c : cases) {
    rt = FunctionRuntime();
    start("a", c.history);
    // The batch isn't a history command, so the cursor is still at 1 afterwards. That is why every
    // mismatch names sequence 1 and the last case counts 0 commands.
    ASSERT_TRUE(sdk(batch("a", "c1")));
    auto r = sdk(c.command);
    // A mismatch is an ordinary output, not an error of the runtime.
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<output::Watch>((*r)[0]));
      continue;
    }
    auto* f = std::get_if<output::Failure>(&(*r)[0]);
    ASSERT_TRUE(f) << c.command;
    EXPECT_EQ(f->reason, FailureReason::kReplayEventHistoryMismatch);
    EXPECT_EQ(f->message, c.failure);
    // The failed attempt must be gone, or it would go on accepting commands.
    EXPECT_FALSE(rt.holds("a"));
  }
  // Pins the text literally. Some expectations above are built with render_command itself and
  // wouldn't notice a change in its format.
  EXPECT_EQ(render_command(watch_cmd.command),
            "FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall "
            "{ function_call_id: \"c1\", inputs: [], function_name: \"g\", call_metadata: [], "
            "parent_function_call_id: Some(\"run-1\") } }], output_function_call_id: \"c1\" }, "
            "timeout_ms: None }");
}

TEST_F(RuntimeTest, RequestStateBounds) {
  start("a");
  auto rs = [&](std::string id, std::string key) {
    return sdk(R"({"type":"request_state","attempt_id":"a","operation_id":")" + id +
               R"(","operation":{"operation":"get","key":")" + key + R"("}})");
  };
  // Both sizes sit exactly on their limits, 512 and 1024 bytes, and must be accepted; the next two
  // requests are one byte over.
  EXPECT_TRUE(rs(std::string(512, 'o'), std::string(1024, 'k')));
  auto long_id = rs(std::string(513, 'o'), "k");
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().full(),
            "language runner request-state operation id must contain 1 to 512 bytes");
  auto long_key = rs("p", std::string(1025, 'k'));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().full(),
            "language runner request-state key contains 1025 bytes; maximum is 1024");
  // The key differs from the first request, so the refusal rests on the operation id alone.
  auto reused = rs(std::string(512, 'o'), "k");
  ASSERT_FALSE(reused);
  EXPECT_NE(reused.error().full().find("reused request-state operation id"), std::string::npos);
}

TEST_F(RuntimeTest, CancelOnceAndShutdownPassThrough) {
  start("a");
  auto c = give(input::Cancel{"a"});
  ASSERT_TRUE(c);
  EXPECT_EQ(write_sdk_input(*c), R"({"type":"cancel","attempt_id":"a"})");
  EXPECT_FALSE(give(input::Cancel{"a"}));
  // One started and one finished line; the second cancel adds none.
  EXPECT_EQ(out.size(), 2u);
  auto s = give(input::Shutdown{});
  ASSERT_TRUE(s);
  EXPECT_EQ(write_sdk_input(*s), R"({"type":"shutdown"})");
}

TEST(LifecycleLine, KeysInOrder) {
  AgentAssignment a;
  a.attempt_id = "a";
  std::string l = allocation_event_line(a, kAllocationsStarted, "Starting allocations");
  // The line has to parse as JSON before the text search for its keys means anything.
  auto v = json::read<json::Value>(l);
  ASSERT_TRUE(v) << l;
  const char* keys[] = {"{\"data\":",      ",\"id\":",  ",\"source\":", ",\"specversion\":\"1.0\"",
                        ",\"timestamp\":", ",\"type\":"};
  std::size_t at = 0;
  for (const char* k : keys) {
    auto p = l.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << l;
    // The next search starts here, so a key that came earlier in the line isn't found and the
    // order is proven.
    at = p;
  }
  // An empty field is written out rather than left out.
  EXPECT_NE(l.find(R"("application_version":"")"), std::string::npos);
}

// In a child process: standard output on /dev/full, so the write of the
// line fails; the failure is logged and the runtime goes on.
TEST(LifecycleLine, WriteFailureIsLoggedNotFatal) {
  // This style runs the test binary again for the child instead of going on from a bare fork,
  // which is more dependable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 2 if the redirection fails, so a broken setup can't pass as success. The
  // pattern is matched against its error stream and needs both events: the second shows that the
  // runtime carried on after the first write had failed.
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) std::_Exit(2);
        set_lifecycle_sink({});
        init_agent_logging();
        AgentAssignment a;
        a.attempt_id = "a";
        emit_lifecycle_event(a, kAllocationsStarted, "Starting allocations");
        emit_lifecycle_event(a, kAllocationsFinished, "Allocations completed");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(\{"timestamp":"[^"]+","level":"WARN","message":"failed to emit Function Agent lifecycle event",)"
      R"("error":"No space left on device","event":"allocations_started",)"
      R"("target":"covalmeric_function_agent_core::runtime"\})"
      R"(.*"event":"allocations_finished")");
}

}  // namespace
}  // namespace cov::agent
