// Wire records of the sandbox daemon, each declared once as a table (in
// records.cc): process records and their answers, output lines and run
// events, directory listings, daemon information and health, and the
// blob-signing request.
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
// Spellings are matched exactly, and an unknown one fails the read of the whole record around it.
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
// Case matters: `tcp` reads, `HTTP` is refused as an unknown variant.
COV_JSON_ENUM(HealthCheckType)
    .value(HealthCheckType::Http, "http")
    .value(HealthCheckType::Tcp, "tcp") COV_JSON_END

struct RestartPolicyConfig {
  // This default and the two backoffs are stated again in the records.cc table. The initialisers
  // here serve records built in code, the table's serve keys missing from the text. Change both
  // together, so that `"restart":{}` still reads as on_failure, 500 and 30000.
  RestartPolicyKind policy = RestartPolicyKind::OnFailure;
  std::optional<std::uint32_t> max_restarts;
  std::uint64_t initial_backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;
};
COV_JSON_DECLARE_RECORD(RestartPolicyConfig);

struct ProcessHealthCheck {
  // `type` and `port` must be present in the text; their initialisers only fill a record built in
  // code. The last four fields have defaults in the table as well, which must stay equal to these.
  HealthCheckType type = HealthCheckType::Http;
  // The type sets the range: 65535 reads, 65536 is an error and does not wrap to 0.
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::uint64_t initial_delay_ms = 5000;
  std::uint64_t interval_ms = 1000;
  std::uint64_t timeout_ms = 500;
  std::uint32_t failure_threshold = 3;
};
COV_JSON_DECLARE_RECORD(ProcessHealthCheck);

struct SupervisedProcessExit {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  json::Value ended_at;
};
COV_JSON_DECLARE_RECORD(SupervisedProcessExit);

struct ProcessManagedInfo {
  std::string id;
  std::optional<std::string> name;
  ProcessState status = ProcessState::Starting;
  // Unsigned, so a count of -1 fails the read with the path `managed.restart_count`.
  std::uint32_t restart_count = 0;
  // The key is required, but an empty object is enough, since each policy field is optional or has
  // a default.
  RestartPolicyConfig restart;
  std::optional<ProcessHealthCheck> health_check;
  HealthStatus health_status = HealthStatus::Disabled;
  std::uint32_t consecutive_health_failures = 0;
  std::optional<SupervisedProcessExit> last_exit;
  std::optional<std::string> last_error;
  std::optional<json::Value> next_restart_at;
};
COV_JSON_DECLARE_RECORD(ProcessManagedInfo);

struct ProcessInfo {
  std::optional<std::int64_t> handle;
  std::int64_t pid = 0;
  // Free text, unlike ProcessManagedInfo::status: `crashed` is accepted here and refused there.
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  bool stdin_writable = false;
  std::string command;
  std::vector<std::string> args;
  // The key must be present, yet null is accepted, because the value is kept as raw JSON.
  json::Value started_at;
  std::optional<json::Value> ended_at;
  std::optional<ProcessManagedInfo> managed;
};
COV_JSON_DECLARE_RECORD(ProcessInfo);

struct ListProcessesResponse {
  std::vector<ProcessInfo> processes;
};
COV_JSON_DECLARE_RECORD(ListProcessesResponse);

struct SendSignalResponse {
  bool success = false;
};
COV_JSON_DECLARE_RECORD(SendSignalResponse);

struct SignalRequest {
  std::int64_t signal = 0;
};
COV_JSON_DECLARE_RECORD(SignalRequest);

// --- output --------------------------------------------------------------------

struct OutputResponse {
  std::int64_t pid = 0;
  std::vector<std::string> lines;
  // Taken as sent and not checked against `lines`: a count of 5 beside two lines reads without
  // error.
  std::int64_t line_count = 0;
};
COV_JSON_DECLARE_RECORD(OutputResponse);

struct OutputEvent {
  std::string line;
  json::Value timestamp;  // as sent, never interpreted
  // A missing key and null both read as no value, and both are written back as `"stream":null`.
  std::optional<std::string> stream;
};
COV_JSON_DECLARE_RECORD(OutputEvent);

struct RunStarted {
  std::int64_t pid = 0;
  json::Value started_at;
};
COV_JSON_DECLARE_RECORD(RunStarted);

// No field is required, so even `{}` reads as this record. It must therefore stay the last
// alternative of RunProcessEvent; placed earlier it would claim output events too.
struct RunExited {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
};
COV_JSON_DECLARE_RECORD(RunExited);

// No tag: the variant is recognised by its keys, tried in this order.
struct RunProcessEvent : std::variant<RunStarted, OutputEvent, RunExited> {
  using variant::variant;
};
// An alternative fits when its required keys are there with the right types.
// `{"pid":5,"started_at":"t","line":"x"}` is a RunStarted, while
// `{"pid":"5","line":"x","timestamp":2}` fails that one on the string pid and becomes an
// OutputEvent.
COV_JSON_DECLARE_VARIANT(RunProcessEvent);

// --- files ---------------------------------------------------------------------

struct DirectoryEntry {
  std::string name;
  bool is_dir = false;
  // Signed and whole: -1 passes through unchanged, 1.5 is an error.
  std::optional<std::int64_t> size;
  std::optional<json::Value> modified_at;
};
COV_JSON_DECLARE_RECORD(DirectoryEntry);

struct ListDirectoryResponse {
  std::string path;
  std::vector<DirectoryEntry> entries;
};
COV_JSON_DECLARE_RECORD(ListDirectoryResponse);

// --- daemon ----------------------------------------------------------------------

struct DaemonInfo {
  std::string version;
  std::int64_t uptime_secs = 0;
  std::int64_t running_processes = 0;
  std::int64_t total_processes = 0;
};
COV_JSON_DECLARE_RECORD(DaemonInfo);

struct HealthResponse {
  bool healthy = false;
};
COV_JSON_DECLARE_RECORD(HealthResponse);

// --- blob signing ----------------------------------------------------------------

struct BlobTarget {
  std::string uri;
};
COV_JSON_DECLARE_RECORD(BlobTarget);

struct ArtifactTarget {
  std::string rel_path;
};
COV_JSON_DECLARE_RECORD(ArtifactTarget);

// The tag sits beside the alternative's own fields, not around them: `{"kind":"blob","uri":"…"}`.
struct BlobSignTarget : std::variant<BlobTarget, ArtifactTarget> {
  using variant::variant;
};
COV_JSON_DECLARE_VARIANT(BlobSignTarget);

struct MultipartHint {
  std::uint32_t max_parts = 0;
  std::uint64_t part_size_bytes = 0;
};
COV_JSON_DECLARE_RECORD(MultipartHint);

// Has no fields, so the tag is all that is written: `{"kind":"get_blob"}`.
struct GetBlobOp {};
COV_JSON_DECLARE_RECORD(GetBlobOp);

struct PutArtifactOp {
  // Left out of the text when empty, where the other optional fields in these records are written
  // as null.
  std::optional<MultipartHint> multipart_hint;
};
COV_JSON_DECLARE_RECORD(PutArtifactOp);

struct BlobSignOp : std::variant<GetBlobOp, PutArtifactOp> {
  using variant::variant;
};
COV_JSON_DECLARE_VARIANT(BlobSignOp);

struct BlobSignRequest {
  BlobSignTarget target;
  BlobSignOp op;
};
COV_JSON_DECLARE_RECORD(BlobSignRequest);

}  // namespace cov::sdk::proxy
