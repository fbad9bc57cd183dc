// Wire records of the sandbox daemon, each declared once as a table: process
// records and their answers, output lines and run events, directory
// listings, daemon information and health, and the blob-signing request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::proxy {

// --- processes ---------------------------------------------------------------

enum class ProcessState { Starting, Running, BackingOff, Stopped };
COV_JSON_ENUM(ProcessState)
    .value(ProcessState::Starting, "starting")
    .value(ProcessState::Running, "running")
    .value(ProcessState::BackingOff, "backing_off")
    .value(ProcessState::Stopped, "stopped") COV_JSON_END

enum class HealthStatus { Disabled, Starting, Healthy, Unhealthy };
COV_JSON_ENUM(HealthStatus)
    .value(HealthStatus::Disabled, "disabled")
    .value(HealthStatus::Starting, "starting")
    .value(HealthStatus::Healthy, "healthy")
    .value(HealthStatus::Unhealthy, "unhealthy") COV_JSON_END

enum class RestartPolicyKind { Never, OnFailure, Always };
COV_JSON_ENUM(RestartPolicyKind)
    .value(RestartPolicyKind::Never, "never")
    .value(RestartPolicyKind::OnFailure, "on_failure")
    .value(RestartPolicyKind::Always, "always") COV_JSON_END

enum class HealthCheckType { Http, Tcp };
COV_JSON_ENUM(HealthCheckType)
    .value(HealthCheckType::Http, "http")
    .value(HealthCheckType::Tcp, "tcp") COV_JSON_END

struct RestartPolicyConfig {
  RestartPolicyKind policy = RestartPolicyKind::OnFailure;
  std::optional<std::uint32_t> max_restarts;
  std::uint64_t initial_backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;
};
COV_JSON_RECORD(RestartPolicyConfig)
    .positional()
    .defaulted("policy", &RestartPolicyConfig::policy, RestartPolicyKind::OnFailure)
    .optional("max_restarts", &RestartPolicyConfig::max_restarts)
    .defaulted("initial_backoff_ms", &RestartPolicyConfig::initial_backoff_ms, 500u)
    .defaulted("max_backoff_ms", &RestartPolicyConfig::max_backoff_ms, 30000u) COV_JSON_END

struct ProcessHealthCheck {
  HealthCheckType type = HealthCheckType::Http;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::uint64_t initial_delay_ms = 5000;
  std::uint64_t interval_ms = 1000;
  std::uint64_t timeout_ms = 500;
  std::uint32_t failure_threshold = 3;
};
COV_JSON_RECORD(ProcessHealthCheck)
    .positional()
    .required("type", &ProcessHealthCheck::type)
    .required("port", &ProcessHealthCheck::port)
    .optional("path", &ProcessHealthCheck::path)
    .defaulted("initial_delay_ms", &ProcessHealthCheck::initial_delay_ms, 5000u)
    .defaulted("interval_ms", &ProcessHealthCheck::interval_ms, 1000u)
    .defaulted("timeout_ms", &ProcessHealthCheck::timeout_ms, 500u)
    .defaulted("failure_threshold", &ProcessHealthCheck::failure_threshold, 3u) COV_JSON_END

struct SupervisedProcessExit {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  json::Value ended_at;
};
COV_JSON_RECORD(SupervisedProcessExit)
    .positional()
    .optional("exit_code", &SupervisedProcessExit::exit_code)
    .optional("signal", &SupervisedProcessExit::signal)
    .defaulted("oom_killed", &SupervisedProcessExit::oom_killed)
    .required("ended_at", &SupervisedProcessExit::ended_at) COV_JSON_END

