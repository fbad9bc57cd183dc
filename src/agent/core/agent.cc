// Construction, shutdown signals, I/O tasks, the binding's nextInput and submitOutput.
#include "agent/core/agent.h"

#include "agent/core/loop.h"

#include <fmt/format.h>

#include <limits>
#include <random>

namespace cov::agent::detail {

Instant now() { return rt::clock()->now(); }

// Compares against the room left above b, so the test itself cannot overflow: max - 1 plus 5 gives
// max instead of wrapping to 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Stops at zero instead of wrapping: 3 minus 5 gives 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Returns 0 to n - 1, as the distribution includes both its ends. n must be at least 1, because n
// - 1 wraps for zero. Each thread has its own generator, so no lock is needed.
unsigned random_below(unsigned n) {
  thread_local std::minstd_rand g{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, n - 1)(g);
}

}  // namespace cov::agent::detail

namespace cov::agent {

using namespace detail;

// The count goes up before the poke, so a watcher that wakes already sees the new request.
void ShutdownSignals::request() {
  ++count_;
  poke_all();
}
void ShutdownSignals::interrupt_unavailable() {
  unavailable_ = true;
  poke_all();
}
// Collects the live watchers under the lock but pokes them after releasing it, so code reached
// from a poke can take the lock again. The strong pointers keep each notifier alive until its poke
// is done.
void ShutdownSignals::poke_all() {
  std::vector<std::shared_ptr<Notifier>> ws;
  {
    std::lock_guard l(mu_);
    for (const auto& w : watchers_) {
      if (auto n = w.lock()) ws.push_back(std::move(n));
    }
  }
  for (auto& w : ws) w->poke();
}
// Holds watchers weakly, so registering does not extend an agent's life, and clears out expired
// ones on each call. It does not poke for requests made earlier; a late watcher has to look at the
// state itself.
void ShutdownSignals::watch(const std::shared_ptr<Notifier>& n) {
  std::lock_guard l(mu_);
  std::erase_if(watchers_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
  watchers_.push_back(n);
}

// The entry is recorded before the task is started, because the task may finish at once and its
// completion erases that entry. The completion holds the shared state itself, so it still works if
// this object is gone by then.
void IoTasks::spawn(rt::Task<void> t, std::shared_ptr<rt::Scope> scope, std::string attempt_id) {
  std::uint64_t id = 0;
  {
    std::lock_guard l(s->mu);
    ++s->running;
    id = s->next_id++;
    s->live.emplace(id, Entry{std::move(attempt_id), scope});
  }
  rt::Runtime::get().spawn(
      std::move(t),
      [sh = s, id](std::exception_ptr ep) {
        // Stays empty when the task ends normally; an exception becomes its text, so nothing is
        // thrown out of the completion.
        std::optional<std::string> failure;
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "task failed";
          }
        }
        {
          // The running count falls and the outcome is queued under one lock, so empty() cannot
          // see a moment when the task is in neither place.
          std::lock_guard l(sh->mu);
          --sh->running;
          sh->live.erase(id);
          sh->ended.push_back(std::move(failure));
        }
        // Poked after the outcome is queued and the lock released, so the woken side finds it with
        // take_ended().
        if (sh->wake) sh->wake->poke();
      },
      std::move(scope));
}
// Stops the tasks of one attempt. Tasks spawned with an empty attempt id never match, even if the
// argument is empty. Scopes are aborted outside the lock, which the completions need, and entries
// leave `live` only when those completions run.
void IoTasks::abort(const std::string& attempt_id) {
  std::vector<std::shared_ptr<rt::Scope>> scopes;
  {
    std::lock_guard l(s->mu);
    for (const auto& [id, e] : s->live) {
      if (!e.attempt_id.empty() && e.attempt_id == attempt_id) scopes.push_back(e.scope);
    }
  }
  for (auto& sc : scopes) sc->abort();
}
// Raises the shared flag before gathering scopes, then stops tasks of every attempt, those without
// an attempt id included.
void IoTasks::abort_all() {
  *s->aborted = true;
  std::vector<std::shared_ptr<rt::Scope>> scopes;
  {
    std::lock_guard l(s->mu);
    for (const auto& [id, e] : s->live) scopes.push_back(e.scope);
  }
  for (auto& sc : scopes) sc->abort();
}
// True only when nothing runs and every outcome has been taken, so waiting for it does not lose a
// failure.
bool IoTasks::empty() {
  std::lock_guard l(s->mu);
  return s->running == 0 && s->ended.empty();
}
// Outcomes come out in the order the tasks ended. An empty outer optional means none is waiting;
// an empty inner one means a task ended normally; a string is its failure.
std::optional<std::optional<std::string>> IoTasks::take_ended() {
  std::lock_guard l(s->mu);
  if (s->ended.empty()) return std::nullopt;
  auto e = std::move(s->ended.front());
  s->ended.pop_front();
  return e;
}

