// Attempt handling: runtime outputs and finished work applied to attempts, and deadlines.
#include "agent/core/loop.h"

#include "agent/log.h"

namespace cov::agent::detail {
namespace {

// Counts the full timeout from now and replaces any earlier deadline, so it limits the time since
// the last arming, not the total run time. With timeout_ms 30000, an attempt armed at 0 s that
// reports progress at 20 s expires at 50 s.
void arm(FunctionAgent& a, AgentAttempt& at) { at.deadline = now() + ms(at.assignment.timeout_ms); }

// Applies one runtime output to the attempt it names. Until the Initialized output has come, any
// other output counts as a broken runtime: it is shut down and the attempts it held fail.
rt::Task<void> handle_runtime_output(FunctionAgent& a, RuntimeOutput out) {
  if (std::holds_alternative<output::Initialized>(out)) {
    if (!a.runtime) co_return;
    if (a.runtime->initialized) {
      log_event(Level::Warn, kAgentTarget, "function runtime repeated its initialized message");
      co_return;
    }
    a.runtime->initialized = true;
    a.runtime->init_deadline.reset();
    // Attempts accepted before initialization carry no deadline, so start-up time is not charged
    // to them; their clocks start here. Suspended ones wait for their Resume.
    for (auto& [id, at] : a.attempts) {
      if (!at.suspended) arm(a, at);
    }
    log_event(Level::Info, kAgentTarget, "persistent function runtime initialized");
    co_return;
  }
  if (!a.runtime || !a.runtime->initialized) {
    co_await shutdown_runtime_and_fail_attempts(
        a, "function runtime emitted output before initialization completed",
        FailureReason::kRuntimeLost);
    co_return;
  }
  // The id is a copy because the branches below move parts of `out` away and erase the attempt,
  // yet still need the id for their events.
  const std::string id = std::visit(
      [](auto& o) -> std::string {
        if constexpr (requires { o.attempt_id; }) {
          return o.attempt_id;
        } else {
          return {};
        }
      },
      out);
  auto it = a.attempts.find(id);
  // An attempt that has expired, failed or been cancelled is no longer in the map, so output still
  // on its way from the runtime is dropped here.
  if (it == a.attempts.end()) co_return;
  AgentAttempt& at = it->second;
  // Copied out now, since `at` and `it` dangle once the attempt is erased and the result event
  // still needs the fence.
  const std::uint64_t fence = at.assignment.fence_token;
  // A report too large for any heartbeat ends the attempt, in the runtime
  // too, like an expired one.
  auto push_or_fail = [&](AgentEvent e) -> rt::Task<void> {
    auto n = oversized(e);
    if (!n) {
      push_outbox_event(a, std::move(e));
      co_return;
    }
    co_await cancel_in_runtime(a, id, "cancel oversized function execution");
    // The cancel above may wait, and the map can change meanwhile, so the attempt is looked up
    // again instead of reusing `it`.
    auto again = a.attempts.find(id);
    if (again != a.attempts.end()) erase_attempt(a, again);
    push_failure(a, id, fence, FailureReason::kInternalError, oversized_text(*n));
  };
  // A suspended attempt has no deadline and cannot time out. Resume grants a whole new timeout,
  // not what was left at the suspension.
  if (std::holds_alternative<output::Suspend>(out)) {
    at.suspended = true;
    at.deadline.reset();
  } else if (std::holds_alternative<output::Resume>(out)) {
    at.suspended = false;
    arm(a, at);
  } else if (auto* p = std::get_if<output::Progress>(&out)) {
    // Progress extends the deadline, but must not start one for a suspended attempt. This happens
    // before the size check, so an oversized report arms the attempt and then ends it.
    if (!at.suspended) arm(a, at);
    AgentEvent e = ProgressEvent{id, fence, std::move(p->message)};
    co_await push_or_fail(std::move(e));
  } else if (auto* w = std::get_if<output::Watch>(&out)) {
    AgentEvent e = FunctionCallEvent{
        id,           fence, w->history_sequence, std::move(w->watcher_id), std::move(w->updates),
        w->timeout_ms};
    co_await push_or_fail(std::move(e));
  } else if (auto* r = std::get_if<output::RequestState>(&out)) {
    AgentEvent e = RequestStateEvent{id, fence, r->history_sequence, std::move(r->operation_id),
                                     std::move(r->operation)};
    co_await push_or_fail(std::move(e));
  } else if (auto* s = std::get_if<output::Success>(&out)) {
    if (auto* v = std::get_if<ValueResult>(&s->result)) {
      // A value leaves its attempt in the map until the output is stored, so a repeat can still
      // find it. The flag prevents a second upload and a second result.
      if (at.completed) {
        log_event(Level::Warn, kAgentTarget, "function runtime repeated a completed value",
                  {{"attempt_id", std::string_view(id)}});
        co_return;
      }
      // Storing the output does not count against the function's timeout. Marking the attempt
      // suspended as well keeps a late progress report from arming it again.
      at.suspended = true;
      at.completed = true;
      at.deadline.reset();
      // Runs as a separate task so the agent goes on working during the upload. The attempt ends
      // when handle_agent_work takes the OutputPersisted item for it.
      a.io_tasks.spawn(
          persist_function_output(a.config, id, fence, std::move(*v), a.function_service_client,
                                  a.transfer_client, a.work_sender, a.io_tasks.s->aborted),
          std::make_shared<rt::Scope>(), id);
    } else if (auto* g = std::get_if<CallGraphResult>(&s->result)) {
      // A call graph needs no upload, so the attempt ends at once. From here on `at` and `it` are
      // invalid; the event is built from the copied id and fence.
      erase_attempt(a, it);
      AgentEvent e = ResultEvent{AttemptSuccess{id, fence, std::move(*g)}};
      if (auto n = oversized(e)) {
        push_failure(a, id, fence, FailureReason::kInternalError, oversized_text(*n));
      } else {
        push_outbox_event(a, std::move(e));
      }
    } else {
      // An uploaded value is not accepted from the runtime, as uploading is the agent's own step.
      // This fails the one attempt and leaves the runtime up.
      erase_attempt(a, it);
      push_failure(a, id, fence, FailureReason::kRuntimeLost,
                   "function runtime emitted a service-only uploaded value");
    }
  } else if (auto* f = std::get_if<output::Failure>(&out)) {
    erase_attempt(a, it);
    push_failure(a, id, fence, f->reason, std::move(f->message));
  }
}

}  // namespace

// Applies one queued work item to the agent's state. Background tasks and the runtime loop report
// through such items instead of changing the attempts themselves.
rt::Task<void> handle_agent_work(FunctionAgent& a, AgentWork item) {
  if (auto* o = std::get_if<work::RuntimeOutputItem>(&item)) {
    co_await handle_runtime_output(a, std::move(o->output));
  } else if (auto* f = std::get_if<work::RuntimeFailed>(&item)) {
    co_await shutdown_runtime_and_fail_attempts(a, std::move(f->text), FailureReason::kRuntimeLost);
  } else if (auto* p = std::get_if<work::AssignmentPrepared>(&item)) {
    // Done before the result is examined, so a failed preparation does not leave its id behind in
    // the set.
    a.preparing_attempts.erase(p->attempt_id);
    if (!p->result) {
      log_event(Level::Warn, kAgentTarget, "failed to prepare function assignment",
                {{"attempt_id", std::string_view(p->attempt_id)},
                 {"message", std::string_view(p->result.error().message)}});
      // No attempt exists yet at this point, so the fence comes from the work item and not from
      // the map.
      push_failure(a, p->attempt_id, p->fence_token, p->result.error().reason,
                   p->result.error().message);
      co_return;
    }
    AgentAssignment& asg = *p->result;
    // Starts out as an error so that having no runtime takes the same failure path as a delivery
    // that went wrong.
    AResult<void> delivered = fail("embedded runtime stopped");
    if (a.runtime) {
      // The first assignment starts the initialization clock. Later ones find it running and do
      // not extend it.
      if (!a.runtime->init_deadline && !a.runtime->initialized) {
        a.runtime->init_deadline = now() + ms(asg.initialization_timeout_ms);
      }
      ms timeout = a.config.request_timeout;
      if (!a.runtime->initialized) {
        // Until initialization ends, delivery may wait as long as the initialization deadline
        // allows. With a 10000 ms limit started 4000 ms ago the timeout is 6000 ms; past the
        // deadline it is 0, which still gives one try.
        const Instant left =
            a.runtime->init_deadline ? *a.runtime->init_deadline - now() : Instant{0};
        timeout = std::chrono::duration_cast<ms>(std::max(left, Instant{0}));
      }
      RuntimeInput in = input::Assignment{asg};
      delivered = co_await deliver_runtime_input(*a.runtime, std::move(in), timeout);
    }
    if (!delivered) {
      const std::string e = delivered.error().display();
      // A failed delivery takes down the whole runtime, and with it the other attempts. This
      // assignment is not in the map yet, so the shutdown does not report it and it needs its own
      // failure below.
      co_await shutdown_runtime_and_fail_attempts(
          a, "write assignment to persistent function runtime: " + e, FailureReason::kRuntimeLost);
      log_event(Level::Error, kAgentTarget, "failed to start assigned function runtime",
                {{"error", std::string_view(e)}, {"attempt_id", std::string_view(p->attempt_id)}});
      push_failure(a, p->attempt_id, p->fence_token, FailureReason::kRuntimeLost, e);
      co_return;
    }
    AgentAttempt at{std::move(asg), std::nullopt, false, false};
    // With initialization still pending the deadline stays empty, and the Initialized output arms
    // it later.
    if (a.runtime->initialized) arm(a, at);
    log_event(Level::Info, kAgentTarget, "accepted assignment into function runtime",
              {{"attempt_id", std::string_view(p->attempt_id)},
               {"function", std::string_view(at.assignment.function)}});
    a.attempts.insert_or_assign(p->attempt_id, std::move(at));
  } else if (auto* c = std::get_if<work::CallResultReady>(&item)) {
    // Removed ahead of the checks so that none of the early returns leaves the pair marked as
    // pending.
    a.pending_call_results.erase({c->attempt_id, c->watcher_id});
    if (!a.attempts.contains(c->attempt_id)) co_return;
    if (!c->result) {
      log_event(Level::Warn, kAgentTarget,
                "failed to materialize function-call result; result will be replayed",
                {{"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)},
                 {"message", std::string_view(c->result.error())}});
      co_return;
    }
    if (!a.runtime) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver function-call result without a function runtime",
                {{"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)}});
      co_return;
    }
    // Read before the result is moved into the runtime input, because the acknowledgement needs it
    // afterwards.
    const std::uint64_t fence = c->result->fence_token;
    RuntimeInput in = input::FunctionCallResult{std::move(*c->result)};
    auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
    if (!d) {
      log_event(Level::Warn, kAgentTarget,
                "failed to deliver function-call result; result will be replayed",
                {{"error", std::string_view(d.error().display())},
                 {"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)}});
      co_return;
    }
    // Acknowledged only after the runtime has accepted the result. The failure paths above return
    // without an acknowledgement, which leaves the result to be replayed.
    push_outbox_event(a, FunctionCallResultAckEvent{c->attempt_id, fence, c->watcher_id});
  } else if (auto* u = std::get_if<work::OutputPersisted>(&item)) {
    auto it = a.attempts.find(u->attempt_id);
    // The attempt may have ended during the upload; its outcome is then already decided and this
    // one is dropped.
    if (it == a.attempts.end()) co_return;
    const std::uint64_t fence = it->second.assignment.fence_token;
    a.attempts.erase(it);
    if (u->result) {
      AgentEvent e = ResultEvent{AttemptSuccess{u->attempt_id, fence, std::move(*u->result)}};
      if (auto n = oversized(e)) {
        push_failure(a, u->attempt_id, fence, FailureReason::kInternalError, oversized_text(*n));
      } else {
        push_outbox_event(a, std::move(e));
      }
    } else {
      push_failure(a, u->attempt_id, fence, FailureReason::kInternalError, u->result.error());
    }
  }
}

// Ends overdue work only as far as the outbox can hold the resulting failures. Whatever does not
// fit keeps its state and is found again on the next call.
rt::Task<void> enforce_deadlines(FunctionAgent& a) {
  const std::uint64_t room = sat_sub(a.config.max_outbox_events, a.outbox.size());
  if (!a.runtime) co_return;
  const Instant t = now();
  std::optional<std::pair<std::string, FailureReason>> lost;
  // Checked before the stopped runtime, so if both hold the attempts fail with the timeout reason.
  if (!a.runtime->initialized && a.runtime->init_deadline && *a.runtime->init_deadline <= t) {
    lost.emplace("function runtime initialization timed out", FailureReason::kFunctionTimeout);
  } else if (a.runtime->task->finished) {
    lost.emplace("embedded function runtime stopped", FailureReason::kRuntimeLost);
  }
  if (lost) {
    // Losing the runtime fails all attempts together, so there must be room for all of them: 3
    // attempts with room for 2 wait for a later call. With no attempts the shutdown goes ahead
    // even when the outbox is full.
    if (room >= a.attempts.size())
      co_await shutdown_runtime_and_fail_attempts(a, lost->first, lost->second);
    co_return;
  }
  if (room < 1) co_return;
  // Ids are gathered first because the second loop waits and erases, which would invalidate an
  // iterator over the map. With 10 outbox places, 8 taken and 5 attempts overdue, the first two in
  // id order are ended now.
  std::vector<std::string> expired;
  for (const auto& [id, at] : a.attempts) {
    if (expired.size() >= room) break;
    if (at.deadline && *at.deadline <= t) expired.push_back(id);
  }
  for (const auto& id : expired) {
    co_await cancel_in_runtime(a, id, "cancel timed-out function execution");
    auto it = a.attempts.find(id);
    // An earlier cancel in this loop may have waited long enough for the attempt to end another
    // way; it must not be reported twice.
    if (it == a.attempts.end()) continue;
    const std::uint64_t fence = it->second.assignment.fence_token;
    erase_attempt(a, it);
    push_failure(a, id, fence, FailureReason::kFunctionTimeout, "function execution timed out");
  }
}

}  // namespace cov::agent::detail