struct ProcessManagedInfo {
  std::string id;
  std::optional<std::string> name;
  ProcessState status = ProcessState::Starting;
  std::uint32_t restart_count = 0;
  RestartPolicyConfig restart;
  std::optional<ProcessHealthCheck> health_check;
  HealthStatus health_status = HealthStatus::Disabled;
  std::uint32_t consecutive_health_failures = 0;
  std::optional<SupervisedProcessExit> last_exit;
  std::optional<std::string> last_error;
  std::optional<json::Value> next_restart_at;
};
COV_JSON_RECORD(ProcessManagedInfo)
    .positional()
    .required("id", &ProcessManagedInfo::id)
    .optional("name", &ProcessManagedInfo::name)
    .required("status", &ProcessManagedInfo::status)
    .required("restart_count", &ProcessManagedInfo::restart_count)
    .required("restart", &ProcessManagedInfo::restart)
    .optional("health_check", &ProcessManagedInfo::health_check)
    .required("health_status", &ProcessManagedInfo::health_status)
    .required("consecutive_health_failures", &ProcessManagedInfo::consecutive_health_failures)
    .optional("last_exit", &ProcessManagedInfo::last_exit)
    .optional("last_error", &ProcessManagedInfo::last_error)
    .optional("next_restart_at", &ProcessManagedInfo::next_restart_at) COV_JSON_END

struct ProcessInfo {
  std::optional<std::int64_t> handle;
  std::int64_t pid = 0;
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  bool stdin_writable = false;
  std::string command;
  std::vector<std::string> args;
  json::Value started_at;
  std::optional<json::Value> ended_at;
  std::optional<ProcessManagedInfo> managed;
};
COV_JSON_RECORD(ProcessInfo)
    .positional()
    .optional("handle", &ProcessInfo::handle)
    .required("pid", &ProcessInfo::pid)
    .required("status", &ProcessInfo::status)
    .optional("exit_code", &ProcessInfo::exit_code)
    .optional("signal", &ProcessInfo::signal)
    .defaulted("oom_killed", &ProcessInfo::oom_killed)
    .defaulted("stdin_writable", &ProcessInfo::stdin_writable)
    .required("command", &ProcessInfo::command)
    .defaulted("args", &ProcessInfo::args)
    .required("started_at", &ProcessInfo::started_at)
    .optional("ended_at", &ProcessInfo::ended_at)
    .optional("managed", &ProcessInfo::managed) COV_JSON_END

struct ListProcessesResponse {
  std::vector<ProcessInfo> processes;
};
COV_JSON_RECORD(ListProcessesResponse)
    .positional()
    .required("processes", &ListProcessesResponse::processes) COV_JSON_END

struct SendSignalResponse {
  bool success = false;
};
COV_JSON_RECORD(SendSignalResponse)
    .positional()
    .required("success", &SendSignalResponse::success) COV_JSON_END

struct SignalRequest {
  std::int64_t signal = 0;
};
COV_JSON_RECORD(SignalRequest).required("signal", &SignalRequest::signal) COV_JSON_END

// --- output --------------------------------------------------------------------

struct OutputResponse {
  std::int64_t pid = 0;
  std::vector<std::string> lines;
  std::int64_t line_count = 0;
};
COV_JSON_RECORD(OutputResponse)
    .positional()
    .required("pid", &OutputResponse::pid)
    .required("lines", &OutputResponse::lines)
    .required("line_count", &OutputResponse::line_count) COV_JSON_END

struct OutputEvent {
  std::string line;
  json::Value timestamp;  // as sent, never interpreted
  std::optional<std::string> stream;
};
COV_JSON_RECORD(OutputEvent)
    .positional()
    .required("line", &OutputEvent::line)
    .required("timestamp", &OutputEvent::timestamp)
    .optional("stream", &OutputEvent::stream) COV_JSON_END

struct RunStarted {
  std::int64_t pid = 0;
  json::Value started_at;
};
COV_JSON_RECORD(RunStarted)
    .name("Started")
    .required("pid", &RunStarted::pid)
    .required("started_at", &RunStarted::started_at) COV_JSON_END

struct RunExited {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
};
COV_JSON_RECORD(RunExited)
    .name("Exited")
    .optional("exit_code", &RunExited::exit_code)
    .optional("signal", &RunExited::signal)
    .defaulted("oom_killed", &RunExited::oom_killed) COV_JSON_END

