// Hand-over to the embedded runtime: its inputs, its shutdown, and the loop that runs it.
#include "agent/core/loop.h"

#include <algorithm>

#include "agent/embedded/function_runtime.h"
#include "agent/log.h"

namespace cov::agent::detail {
namespace {

// try_send does not wait for space, so full queues and the runtime's end are polled at this
// interval.
constexpr ms kPollStep{5};

// The flag is set before the poke, so the runtime loop sees it when it wakes. The loop tests it
// between items, not in the middle of one.
void abort_runtime(RuntimeTask& t) {
  t.aborted = true;
  t.self->poke();
  t.scope->abort();
}

// Asks the runtime to stop, then waits for its end. Both phases share one deadline: with a 5000 ms
// timeout, 2000 ms spent on a full queue leave 3000 ms for the runtime to finish before it is
// aborted.
rt::Task<void> shutdown_embedded_runtime(RuntimeHandle h, ms timeout) {
  const Instant deadline = now() + timeout;
  bool delivered = false;
  for (;;) {
    RuntimeInput in = input::Shutdown{};
    SendResult r = h.input ? h.input.try_send(in) : SendResult::Closed;
    if (r == SendResult::Sent) {
      delivered = true;
      break;
    }
    if (r == SendResult::Closed) {
      log_event(Level::Warn, kAgentTarget,
                "could not deliver graceful shutdown to embedded function runtime",
                {{"error", std::string_view("channel closed")}});
      break;
    }
    const Instant t = now();
    if (t >= deadline) {
      log_event(Level::Warn, kAgentTarget,
                "embedded function runtime input queue did not drain before shutdown deadline");
      break;
    }
    // Sleeps no longer than the time left, so with 3 ms to go it waits 3 ms and not a whole step.
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
  // Gives up this handle's sending end, as no input may follow the shutdown. A runtime that never
  // got the message would not know to stop, so it is aborted without waiting for the deadline.
  h.input.reset();
  if (!delivered) abort_runtime(*h.task);
  while (!h.task->finished) {
    const Instant t = now();
    if (t >= deadline) {
      abort_runtime(*h.task);
      log_event(Level::Warn, kAgentTarget,
                "embedded function runtime did not stop before shutdown deadline");
      break;
    }
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
  // An aborted runtime ends at its next wait; until it has, an input it was
  // handing to the runner could still get through after the agent stopped.
  // Its end pokes the agent's notifier, which nothing else waits on here.
  while (!h.task->finished) co_await h.task->agent->wait();
}

}  // namespace

// Retries while the queue is full, trying at least once even with a zero timeout. The handle is
// held by reference across the waits, so it must outlive the call.
rt::Task<AResult<void>> deliver_runtime_input(RuntimeHandle& h, RuntimeInput in, ms timeout) {
  const Instant deadline = now() + timeout;
  for (;;) {
    SendResult r = h.input ? h.input.try_send(in) : SendResult::Closed;
    if (r == SendResult::Sent) co_return AResult<void>{};
    if (r == SendResult::Closed) co_return fail("embedded runtime stopped");
    const Instant t = now();
    if (t >= deadline) co_return fail("embedded runtime input delivery timed out");
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
}

// Tells the runtime an attempt is over; `warning` is logged when it cannot.
rt::Task<void> cancel_in_runtime(FunctionAgent& a, const std::string& id,
                                 std::string_view warning) {
  if (!a.runtime) co_return;
  // A failed delivery is logged and not returned, because callers end the attempt either way. `id`
  // is a reference used after the wait, so callers pass a string that outlives the call, not a key
  // of an attempt that may be erased.
  RuntimeInput in = input::Cancel{id};
  auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
  if (!d) {
    log_event(
        Level::Warn, kAgentTarget, warning,
        {{"error", std::string_view(d.error().display())}, {"attempt_id", std::string_view(id)}});
  }
}

rt::Task<void> shutdown_runtime_and_fail_attempts(FunctionAgent& a, std::string message,
                                                  FailureReason reason) {
  if (a.runtime) {
    // The handle is taken out of the agent before the wait, so whatever runs meanwhile sees no
    // runtime and cannot send to it or start a second shutdown.
    RuntimeHandle h = std::move(*a.runtime);
    a.runtime.reset();
    co_await shutdown_embedded_runtime(std::move(h), a.config.shutdown_timeout);
  }
  // The attempts are taken out as a group, so the loop does not depend on the agent's map while it
  // cancels tasks and queues failures. The clear is needed because a moved-from map has no
  // guaranteed content.
  auto attempts = std::move(a.attempts);
  a.attempts.clear();
  for (auto& [id, at] : attempts) {
    cancel_attempt_tasks(a, id);
    push_failure(a, id, at.assignment.fence_token, reason, message);
  }
}

// Unlike shutdown_runtime_and_fail_attempts, this drops the attempts without queueing a failure
// for them.
rt::Task<void> stop_active_attempts(FunctionAgent& a) {
  if (!a.attempts.empty()) {
    log_event(Level::Info, kAgentTarget, "stopping active function executions",
              {{"count", static_cast<std::uint64_t>(a.attempts.size())}});
  }
  a.attempts.clear();
  if (a.runtime) {
    RuntimeHandle h = std::move(*a.runtime);
    a.runtime.reset();
    co_await shutdown_embedded_runtime(std::move(h), a.config.shutdown_timeout);
  }
}

// Carries agent inputs to the language runner and runner outputs to the agent's work queue until a
// pipe closes, an error occurs or the task is aborted. Both directions share one FunctionRuntime,
// and one item is finished before the next is taken.
rt::Task<void> run_embedded_runtime(PipeReceiver<RuntimeInput> inputs,
                                    PipeReceiver<SdkOutput> outputs, PipeSender<SdkInput> to_runner,
                                    PipeSender<AgentWork> work, std::shared_ptr<RuntimeTask> task) {
  FunctionRuntime runtime;
  // Both pipes wake the same notifier that abort_runtime pokes, so the single wait below covers
  // input, output and abort.
  inputs.watch(task->self);
  outputs.watch(task->self);
  std::optional<std::string> fatal;
  bool quiet = false;
  while (!task->aborted) {
    const bool in_ready = inputs.ready();
    const bool out_ready = outputs.ready();
    if (!in_ready && !out_ready) {
      co_await task->self->wait();
      continue;
    }
    // With both sides ready a random draw picks one, so a steady stream on one side cannot starve
    // the other.
    const bool take_input = in_ready && (!out_ready || random_below(2) == 0);
    bool closed = false;
    if (take_input) {
      auto in = inputs.try_receive(closed);
      // A closed pipe is an orderly end: `fatal` stays empty and no failure is reported.
      if (closed) {
        quiet = true;
        break;
      }
      if (!in) continue;
      auto r = runtime.apply_runtime_input(std::move(*in));
      if (!r) {
        fatal = std::move(r.error()).context("apply embedded agent input").full();
        break;
      }
      bool sent = true;
      if (*r) {
        SdkInput next = std::move(**r);
        sent = co_await to_runner.send(std::move(next));
      }
      if (!sent) {
        fatal = "language runner dropped its SDK input channel";
        break;
      }
    } else {
      auto out = outputs.try_receive(closed);
      if (closed) {
        quiet = true;
        break;
      }
      if (!out) continue;
      auto r = runtime.apply_sdk_output(std::move(*out));
      if (!r) {
        fatal = std::move(r.error()).context("apply embedded SDK output").full();
        break;
      }
      bool gone = false;
      // One SDK output can yield several runtime outputs; they are queued in order. If the work
      // queue has gone there is nobody left to tell, so the loop ends without an error.
      for (auto& o : *r) {
        AgentWork item = work::RuntimeOutputItem{std::move(o)};
        if (!co_await work.send(std::move(item))) {
          gone = true;
          break;
        }
      }
      if (gone) {
        quiet = true;
        break;
      }
    }
  }
  (void)quiet;
  // Queued before `finished` is set, so the specific error is on its way before enforce_deadlines
  // can notice a stopped runtime. After an abort the agent is already shutting down and needs no
  // report.
  if (fatal && !task->aborted) {
    AgentWork item = work::RuntimeFailed{std::move(*fatal)};
    co_await work.send(std::move(item));
  }
  inputs.close();
  outputs.close();
  to_runner.reset();
  work.reset();
  // Set before the poke, since the shutdown tests it again on waking and would go back to waiting
  // if it were still false.
  task->finished = true;
  if (task->agent) task->agent->poke();
}

}  // namespace cov::agent::detail