// All checks and client builds that can fail come before the runtime task is spawned, so an error
// return leaves no task running behind it.
AResult<NewAgent> new_function_agent(FunctionAgentConfig config,
                                     std::shared_ptr<ShutdownSignals> signals) {
  const http::Url& u = config.function_service_url;
  if (config.function_service_url_other_scheme || (u.scheme() != "http" && u.scheme() != "https") ||
      u.host().empty()) {
    return fail("function-service URL must be an absolute HTTP origin");
  }
  if (u.path() != "/" || u.query() || u.fragment()) {
    return fail("function-service URL must not contain a path, query, or fragment");
  }
  if (config.registration_token.empty() || config.agent_id.empty() || config.incarnation.empty()) {
    return fail("agent identity and registration token must not be empty");
  }
  // The token goes out in every request's Authorization header: refused
  // here, as the other clients refuse it, rather than by every send.
  if (!http::valid_header_value(config.registration_token)) {
    return fail("Invalid header value: failed to parse header value");
  }
  // The id is one path segment of every request: "." or ".." would name
  // another resource.
  if (!segment(config.agent_id)) {
    return fail(fmt::format("agent id `{}` cannot be used as a path segment", config.agent_id));
  }
  if (config.heartbeat_interval.count() == 0 || config.request_timeout.count() == 0 ||
      config.io_transfer_timeout.count() == 0 || config.registration_attempts == 0 ||
      config.registration_retry_delay.count() == 0 || config.max_events_per_heartbeat == 0 ||
      config.max_outbox_events == 0 || config.shutdown_timeout.count() == 0) {
    return fail("function-agent intervals and work bounds must be non-zero");
  }
  // Strictly greater: with 100 events per heartbeat, an outbox of 100 is refused and 101 passes.
  if (config.max_outbox_events <= config.max_events_per_heartbeat) {
    return fail("function-agent outbox must exceed one heartbeat event batch");
  }
  auto credential = WorkloadCredential::generate();
  if (!credential) return fail(credential.error());
  std::shared_ptr<const SecretServiceClient> secret;
  if (config.secret_service_workload_url_other_scheme) {
    return fail("Secret Service workload resolution requires HTTPS and a bounded timeout");
  }
  if (config.secret_service_workload_url) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (config.secret_service_workload_url->href().rfind("https://", 0) != 0 ||
        config.credential_request_timeout.count() == 0) {
      return fail("Secret Service workload resolution requires HTTPS and a bounded timeout");
    }
    auto client = http::Client::build({.timeout = config.credential_request_timeout});
    if (!client)
      return fail(AgentError::msg(client.error().text())
                      .context("build Function Agent Secret Service client"));
    auto joined = http::parse_url("workload/v1/resolve", &*config.secret_service_workload_url);
    if (!joined)
      return fail(AgentError::msg(joined.error().message)
                      .context("join Secret Service workload resolve path"));
    secret = std::make_shared<const SecretServiceClient>(SecretServiceClient{
        joined->href(), config.credential_request_timeout, *client, *credential});
  }
  // Two clients because the timeouts differ: one for calls to the function service, one for object
  // transfers.
  auto fs = http::Client::build({.timeout = config.request_timeout});
  if (!fs)
    return fail(
        AgentError::msg(fs.error().text()).context("build Function Service agent HTTP client"));
  auto transfer = http::Client::build({.timeout = config.io_transfer_timeout});
  if (!transfer) {
    return fail(AgentError::msg(transfer.error().text())
                    .context("build function-agent object transfer HTTP client"));
  }
  const std::size_t cap = config.max_outbox_events;
  auto [work_tx, work_rx] = make_pipe<AgentWork>(cap);
  auto [in_tx, in_rx] = make_pipe<RuntimeInput>(cap);
  auto [sdk_in_tx, sdk_in_rx] = make_pipe<SdkInput>(cap);
  auto [sdk_out_tx, sdk_out_rx] = make_pipe<SdkOutput>(cap);

  auto agent = std::make_unique<FunctionAgent>();
  // One notifier serves the runtime task, the work receiver, the I/O tasks and the shutdown
  // signals, so the agent can wait in one place for all of them.
  agent->wake = std::make_shared<Notifier>();
  auto task = std::make_shared<RuntimeTask>();
  // Set before the spawn, as the completion below uses it without a null check.
  task->agent = agent->wake;
  // `work_tx` is copied here, not moved: the agent keeps a sender of its own for the same pipe.
  rt::Runtime::get().spawn(
      run_embedded_runtime(std::move(in_rx), std::move(sdk_out_rx), std::move(sdk_in_tx), work_tx,
                           task),
      [task](std::exception_ptr) {
        // Set before the poke so the woken agent sees it. A runtime that threw counts as finished
        // too.
        task->finished = true;
        task->agent->poke();
      },
      task->scope);
  agent->config = std::move(config);
  agent->runtime = RuntimeHandle{std::move(in_tx), task, false, std::nullopt};
  agent->function_service_client = *fs;
  agent->transfer_client = *transfer;
  agent->work_sender = std::move(work_tx);
  agent->work_receiver = std::move(work_rx);
  agent->work_receiver.watch(agent->wake);
  agent->io_tasks.s->wake = agent->wake;
  agent->credential = *credential;
  agent->secret_service = std::move(secret);
  // Without signals from the caller the agent gets its own, so the pointer is never null.
  agent->signals = signals ? std::move(signals) : std::make_shared<ShutdownSignals>();
  agent->signals->watch(agent->wake);
  // The handle gets the binding's ends of the two SDK pipes; the runtime task holds the opposite
  // ends.
  auto handle = std::make_shared<FunctionAgentHandle>();
  handle->sdk_output = std::move(sdk_out_tx);
  handle->sdk_input = std::move(sdk_in_rx);
  return NewAgent{std::move(agent), std::move(handle)};
}

