#include "sdk/proxy/records.h"

namespace cov::sdk::proxy {

// The wire tables of records.h.
COV_JSON_RECORD(RestartPolicyConfig)
    .positional()
    .defaulted("policy", &RestartPolicyConfig::policy, RestartPolicyKind::OnFailure)
    .optional("max_restarts", &RestartPolicyConfig::max_restarts)
    .defaulted("initial_backoff_ms", &RestartPolicyConfig::initial_backoff_ms, 500u)
    .defaulted("max_backoff_ms", &RestartPolicyConfig::max_backoff_ms, 30000u) COV_JSON_END

COV_JSON_RECORD(ProcessHealthCheck)
    .positional()
    .required("type", &ProcessHealthCheck::type)
    .required("port", &ProcessHealthCheck::port)
    .optional("path", &ProcessHealthCheck::path)
    .defaulted("initial_delay_ms", &ProcessHealthCheck::initial_delay_ms, 5000u)
    .defaulted("interval_ms", &ProcessHealthCheck::interval_ms, 1000u)
    .defaulted("timeout_ms", &ProcessHealthCheck::timeout_ms, 500u)
    .defaulted("failure_threshold", &ProcessHealthCheck::failure_threshold, 3u) COV_JSON_END

COV_JSON_RECORD(SupervisedProcessExit)
    .positional()
    .optional("exit_code", &SupervisedProcessExit::exit_code)
    .optional("signal", &SupervisedProcessExit::signal)
    .defaulted("oom_killed", &SupervisedProcessExit::oom_killed)
    .required("ended_at", &SupervisedProcessExit::ended_at) COV_JSON_END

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

COV_JSON_RECORD(ListProcessesResponse)
    .positional()
    .required("processes", &ListProcessesResponse::processes) COV_JSON_END

COV_JSON_RECORD(SendSignalResponse)
    .positional()
    .required("success", &SendSignalResponse::success) COV_JSON_END

COV_JSON_RECORD(SignalRequest).required("signal", &SignalRequest::signal) COV_JSON_END

COV_JSON_RECORD(OutputResponse)
    .positional()
    .required("pid", &OutputResponse::pid)
    .required("lines", &OutputResponse::lines)
    .required("line_count", &OutputResponse::line_count) COV_JSON_END

COV_JSON_RECORD(OutputEvent)
    .positional()
    .required("line", &OutputEvent::line)
    .required("timestamp", &OutputEvent::timestamp)
    .optional("stream", &OutputEvent::stream) COV_JSON_END

COV_JSON_RECORD(RunStarted)
    .name("Started")
    .required("pid", &RunStarted::pid)
    .required("started_at", &RunStarted::started_at) COV_JSON_END

COV_JSON_RECORD(RunExited)
    .name("Exited")
    .optional("exit_code", &RunExited::exit_code)
    .optional("signal", &RunExited::signal)
    .defaulted("oom_killed", &RunExited::oom_killed) COV_JSON_END

COV_JSON_VARIANT(RunProcessEvent)
    .untagged()
    .alt<RunStarted>("started", "Started")
    .alt<OutputEvent>("output", "Output")
    .alt<RunExited>("exited", "Exited") COV_JSON_END

COV_JSON_RECORD(DirectoryEntry)
    .positional()
    .required("name", &DirectoryEntry::name)
    .required("is_dir", &DirectoryEntry::is_dir)
    .optional("size", &DirectoryEntry::size)
    .optional("modified_at", &DirectoryEntry::modified_at) COV_JSON_END

COV_JSON_RECORD(ListDirectoryResponse)
    .positional()
    .required("path", &ListDirectoryResponse::path)
    .required("entries", &ListDirectoryResponse::entries) COV_JSON_END

COV_JSON_RECORD(DaemonInfo)
    .positional()
    .required("version", &DaemonInfo::version)
    .required("uptime_secs", &DaemonInfo::uptime_secs)
    .required("running_processes", &DaemonInfo::running_processes)
    .required("total_processes", &DaemonInfo::total_processes) COV_JSON_END

COV_JSON_RECORD(HealthResponse)
    .positional()
    .required("healthy", &HealthResponse::healthy) COV_JSON_END

COV_JSON_RECORD(BlobTarget).name("Blob").required("uri", &BlobTarget::uri) COV_JSON_END

COV_JSON_RECORD(ArtifactTarget)
    .name("Artifact")
    .required("rel_path", &ArtifactTarget::rel_path) COV_JSON_END

COV_JSON_VARIANT(BlobSignTarget)
    .tag("kind")
    .alt<BlobTarget>("blob", "Blob")
    .alt<ArtifactTarget>("artifact", "Artifact") COV_JSON_END

COV_JSON_RECORD(MultipartHint)
    .required("max_parts", &MultipartHint::max_parts)
    .required("part_size_bytes", &MultipartHint::part_size_bytes) COV_JSON_END

COV_JSON_RECORD(GetBlobOp).name("GetBlob") COV_JSON_END

COV_JSON_RECORD(PutArtifactOp)
    .name("PutArtifact")
    .optional("multipart_hint", &PutArtifactOp::multipart_hint)
    .omit_absent() COV_JSON_END

COV_JSON_VARIANT(BlobSignOp)
    .tag("kind")
    .alt<GetBlobOp>("get_blob", "GetBlob")
    .alt<PutArtifactOp>("put_artifact", "PutArtifact") COV_JSON_END

COV_JSON_RECORD(BlobSignRequest)
    .required("target", &BlobSignRequest::target)
    .required("op", &BlobSignRequest::op) COV_JSON_END

}  // namespace cov::sdk::proxy
