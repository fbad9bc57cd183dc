// Commands inside a builder sandbox: start with recovery when a start
// request fails although the process may have started, output followed line
// by line with re-attachment, and the exit turned into an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/images/build.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::images {

using proxy::DataPlaneClient;

json::Object build_process_spec(std::string command, std::vector<std::string> args,
                                const std::optional<json::Object>& env,
                                const std::optional<std::string>& working_dir, bool run_as_root);

struct ProcessExited {
  std::int64_t exit_code = 0;
  bool oom_killed = false;
};
struct ProcessExitState {
  std::optional<ProcessExited> exited;  // nullopt: still running
  bool starting = false;                // not running yet either ("starting")
};

// Classifies a process record (OOM mark, exit code, signal, "running").
ProcessExitState classify_process(const proxy::ProcessInfo& p);

// Transient failures of one command's follow-up (its stream and its
// process record) all spend one budget: nine retries, each after a second.
inline constexpr std::uint64_t kTransientFailureBudget = 9;

// The schedule for sdk::retry_with over a shared budget: each failure spends
// one, a second apart, until the budget is gone.
struct TransientBudgetSchedule {
  std::uint64_t* spent;
  template <class Error>
  std::optional<std::chrono::nanoseconds> operator()(int, const Error&) const {
    if (++*spent > kTransientFailureBudget) return std::nullopt;
    return std::chrono::seconds(1);
  }
};

rt::Task<BuildResult<ProcessExitState>> query_process_exit(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           std::uint64_t& transient_failures);
rt::Task<BuildResult<ProcessExited>> follow_process_output(const DataPlaneClient& c,
                                                           std::int64_t pid,
                                                           const BuildEventSink& on_event);

// `Attempts` attempts, a second apart.
template <int Attempts>
struct SecondApartSchedule {
  template <class Error>
  std::optional<std::chrono::nanoseconds> operator()(int retry, const Error&) const {
    if (retry >= Attempts) return std::nullopt;
    return std::chrono::seconds(1);
  }
};

// A search of the process list: ten passes.
using ProcessListSchedule = SecondApartSchedule<10>;

// Why a search found nothing: the text of the last failed listing, if any.
struct ProcessNotFound {
  std::optional<std::string> list_error;
};
using ProcessMatch = std::function<bool(const proxy::ProcessInfo&)>;

// The newest (highest pid) process `matches` accepts, on ProcessListSchedule.
rt::Task<cov::expected<proxy::ProcessInfo, ProcessNotFound>> find_newest_process(
    const DataPlaneClient& c, const ProcessMatch& matches);

rt::Task<BuildResult<proxy::ProcessInfo>> find_started_process(
    const DataPlaneClient& c, const std::string& command, const std::vector<std::string>& args);

// A failed start is recovered (the process may have started all the same)
// or retried: three attempts.
using StartSchedule = SecondApartSchedule<3>;

struct CommandSpec {
  std::string command;
  std::vector<std::string> args;
  std::optional<json::Object> env;
  std::optional<std::string> working_dir;
  bool run_as_root = false;
};

rt::Task<BuildResult<void>> run_builder_command(const DataPlaneClient& c, CommandSpec spec,
                                                BuildEventSink on_event = {});

std::string normalize_sandbox_path(std::string_view path);
rt::Task<BuildResult<void>> ensure_parent_directory(const DataPlaneClient& c,
                                                    std::string_view path);

}  // namespace cov::sdk::images
