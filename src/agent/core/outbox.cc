// The event outbox and the heartbeat that sends it and takes results and assignments back.
#include "agent/core/loop.h"

#include <fmt/format.h>

#include <limits>

#include "agent/log.h"

namespace cov::agent::detail {
namespace {

// Keeps events in sequence order until the service acknowledges them, and trades them for results
// and assignments at each heartbeat. send_heartbeat copies a prefix of the outbox into the
// request, drops what the answer acknowledges, then turns the rest of the answer into transfers,
// runtime deliveries and preparations. Transfers and preparations run as I/O tasks that are given
// the work pipe's sender to report through. The outbox has a fixed capacity: callers check for
// room before pushing, and an overflow marks the agent as broken.
constexpr std::size_t kHeartbeatBodyLimit = 2097152;
// A report that can never fit a heartbeat body would stop every heartbeat
// after it: an event written alone must leave kFixedPartReserve bytes of the
// body for the heartbeat's own members, and a larger one fails its attempt
// instead. Texts are never cut.
constexpr std::size_t kFixedPartReserve = 262144;
// Comes to 1835008 bytes; an event of exactly that size still passes.
constexpr std::size_t kEventLimit = kHeartbeatBodyLimit - kFixedPartReserve;

// Tells whether this result has already been dealt with and only its acknowledgement is still
// waiting to be sent. The fence token is part of the match, so an acknowledgement for an earlier
// fence does not hide a result for a newer one.
bool outbox_has_call_ack(FunctionAgent& a, const AgentFunctionCallResult& r) {
  for (const auto& e : a.outbox) {
    if (auto* ack = std::get_if<FunctionCallResultAckEvent>(&e.event)) {
      if (ack->attempt_id == r.attempt_id && ack->fence_token == r.fence_token &&
          ack->watcher_id == r.watcher_id)
        return true;
    }
  }
  return false;
}
// The same test for request-state results, where the operation id takes the place of the watcher
// id.
bool outbox_has_state_ack(FunctionAgent& a, const AgentRequestStateResult& r) {
  for (const auto& e : a.outbox) {
    if (auto* ack = std::get_if<RequestStateResultAckEvent>(&e.event)) {
      if (ack->attempt_id == r.attempt_id && ack->fence_token == r.fence_token &&
          ack->operation_id == r.operation_id)
        return true;
    }
  }
  return false;
}

}  // namespace

void push_outbox_event(FunctionAgent& a, AgentEvent e) {
  // The event is dropped here, not queued. The main loop tests invariant_broken at the top of each
  // pass and ends the agent with an error.
  if (a.outbox.size() >= a.config.max_outbox_events) {
    a.invariant_broken = true;
    return;
  }
  const std::uint64_t seq = a.next_event_sequence;
  // The counter stops at its maximum instead of wrapping to 0. A wrapped number would lie below
  // sequences already acknowledged, and the event would be removed as if it had been received.
  if (a.next_event_sequence != std::numeric_limits<std::uint64_t>::max()) ++a.next_event_sequence;
  a.outbox.push_back(OutboxEntry{seq, std::move(e)});
}

// The written size of an event, or nullopt when it is within kEventLimit.
std::optional<std::size_t> oversized(AgentEvent& e) {
  // The event is moved into a probe entry and back again to avoid copying a large one. It must be
  // back in e before either return, since the caller goes on to push it.
  OutboxEntry probe{0, std::move(e)};
  const std::size_t n = serialize_outbox_entry(probe).size();
  e = std::move(probe.event);
  if (n <= kEventLimit) return std::nullopt;
  return n;
}

std::string oversized_text(std::size_t n) {
  return fmt::format("function-agent event of {} bytes exceeds the {}-byte event limit", n,
                     kEventLimit);
}

// A failure whose message cannot fit any heartbeat goes out with the
// oversize text in its place.
void push_failure(FunctionAgent& a, const std::string& attempt_id, std::uint64_t fence,
                  FailureReason reason, std::optional<std::string> message) {
  AgentEvent e = ResultEvent{AttemptFailure{attempt_id, fence, reason, std::move(message)}};
  // Attempt id, fence and reason survive the replacement, so the service still learns which
  // attempt failed and why; the message alone is exchanged.
  if (auto n = oversized(e)) {
    e = ResultEvent{AttemptFailure{attempt_id, fence, reason, oversized_text(*n)}};
  }
  push_outbox_event(a, std::move(e));
}

// An attempt that ends takes its running transfers with it: they are
// cancelled, and its downloads no longer count as pending (a cancelled one
// never reports).
void cancel_attempt_tasks(FunctionAgent& a, const std::string& attempt_id) {
  // Reaches the tasks spawned under this attempt id, which are the call-result downloads started
  // in send_heartbeat.
  a.io_tasks.abort(attempt_id);
  std::erase_if(a.pending_call_results, [&](const auto& p) { return p.first == attempt_id; });
}

void erase_attempt(FunctionAgent& a, std::map<std::string, AgentAttempt>::iterator it) {
  // Cancelling comes first because it->first lives in the map node that the next line destroys.
  cancel_attempt_tasks(a, it->first);
  a.attempts.erase(it);
}

// Counts what is in the outbox or may yet add to it: 3 events, 2 running attempts, 1 in
// preparation and 4 downloads give 10. The sums saturate, so a huge count cannot wrap round to a
// small load.
std::uint64_t work_load(FunctionAgent& a) {
  return sat_add(sat_add(sat_add(a.outbox.size(), a.attempts.size()), a.preparing_attempts.size()),
                 a.pending_call_results.size());
}

// Any failure up to and including decoding the answer leaves the outbox untouched, so the next
// heartbeat offers the same events again. The answer is applied in order: acknowledgements first,
// which frees room for the new ones that results may push.
rt::Task<AResult<void>> send_heartbeat(FunctionAgent& a) {
  AgentHeartbeatRequest req;
  req.incarnation = a.config.incarnation;
  for (const auto& [id, at] : a.attempts)
    req.active_attempts.push_back({id, at.assignment.fence_token});
  // Attempts in preparation are reported and take up a slot just as running ones do, which keeps
  // the service from filling the same slot twice.
  for (const auto& [id, fence] : a.preparing_attempts) req.active_attempts.push_back({id, fence});
  const std::uint64_t active = req.active_attempts.size();
  const std::uint64_t concurrency_room =
      active > std::numeric_limits<std::uint32_t>::max() ? 0 : sat_sub(a.max_concurrency, active);
  // One heartbeat's worth of events is held back from the room offered. With a limit of 100, 48
  // events waiting and 50 per heartbeat, the room is 2, so 2 slots are offered even if concurrency
  // would allow 5.
  const std::uint64_t outbox_room = sat_sub(sat_sub(a.config.max_outbox_events, a.outbox.size()),
                                            a.config.max_events_per_heartbeat);
  req.available_slots =
      static_cast<std::uint32_t>(outbox_room > std::numeric_limits<std::uint32_t>::max()
                                     ? concurrency_room
                                     : std::min(concurrency_room, outbox_room));
  // Written with an empty event list, this gives the size of everything but the events, from which
  // the loop below counts up.
  const std::string fixed = serialize_heartbeat_request(req);
  if (fixed.size() > kHeartbeatBodyLimit) {
    co_return fail(
        fmt::format("function-agent heartbeat metadata contains {} bytes; maximum body size is {}",
                    fixed.size(), kHeartbeatBodyLimit));
  }
  std::size_t size = fixed.size();
  for (const auto& e : a.outbox) {
    // The loop stops at the first event that does not fit and never skips ahead. Acknowledgement
    // covers everything up to a sequence, so a skipped event would be deleted unsent once a later
    // one was acknowledged.
    if (req.events.size() >= a.config.max_events_per_heartbeat) break;
    const std::size_t len = serialize_outbox_entry(e).size();
    // The 1 is the comma between entries: a fixed part of 500 bytes with entries of 100 and 200
    // grows to 600 and then 801.
    const std::size_t candidate = size + (req.events.empty() ? 0 : 1) + len;
    if (candidate > kHeartbeatBodyLimit) break;
    // A copy, as the original has to stay in the outbox until it is acknowledged.
    req.events.push_back(e);
    size = candidate;
  }
  if (!a.outbox.empty() && req.events.empty()) {
    co_return fail(
        fmt::format("oldest function-agent event cannot fit in the {}-byte heartbeat body limit",
                    kHeartbeatBodyLimit));
  }
  auto agent_seg = segment(a.config.agent_id);
  if (!agent_seg) co_return fail(std::move(agent_seg.error()));
  auto body = co_await function_service_post(
      a.function_service_client, a.config,
      fmt::format("internal/v1/agents/{}/heartbeat", *agent_seg), serialize_heartbeat_request(req));
  if (!body) co_return fail(std::move(body.error()));
  auto answer = decode_answer<AgentHeartbeatResponse>(*body, read_agent_heartbeat_response);
  if (!answer) co_return fail(std::move(answer.error()));
  // Sequences rise from the front, so with 5, 6, 7 and 8 waiting an acknowledgement of 7 leaves
  // just 8.
  while (!a.outbox.empty() && a.outbox.front().sequence <= answer->acknowledged_event_sequence) {
    a.outbox.pop_front();
  }
  // A rejection is only logged; removal from the outbox depends on the acknowledged sequence
  // alone.
  for (const auto& r : answer->rejected_events) {
    log_event(Level::Warn, kAgentTarget, "Function Service rejected function-agent event",
              {{"sequence", r.sequence}, {"reason", std::string_view(r.reason)}});
  }
  // With a full outbox a result is left unacknowledged: the service sends
  // it again.
  const auto outbox_full = [&a] { return a.outbox.size() >= a.config.max_outbox_events; };
  for (auto& r : answer->function_call_results) {
    if (outbox_has_call_ack(a, r)) continue;
    if (outbox_full()) continue;
    if (!a.attempts.contains(r.attempt_id)) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver function-call result without an active attempt",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"watcher_id", std::string_view(r.watcher_id)}});
      continue;
    }
    // A stale fence token: handed to the runtime it would end every
    // attempt, and left unacknowledged it would come back for ever. Its
    // acknowledgement waiting in the outbox keeps resent copies quiet.
    if (r.fence_token != a.attempts.at(r.attempt_id).assignment.fence_token) {
      log_event(Level::Warn, kAgentTarget, "dropped function-call result with a stale fence token",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"watcher_id", std::string_view(r.watcher_id)}});
      push_outbox_event(a, FunctionCallResultAckEvent{r.attempt_id, r.fence_token, r.watcher_id});
      continue;
    }
    // A failed insert means that this watcher's result is already being downloaded, so a resent
    // copy starts no second transfer.
    if (!a.pending_call_results.insert({r.attempt_id, r.watcher_id}).second) continue;
    // Taken before the call because r is moved into the task there, and the order in which
    // arguments are evaluated is not fixed.
    std::string attempt_id = r.attempt_id;
    a.io_tasks.spawn(materialize_call_result(std::move(r), a.transfer_client, a.work_sender,
                                             a.io_tasks.s->aborted),
                     std::make_shared<rt::Scope>(), std::move(attempt_id));
  }
  for (auto& r : answer->request_state_results) {
    if (outbox_has_state_ack(a, r)) continue;
    if (outbox_full()) continue;
    if (!a.attempts.contains(r.attempt_id)) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver request-state result without an active attempt",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      continue;
    }
    if (r.fence_token != a.attempts.at(r.attempt_id).assignment.fence_token) {
      log_event(Level::Warn, kAgentTarget, "dropped request-state result with a stale fence token",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      push_outbox_event(a, RequestStateResultAckEvent{r.attempt_id, r.fence_token, r.operation_id});
      continue;
    }
    if (!a.runtime) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver request-state result without a function runtime",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      continue;
    }
    // Queued only after the runtime has taken the result. Acknowledging earlier would stop the
    // service from sending it again when delivery fails.
    RequestStateResultAckEvent ack{r.attempt_id, r.fence_token, r.operation_id};
    RuntimeInput in = input::RequestStateResult{r};
    // Awaited in place, unlike call results, so a slow runtime holds up the rest of this
    // heartbeat.
    auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
    if (!d) {
      log_event(Level::Warn, kAgentTarget,
                "failed to deliver request-state result; result will be replayed",
                {{"error", std::string_view(d.error().display())},
                 {"attempt_id", std::string_view(ack.attempt_id)},
                 {"operation_id", std::string_view(ack.operation_id)}});
      continue;
    }
    push_outbox_event(a, std::move(ack));
  }
  for (auto& asg : answer->assignments) {
    if (a.attempts.contains(asg.attempt_id) || a.preparing_attempts.contains(asg.attempt_id))
      continue;
    // Recorded before the task starts, so the attempt counts towards the load and the next
    // heartbeat, and a repeated assignment is ignored. The ids must also be read before asg is
    // moved.
    a.preparing_attempts.emplace(asg.attempt_id, asg.fence_token);
    // Not tied to the attempt: it ends only by reporting its AssignmentPrepared.
    auto scope = std::make_shared<rt::Scope>();
    a.io_tasks.spawn(prepare_assignment(std::move(asg), a.transfer_client, a.work_sender,
                                        a.secret_service, a.io_tasks.s->aborted, scope),
                     scope);
  }
  co_return AResult<void>{};
}

}  // namespace cov::agent::detail