// The lock is held across the receive, so concurrent calls take inputs one at a time, and is
// released before serializing. A receive that yields nothing is reported as the core having
// stopped.
rt::Task<cov::expected<std::string, std::string>> next_input_task(
    std::shared_ptr<FunctionAgentHandle> handle) {
  std::optional<SdkInput> in;
  {
    auto guard = co_await handle->input_mu.lock();
    in = co_await handle->sdk_input.receive();
  }
  if (!in) co_return cov::unexpected(std::string(kCoreStopped));
  co_return serialize_sdk_input(*in);
}

// Waiting for the turn first keeps outputs in call order, even when several submits overlap.
rt::Task<cov::expected<void, std::string>> submit_output_task(
    std::shared_ptr<FunctionAgentHandle> handle, std::string text, Turns::Turn turn) {
  co_await turn.wait();
  auto out = deserialize_sdk_output(text);
  if (!out) co_return cov::unexpected(std::move(out.error()));
  SdkOutput value = std::move(*out);
  // Enqueuing fixes this output's place in the pipe; the wait below then lasts until it is
  // accepted or the pipe is closed.
  auto placed = handle->sdk_output.enqueue(std::move(value));
  turn.end();  // placed or queued: the next call may take its place
  if (!co_await placed.wait()) co_return cov::unexpected(std::string(kCoreStopped));
  co_return cov::expected<void, std::string>{};
}

}  // namespace cov::agent
