// What the agent core's files share with each other: the clock and counter
// helpers, the Function Service request, and the steps one file calls in
// another. Internal to src/agent/core; agent.h is what callers see.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/core/agent.h"

namespace cov::agent::detail {

// Defined in agent.cc.
Instant now();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
// enforce_deadlines gets the outbox room from this: limit 10 with 8 queued gives 2. The result
// must stop at 0, since a wrapped unsigned value would look like vast room.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b);
unsigned random_below(unsigned n);

// service_requests.cc
rt::Task<AResult<std::string>> function_service_post(http::Client client,
                                                     const FunctionAgentConfig& config,
                                                     std::string path, std::string body);
// Runs `reader` on the body and turns its error into an AgentError with context, so callers handle
// decoding and request failures alike. The reader's result must test as a bool and offer error()
// and the value.
template <class T, class F>
AResult<T> decode_answer(const std::string& body, F reader) {
  auto r = reader(body);
  if (!r) return fail(AgentError::msg(r.error()).context("decode Function Service agent response"));
  return std::move(*r);
}
AResult<std::string> segment(std::string_view s);

// outbox.cc
void push_outbox_event(FunctionAgent& a, AgentEvent e);
// Gives the event's size when it is too large to send, and nothing when it fits. Against the
// 1835008-byte limit a progress text of 80000 bytes passes and one of 2097152 bytes does not.
// Callers ask before queueing and report a failure instead.
std::optional<std::size_t> oversized(AgentEvent& e);
std::string oversized_text(std::size_t n);
// Callers remove the attempt first and pass its id and fence as copies. A failure whose own
// message is too large keeps its reason and goes out with the oversize text.
void push_failure(FunctionAgent& a, const std::string& attempt_id, std::uint64_t fence,
                  FailureReason reason, std::optional<std::string> message);
void cancel_attempt_tasks(FunctionAgent& a, const std::string& attempt_id);
// Ends the iterator and any reference into the attempt, so read the fence and whatever else is
// needed beforehand.
void erase_attempt(FunctionAgent& a, std::map<std::string, AgentAttempt>::iterator it);
std::uint64_t work_load(FunctionAgent& a);
rt::Task<AResult<void>> send_heartbeat(FunctionAgent& a);

// handover.cc
rt::Task<AResult<void>> deliver_runtime_input(RuntimeHandle& h, RuntimeInput in, ms timeout);
rt::Task<void> cancel_in_runtime(FunctionAgent& a, const std::string& id, std::string_view warning);
// Returns after the runtime has finished, and only then queues the failures, so it can take up to
// the shutdown timeout or longer.
rt::Task<void> shutdown_runtime_and_fail_attempts(FunctionAgent& a, std::string message,
                                                  FailureReason reason);
rt::Task<void> stop_active_attempts(FunctionAgent& a);
rt::Task<void> run_embedded_runtime(PipeReceiver<RuntimeInput> inputs,
                                    PipeReceiver<SdkOutput> outputs, PipeSender<SdkInput> to_runner,
                                    PipeSender<AgentWork> work, std::shared_ptr<RuntimeTask> task);

// transfers.cc
rt::Task<void> send_work(PipeSender<AgentWork> sender, std::shared_ptr<std::atomic<bool>> aborted,
                         AgentWork item);
rt::Task<void> materialize_call_result(AgentFunctionCallResult r, http::Client transfer,
                                       PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted);
// Spawned as a task that outlives its caller's frame, so config, id and value are taken by value
// and not by reference.
rt::Task<void> persist_function_output(FunctionAgentConfig config, std::string attempt_id,
                                       std::uint64_t fence, ValueResult value, http::Client fs,
                                       http::Client transfer, PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted);

// preparation.cc
rt::Task<void> prepare_assignment(AgentAssignment a, http::Client transfer,
                                  PipeSender<AgentWork> sender,
                                  std::shared_ptr<const SecretServiceClient> svc,
                                  std::shared_ptr<std::atomic<bool>> aborted,
                                  std::shared_ptr<rt::Scope> scope);

// attempts.cc
rt::Task<void> handle_agent_work(FunctionAgent& a, AgentWork item);
// Does nothing without a runtime. It may wait on cancels or a shutdown, so iterators into the
// attempts must not be kept across a call.
rt::Task<void> enforce_deadlines(FunctionAgent& a);

}  // namespace cov::agent::detail
