/*
 * Runs a command as a process through the data plane client and turns its end into success or an
 * error. `run_builder_command` builds the request body, starts the process with retries, then
 * follows its output by pid until an exit state is known. A failed start request may still have
 * created the process, so each start attempt also searches the process list before it counts as
 * failed. Following alternates between attaching to the output stream and querying the process
 * state, with counters kept across attaches so that replayed lines are dropped and retries stay
 * bounded. The path helpers at the end reuse the same run sequence to create a directory.
 */
#include "sdk/images/runner.h"

#include <chrono>

#include <fmt/format.h>

#include "sdk/client/method_policy.h"

namespace cov::sdk::images {

using namespace std::chrono_literals;

namespace {
// Every failure of these steps is worth another attempt.
constexpr auto any_failure = [](const auto&) { return true; };
}  // namespace

// `command` and `args` are always written, `args` even when empty. The optional keys are left out
// entirely when unset, so an absent `user` means the caller did not ask for root.
json::Object build_process_spec(std::string command, std::vector<std::string> args,
                                const std::optional<json::Object>& env,
                                const std::optional<std::string>& working_dir, bool run_as_root) {
  json::Object spec;
  json::Array a;
  for (auto& s : args) a.emplace_back(std::move(s));
  spec.set("command", std::move(command));
  spec.set("args", std::move(a));
  if (env) spec.set("env", *env);
  if (working_dir) spec.set("working_dir", *working_dir);
  if (run_as_root) spec.set("user", "root");
  return spec;
}

ProcessExitState classify_process(const proxy::ProcessInfo& p) {
  bool oom = p.oom_killed || p.status == "oom_killed" ||
             (p.managed && p.managed->last_exit && p.managed->last_exit->oom_killed);
  // The OOM check comes first because the plain exit code and signal branches below would return
  // the same process with the OOM flag false.
  if (oom) {
    // Here a signal outranks an exit code: signal 9 with exit code 137 gives -9, exit code 137
    // alone gives 137, and neither gives -9. The fallback is nonzero, so an OOM kill without
    // details still counts as a failure.
    std::int64_t code = p.signal ? -*p.signal : p.exit_code ? *p.exit_code : -9;
    return {ProcessExited{code, true}};
  }
  // Without an OOM kill the exit code wins over the signal, and both win over the status text. A
  // signal is stored negated, so signal 15 becomes -15.
  if (p.exit_code) return {ProcessExited{*p.exit_code, false}};
  if (p.signal) return {ProcessExited{-*p.signal, false}};
  if (p.status == "running") return {};
  // Not started running yet is not done either: no exit code 0 for a
  // command that never ran.
  if (p.status == "starting") return {std::nullopt, true};
  // Any other status with neither code nor signal is taken as a finished process with exit code 0.
  return {ProcessExited{0, false}};
}

rt::Task<BuildResult<ProcessExitState>> query_process_exit(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           std::uint64_t& transient_failures) {
  const proxy::ProcessRef ref{static_cast<std::uint64_t>(pid)};
  // The caller's counter goes into the retry schedule by pointer, so this query draws on the same
  // budget as the caller's stream attempts.
  auto info = co_await sdk::retry_with([&] { return proxy::get_process(c, ref); }, any_failure,
                                       TransientBudgetSchedule{&transient_failures});
  if (!info) co_return cov::unexpected(ImageBuildError::sdk(std::move(info.error())));
  co_return classify_process(info->value);
}

namespace {

// One attach to the process's output: each network read's lines are handed
// on before the next read, and the sink's room is awaited before each read,
// so a receiver that falls behind holds the stream back (the socket stops
// being read) instead of queueing without bound. Lines up to `delivered`
// were handed on by an earlier attach and are skipped.
rt::Task<Result<void>> follow_once(const DataPlaneClient& c, std::int64_t pid,
                                   const BuildEventSink& on_event, std::uint64_t& delivered) {
  const std::string path = "/api/v1/processes/" + std::to_string(pid) + "/output/follow";
  auto opened = co_await proxy::open_event_stream(c, http::Method::Get, path, nullptr);
  if (!opened) co_return cov::unexpected(std::move(opened.error()));
  http::sse::DataBatch datas;
  std::uint64_t index = 0;
  for (;;) {
    co_await on_event.room();
    datas.clear();
    auto more = co_await opened->stream.next_batch(datas);
    if (!more) co_return cov::unexpected(std::move(more.error()));
    // A false value is a clean end of the stream, not proof that the process exited; the caller
    // queries the state to find out.
    if (!*more) co_return Result<void>{};
    for (std::size_t i = 0; i < datas.size(); ++i) {
      auto e = proxy::parse_output_event(datas[i]);
      if (!e) continue;                   // undecodable events are skipped
      // `index` restarts at 0 with this attach while `delivered` lives in the caller. With
      // `delivered` at 5, events 0 to 4 are skipped, and event 5 is handed on and raises it to 6.
      // Only decodable events are counted, which keeps both numbers in step across attaches.
      if (index++ < delivered) continue;  // replayed by this attach
      ++delivered;
      if (on_event) on_event(BuildEvent::log(e->stream.value_or("stdout"), std::move(e->line)));
    }
  }
}

}  // namespace

// Returns only once a state query reports an exit, or when a query fails or the budget runs out. A
// process seen as running after a clean stream end is re-attached without a limit on rounds.
rt::Task<BuildResult<ProcessExited>> follow_process_output(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           const BuildEventSink& on_event) {
  std::uint64_t delivered = 0, transient = 0;
  for (;;) {
    auto followed = co_await follow_once(c, pid, on_event, delivered);
    if (!followed) {
      ++transient;
      auto state = co_await query_process_exit(c, pid, transient);
      if (!state) co_return cov::unexpected(std::move(state.error()));
      // The exit state is checked before the budget, so a process that has finished still yields
      // its result on the last permitted interruption.
      if (state->exited) co_return *state->exited;
      if (transient > 9)
        co_return cov::unexpected(ImageBuildError::sdk(std::move(followed.error())));
      if (on_event)
        on_event(BuildEvent::status(
            fmt::format("Process stream interrupted; reattaching to process {}...", pid)));
    } else {
      // A clean end resets the budget, but the old count is kept aside because a process still
      // starting must not get a fresh one.
      const std::uint64_t carried = transient;
      transient = 0;
      auto state = co_await query_process_exit(c, pid, transient);
      if (!state) co_return cov::unexpected(std::move(state.error()));
      if (state->exited) co_return *state->exited;
      // A process that stays "starting" is re-attached within the same
      // budget as interrupted streams, not for ever.
      if (state->starting) {
        // Adds the earlier count and this attach to whatever the query left in `transient`. Ten
        // clean ends in a row while starting, with no other failures, bring it to 10 and end the
        // loop.
        transient += carried + 1;
        if (transient > 9)
          co_return cov::unexpected(ImageBuildError::failed(
              fmt::format("Process {} is still in status 'starting' after {} attempts to follow "
                          "its output",
                          pid, transient)));
      }
      if (on_event)
        on_event(BuildEvent::status(fmt::format(
            "Process output stream ended before process {} exited; reattaching...", pid)));
    }
    co_await rt::sleep_for(1s);
  }
}

namespace {

// Makes one pass over the process list. `miss` belongs to the caller and is shared between passes,
// so a list error stays recorded even if a later pass lists successfully but matches nothing.
rt::Task<cov::expected<proxy::ProcessInfo, ProcessNotFound>> list_pass(const DataPlaneClient& c,
                                                                       const ProcessMatch& matches,
                                                                       ProcessNotFound& miss) {
  auto listed = co_await proxy::list_processes(c);
  if (!listed) {
    miss.list_error = listed.error().text();
    co_return cov::unexpected(miss);
  }
  const proxy::ProcessInfo* best = nullptr;
  for (const auto& p : listed->value.processes)
    if (matches(p) && (!best || p.pid >= best->pid)) best = &p;
  // `best` points into `listed`, so the entry is copied out before this frame ends.
  if (best) co_return *best;
  co_return cov::unexpected(miss);
}

// One start: the request, or when it fails the process it may have started
// all the same.
rt::Task<BuildResult<proxy::ProcessInfo>> start_or_recover(
    const DataPlaneClient& c, const json::Value& body, const std::string& command,
    const std::vector<std::string>& args, int attempt, const BuildEventSink& on_event) {
  auto r = co_await proxy::start_process(c, body);
  if (r) co_return std::move(r->value);
  if (on_event)
    on_event(BuildEvent::status(fmt::format(
        "Process start attempt {} failed; looking for an already-started process...", attempt)));
  // If the process turns up, the attempt succeeds and no second copy is started. Otherwise both
  // errors are joined, so the start failure isn't hidden by the failed search.
  auto found = co_await find_started_process(c, command, args);
  if (found) co_return std::move(*found);
  co_return cov::unexpected(ImageBuildError::failed(fmt::format(
      "start failed: {}; recovery failed: {}", r.error().text(), found.error().text())));
}

}  // namespace

rt::Task<cov::expected<proxy::ProcessInfo, ProcessNotFound>> find_newest_process(
    const DataPlaneClient& c, const ProcessMatch& matches) {
  // Lives in this frame for the whole retry, which the passes rely on since they hold it by
  // reference.
  ProcessNotFound miss;
  co_return co_await sdk::retry_with([&] { return list_pass(c, matches, miss); }, any_failure,
                                     ProcessListSchedule{});
}

// Matches on exact equality of command and argument list, including argument order.
rt::Task<BuildResult<proxy::ProcessInfo>> find_started_process(
    const DataPlaneClient& c, const std::string& command, const std::vector<std::string>& args) {
  auto found = co_await find_newest_process(
      c, [&](const proxy::ProcessInfo& p) { return p.command == command && p.args == args; });
  if (found) co_return std::move(*found);
  // A recovery that found nothing waits once more before its start is retried.
  co_await rt::sleep_for(1s);
  if (!found.error().list_error)
    co_return cov::unexpected(
        ImageBuildError::failed(fmt::format("No process found for command '{}'", command)));
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("No process found for command '{}' after process-list errors: {}", command,
                  *found.error().list_error)));
}

