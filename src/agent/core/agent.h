// The function agent core: construction and its checks, the main loop with
// its four arms (heartbeat tick, work items, I/O task ends, shutdown
// signals), registration, heartbeats with the event outbox, attempt
// handling with deadlines, transfers, secret resolution, and the embedded
// runtime loop between the core and the language runner.
// Its pieces live in one file each in this folder; loop.h is what they share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "agent/core/pipe.h"
#include "agent/credentials/credential.h"
#include "agent/embedded/runtime_messages.h"
#include "agent/error.h"
#include "agent/messages/messages.h"
#include "http/http.h"
#include "http/url.h"
#include "runtime/runtime.h"

namespace cov::agent {

using ms = std::chrono::milliseconds;
using Instant = std::chrono::nanoseconds;  // on rt::clock()

struct FunctionAgentConfig {
  http::Url function_service_url;
  // Set for an absolute URL of a scheme other than http and https, which
  // http::Url cannot hold; the checks refuse it with their own texts.
  bool function_service_url_other_scheme = false;
  std::string registration_token;
  std::string agent_id;
  std::string incarnation;
  std::optional<http::Url> secret_service_workload_url;
  bool secret_service_workload_url_other_scheme = false;
  ms credential_request_timeout{10000};
  ms heartbeat_interval{1000};
  ms request_timeout{10000};
  ms io_transfer_timeout{3600000};
  std::uint64_t registration_attempts = 120;
  ms registration_retry_delay{500};
  std::uint64_t max_events_per_heartbeat = 256;
  std::uint64_t max_outbox_events = 4096;
  ms shutdown_timeout{10000};
};

struct PreparationFailure {
  FailureReason reason;
  std::string message;
};

namespace work {
struct RuntimeOutputItem {
  RuntimeOutput output;
};
struct RuntimeFailed {
  std::string text;
};
struct AssignmentPrepared {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  cov::expected<AgentAssignment, PreparationFailure> result;
};
struct CallResultReady {
  std::string attempt_id;
  std::string watcher_id;
  cov::expected<AgentFunctionCallResult, std::string> result;
};
struct OutputPersisted {
  std::string attempt_id;
  cov::expected<UploadedValueResult, std::string> result;
};
}  // namespace work
using AgentWork =
    std::variant<work::RuntimeOutputItem, work::RuntimeFailed, work::AssignmentPrepared,
                 work::CallResultReady, work::OutputPersisted>;

// Shutdown requests (SIGINT, SIGTERM) of the process, counted. An agent's
// loop answers only those made since it started: one made before (for an
// agent that stopped earlier, or during registration) does not stop it. A
// missing interrupt handler counts as a request that never ends.
class ShutdownSignals {
 public:
  void request();
  void interrupt_unavailable();
  std::uint64_t count() const { return count_.load(); }
  // Whether a request was made after count() gave `mark`.
  bool since(std::uint64_t mark) const { return unavailable_.load() || count_.load() != mark; }
  void watch(const std::shared_ptr<Notifier>& n);

 private:
  void poke_all();
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> unavailable_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Notifier>> watchers_;
};

struct SecretServiceClient {
  std::string resolve_url;
  ms timeout;
  http::Client client;
  std::shared_ptr<const WorkloadCredential> credential;
};

// The embedded runtime task as the agent sees it.
struct RuntimeTask {
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  std::shared_ptr<Notifier> self = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> agent;  // poked when the task ends
  // The task runs alone in it: an abort cancels it even while it waits on
  // the runner's channel.
  std::shared_ptr<rt::Scope> scope = std::make_shared<rt::Scope>();
};

struct RuntimeHandle {
  PipeSender<RuntimeInput> input;
  std::shared_ptr<RuntimeTask> task;
  bool initialized = false;
  std::optional<Instant> init_deadline;
};

struct AgentAttempt {
  AgentAssignment assignment;
  std::optional<Instant> deadline;
  bool suspended = false;
  bool completed = false;
};

// Running I/O tasks: ends are queued for the main loop's I/O arm. Each task
// runs in a scope of its own, so that the tasks of one attempt, or all of
// them, can be cancelled; an aborted task also drops its result.
struct IoTasks {
  struct Entry {
    std::string attempt_id;  // empty: not ended with an attempt (preparation)
    std::shared_ptr<rt::Scope> scope;
  };
  struct Shared {
    std::mutex mu;
    std::size_t running = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> live;
    std::deque<std::optional<std::string>> ended;  // failure text of an abnormal end
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Notifier> wake;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  // `scope` is the one the task (and whatever it spawns) runs in.
  void spawn(rt::Task<void> t, std::shared_ptr<rt::Scope> scope, std::string attempt_id = {});
  // Cancels the running tasks of one attempt.
  void abort(const std::string& attempt_id);
  void abort_all();
  bool empty();
  std::optional<std::optional<std::string>> take_ended();
};

struct FunctionAgentHandle {
  PipeSender<SdkOutput> sdk_output;
  // submitOutput calls take their places on sdk_output in call order.
  Turns submit_turns;
  rt::AsyncMutex input_mu;
  PipeReceiver<SdkInput> sdk_input;
};

struct FunctionAgent {
  FunctionAgentConfig config;
  std::deque<OutboxEntry> outbox;
  std::uint64_t next_event_sequence = 1;
  std::uint32_t max_concurrency = 0;
  std::optional<RuntimeHandle> runtime;
  http::Client function_service_client;
  http::Client transfer_client;
  std::map<std::string, AgentAttempt> attempts;
  std::map<std::string, std::uint64_t> preparing_attempts;
  std::set<std::pair<std::string, std::string>> pending_call_results;
  PipeSender<AgentWork> work_sender;
  PipeReceiver<AgentWork> work_receiver;
  IoTasks io_tasks;
  std::shared_ptr<const WorkloadCredential> credential;
  std::shared_ptr<const SecretServiceClient> secret_service;
  std::shared_ptr<Notifier> wake;
  std::shared_ptr<ShutdownSignals> signals;
  bool invariant_broken = false;
};

struct NewAgent {
  std::unique_ptr<FunctionAgent> agent;
  std::shared_ptr<FunctionAgentHandle> handle;
};

// Must run on (or be able to spawn onto) the process-wide runtime.
AResult<NewAgent> new_function_agent(FunctionAgentConfig config,
                                     std::shared_ptr<ShutdownSignals> signals);
rt::Task<AResult<void>> run_function_agent(std::unique_ptr<FunctionAgent> agent);

// nextInput and submitOutput bodies; the error is the plain failure text.
rt::Task<cov::expected<std::string, std::string>> next_input_task(
    std::shared_ptr<FunctionAgentHandle> handle);
// Waits for `turn` before it takes its place on the output channel.
rt::Task<cov::expected<void, std::string>> submit_output_task(
    std::shared_ptr<FunctionAgentHandle> handle, std::string text, Turns::Turn turn = {});

inline constexpr std::string_view kCoreStopped = "embedded function-agent core stopped";

// Exposed for tests.
rt::Task<AResult<std::string>> download_function_input(http::Client client, BlobReference blob,
                                                       AgentReadPlan plan);
std::optional<PreparationFailure> match_resolved_values(
    const std::vector<FunctionSecretReference>& refs, const Uuid& grant_id, ResolveResponse& answer,
    std::vector<ResolvedEnvironmentVariable>& out);
std::string heartbeat_status_text(std::uint16_t status);

}  // namespace cov::agent
