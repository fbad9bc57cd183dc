#include "sdk/images/runner.h"

#include <chrono>

#include <fmt/format.h>

namespace cov::sdk::images {

using namespace std::chrono_literals;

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
  if (oom) {
    std::int64_t code = p.signal ? -*p.signal : p.exit_code ? *p.exit_code : -9;
    return {ProcessExited{code, true}};
  }
  if (p.exit_code) return {ProcessExited{*p.exit_code, false}};
  if (p.signal) return {ProcessExited{-*p.signal, false}};
  if (p.status == "running") return {};
  // Not started running yet is not done either: no exit code 0 for a
  // command that never ran.
  if (p.status == "starting") return {std::nullopt, true};
  return {ProcessExited{0, false}};
}

rt::Task<BuildResult<ProcessExitState>> query_process_exit(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           std::uint64_t& transient_failures) {
  for (;;) {
    auto info = co_await proxy::get_process(c, proxy::ProcessRef{static_cast<std::uint64_t>(pid)});
    if (info) co_return classify_process(info->value);
    if (++transient_failures > 9)
      co_return cov::unexpected(ImageBuildError::sdk(std::move(info.error())));
    co_await rt::sleep_for(1s);
  }
}

rt::Task<BuildResult<ProcessExited>> follow_process_output(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           const BuildEventSink& on_event) {
  std::uint64_t delivered = 0, transient = 0;
  for (;;) {
    std::uint64_t index = 0;
    auto sink = [&](proxy::OutputEvent&& e) {
      std::uint64_t i = index++;
      if (i < delivered) return;  // replayed by this attach
      ++delivered;
      if (on_event) on_event(BuildEvent::log(e.stream.value_or("stdout"), std::move(e.line)));
    };
    auto followed =
        co_await proxy::follow_output(c, proxy::ProcessRef{static_cast<std::uint64_t>(pid)}, sink);
    if (!followed) {
      ++transient;
      auto state = co_await query_process_exit(c, pid, transient);
      if (!state) co_return cov::unexpected(std::move(state.error()));
      if (state->exited) co_return *state->exited;
      if (transient > 9)
        co_return cov::unexpected(ImageBuildError::sdk(std::move(followed.error())));
      if (on_event)
        on_event(BuildEvent::status(
            fmt::format("Process stream interrupted; reattaching to process {}...", pid)));
    } else {
      const std::uint64_t carried = transient;
      transient = 0;
      auto state = co_await query_process_exit(c, pid, transient);
      if (!state) co_return cov::unexpected(std::move(state.error()));
      if (state->exited) co_return *state->exited;
      // A process that stays "starting" is re-attached within the same
      // budget as interrupted streams, not for ever.
      if (state->starting) {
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

rt::Task<BuildResult<proxy::ProcessInfo>> find_started_process(
    const DataPlaneClient& c, const std::string& command, const std::vector<std::string>& args) {
  std::optional<sdk::SdkError> list_error;
  for (int pass = 1; pass <= 10; ++pass) {
    auto listed = co_await proxy::list_processes(c);
    if (!listed) {
      list_error = std::move(listed.error());
    } else {
      const proxy::ProcessInfo* best = nullptr;
      for (const auto& p : listed->value.processes)
        if (p.command == command && p.args == args && (!best || p.pid >= best->pid)) best = &p;
      if (best) co_return *best;
    }
    co_await rt::sleep_for(1s);
  }
  if (!list_error)
    co_return cov::unexpected(
        ImageBuildError::failed(fmt::format("No process found for command '{}'", command)));
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("No process found for command '{}' after process-list errors: {}", command,
                  list_error->text())));
}

rt::Task<BuildResult<void>> run_builder_command(const DataPlaneClient& c, CommandSpec spec,
                                                BuildEventSink on_event) {
  const std::vector<std::string> kept = spec.args;
  json::Value body(build_process_spec(spec.command, std::move(spec.args), spec.env,
                                      spec.working_dir, spec.run_as_root));
  std::optional<proxy::ProcessInfo> started;
  std::string remembered;
  for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
    auto r = co_await proxy::start_process(c, body);
    if (r) {
      started = std::move(r->value);
      break;
    }
    if (on_event)
      on_event(BuildEvent::status(fmt::format(
          "Process start attempt {} failed; looking for an already-started process...", attempt)));
    auto found = co_await find_started_process(c, spec.command, kept);
    if (found) {
      started = std::move(*found);
      break;
    }
    remembered = fmt::format("start failed: {}; recovery failed: {}", r.error().text(),
                             found.error().text());
    if (attempt < 3) co_await rt::sleep_for(1s);
  }
  if (!started) co_return cov::unexpected(ImageBuildError::failed(remembered));
  auto exited = co_await follow_process_output(c, started->pid, on_event);
  if (!exited) co_return cov::unexpected(std::move(exited.error()));
  if (exited->exit_code == 0) co_return BuildResult<void>{};
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("Command '{}' failed with exit code {}{}", spec.command, exited->exit_code,
                  exited->oom_killed ? " (process was killed by the kernel OOM killer)" : "")));
}

std::string normalize_sandbox_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view piece =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "..") {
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
  std::string parent = last == 0 ? "/" : norm.substr(0, last);
  CommandSpec spec;
  spec.command = "mkdir";
  spec.args = {std::string("-p"), std::move(parent)};
  co_return co_await run_builder_command(c, std::move(spec));
}

}  // namespace cov::sdk::images