rt::Task<BuildResult<void>> run_builder_command(const DataPlaneClient& c, CommandSpec spec,
                                                BuildEventSink on_event) {
  // `spec.args` is moved into the body below, yet recovery must compare against the same
  // arguments, hence this copy.
  const std::vector<std::string> kept = spec.args;
  json::Value body(build_process_spec(spec.command, std::move(spec.args), spec.env,
                                      spec.working_dir, spec.run_as_root));
  int attempt = 0;
  // `attempt` is raised as each task is created, so the first status message says 1. The tasks
  // borrow `body`, `spec.command` and `kept`, which stay alive here until the retry is done.
  auto started = co_await sdk::retry_with(
      [&] { return start_or_recover(c, body, spec.command, kept, ++attempt, on_event); },
      any_failure, StartSchedule{});
  if (!started) co_return cov::unexpected(std::move(started.error()));
  auto exited = co_await follow_process_output(c, started->pid, on_event);
  if (!exited) co_return cov::unexpected(std::move(exited.error()));
  if (exited->exit_code == 0) co_return BuildResult<void>{};
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("Command '{}' failed with exit code {}{}", spec.command, exited->exit_code,
                  exited->oom_killed ? " (process was killed by the kernel OOM killer)" : "")));
}

// Resolves the path purely as text, without looking at the file system, so symbolic links are not
// considered. The result is always absolute and has no trailing slash except for the root:
// "a//b/./../c/" becomes "/a/c".
std::string normalize_sandbox_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  // `<=` lets a path ending in a slash, or an empty one, run a last round with an empty piece,
  // which is dropped.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view piece =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (auto p : kept) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

rt::Task<BuildResult<void>> ensure_parent_directory(const DataPlaneClient& c,
                                                    std::string_view path) {
  std::string norm = normalize_sandbox_path(path);
  std::size_t last = norm.rfind('/');
  // A slash at position 0 means the parent is the root, where `substr(0, 0)` would give an empty
  // string. "/a/b" gives "/a", and "/a" gives "/".
  std::string parent = last == 0 ? "/" : norm.substr(0, last);
  CommandSpec spec;
  spec.command = "mkdir";
  // With `-p`, mkdir creates missing ancestors and succeeds when the directory already exists, so
  // repeating the call does no harm.
  spec.args = {std::string("-p"), std::move(parent)};
  co_return co_await run_builder_command(c, std::move(spec));
}

}  // namespace cov::sdk::images