// No tag: the variant is recognised by its keys, tried in this order.
struct RunProcessEvent : std::variant<RunStarted, OutputEvent, RunExited> {
  using variant::variant;
};
COV_JSON_VARIANT(RunProcessEvent)
    .untagged()
    .alt<RunStarted>("started", "Started")
    .alt<OutputEvent>("output", "Output")
    .alt<RunExited>("exited", "Exited") COV_JSON_END

// --- files ---------------------------------------------------------------------

struct DirectoryEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::int64_t> size;
  std::optional<json::Value> modified_at;
};
COV_JSON_RECORD(DirectoryEntry)
    .positional()
    .required("name", &DirectoryEntry::name)
    .required("is_dir", &DirectoryEntry::is_dir)
    .optional("size", &DirectoryEntry::size)
    .optional("modified_at", &DirectoryEntry::modified_at) COV_JSON_END

struct ListDirectoryResponse {
  std::string path;
  std::vector<DirectoryEntry> entries;
};
COV_JSON_RECORD(ListDirectoryResponse)
    .positional()
    .required("path", &ListDirectoryResponse::path)
    .required("entries", &ListDirectoryResponse::entries) COV_JSON_END

// --- daemon ----------------------------------------------------------------------

struct DaemonInfo {
  std::string version;
  std::int64_t uptime_secs = 0;
  std::int64_t running_processes = 0;
  std::int64_t total_processes = 0;
};
COV_JSON_RECORD(DaemonInfo)
    .positional()
    .required("version", &DaemonInfo::version)
    .required("uptime_secs", &DaemonInfo::uptime_secs)
    .required("running_processes", &DaemonInfo::running_processes)
    .required("total_processes", &DaemonInfo::total_processes) COV_JSON_END

struct HealthResponse {
  bool healthy = false;
};
COV_JSON_RECORD(HealthResponse)
    .positional()
    .required("healthy", &HealthResponse::healthy) COV_JSON_END

// --- blob signing ----------------------------------------------------------------

struct BlobTarget {
  std::string uri;
};
COV_JSON_RECORD(BlobTarget).name("Blob").required("uri", &BlobTarget::uri) COV_JSON_END

struct ArtifactTarget {
  std::string rel_path;
};
COV_JSON_RECORD(ArtifactTarget)
    .name("Artifact")
    .required("rel_path", &ArtifactTarget::rel_path) COV_JSON_END

struct BlobSignTarget : std::variant<BlobTarget, ArtifactTarget> {
  using variant::variant;
};
COV_JSON_VARIANT(BlobSignTarget)
    .tag("kind")
    .alt<BlobTarget>("blob", "Blob")
    .alt<ArtifactTarget>("artifact", "Artifact") COV_JSON_END

struct MultipartHint {
  std::uint32_t max_parts = 0;
  std::uint64_t part_size_bytes = 0;
};
COV_JSON_RECORD(MultipartHint)
    .required("max_parts", &MultipartHint::max_parts)
    .required("part_size_bytes", &MultipartHint::part_size_bytes) COV_JSON_END

struct GetBlobOp {};
COV_JSON_RECORD(GetBlobOp).name("GetBlob") COV_JSON_END

struct PutArtifactOp {
  std::optional<MultipartHint> multipart_hint;
};
COV_JSON_RECORD(PutArtifactOp)
    .name("PutArtifact")
    .optional("multipart_hint", &PutArtifactOp::multipart_hint)
    .omit_absent() COV_JSON_END

struct BlobSignOp : std::variant<GetBlobOp, PutArtifactOp> {
  using variant::variant;
};
COV_JSON_VARIANT(BlobSignOp)
    .tag("kind")
    .alt<GetBlobOp>("get_blob", "GetBlob")
    .alt<PutArtifactOp>("put_artifact", "PutArtifact") COV_JSON_END

struct BlobSignRequest {
  BlobSignTarget target;
  BlobSignOp op;
};
COV_JSON_RECORD(BlobSignRequest)
    .required("target", &BlobSignRequest::target)
    .required("op", &BlobSignRequest::op) COV_JSON_END

}  // namespace cov::sdk::proxy
