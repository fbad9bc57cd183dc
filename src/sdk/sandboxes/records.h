// Wire records of the sandbox API: each is declared once as a table; the
// reader, the writer and the listing form come from that table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/uuid.h"

namespace cov::sdk::sandboxes {

// ---- Resources, network and mounts -------------------------------------

struct ContainerResourcesInfo {
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::int64_t ephemeral_disk_mb = 0;
};
COV_JSON_RECORD(ContainerResourcesInfo)
    .positional()
    .required("cpus", &ContainerResourcesInfo::cpus)
    .required("memory_mb", &ContainerResourcesInfo::memory_mb)
    .defaulted("ephemeral_disk_mb", &ContainerResourcesInfo::ephemeral_disk_mb) COV_JSON_END

struct GPUResources {
  std::uint32_t count = 0;
  std::string model;
};
COV_JSON_RECORD(GPUResources)
    .positional()
    .required("count", &GPUResources::count)
    .required("model", &GPUResources::model) COV_JSON_END

// -1.0 and -1 mark cpus and memory_mb as not asked for; they are never sent.
struct CreateSandboxResources {
  double cpus = -1.0;
  std::int64_t memory_mb = -1;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::vector<GPUResources>> gpus;

  bool empty() const { return cpus == -1.0 && memory_mb == -1 && !disk_mb && !gpus; }
};
COV_JSON_RECORD(CreateSandboxResources)
    .positional()
    .defaulted("cpus", &CreateSandboxResources::cpus, -1.0)
    .omit_default()
    .defaulted("memory_mb", &CreateSandboxResources::memory_mb, std::int64_t{-1})
    .omit_default()
    .nullable("disk_mb", &CreateSandboxResources::disk_mb)
    .omit_absent()
    .nullable("gpus", &CreateSandboxResources::gpus)
    .omit_absent() COV_JSON_END

struct NetworkConfig {
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
};
COV_JSON_RECORD(NetworkConfig)
    .positional()
    .defaulted("allow_internet_access", &NetworkConfig::allow_internet_access, true)
    .defaulted("allow_out", &NetworkConfig::allow_out)
    .defaulted("deny_out", &NetworkConfig::deny_out) COV_JSON_END

struct FileSystemMount {
  std::string file_system_id;
  std::string mount_path;
  bool read_only = false;
  bool prefetch = false;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> owner;
};
COV_JSON_RECORD(FileSystemMount)
    .positional()
    .required("file_system_id", &FileSystemMount::file_system_id)
    .required("mount_path", &FileSystemMount::mount_path)
    .defaulted("read_only", &FileSystemMount::read_only)
    .omit_empty()
    .defaulted("prefetch", &FileSystemMount::prefetch)
    .omit_empty()
    .optional("snapshot_id", &FileSystemMount::snapshot_id)
    .omit_absent()
    .optional("owner", &FileSystemMount::owner)
    .omit_absent() COV_JSON_END

// ---- The sandbox record --------------------------------------------------

struct SandboxInfo {
  std::string sandbox_id;
  std::string namespace_;
  std::string status;
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> pool_id;
  std::optional<std::string> outcome;
  std::optional<std::string> termination_reason;
  std::optional<json::Value> error_details;
  std::optional<json::Value> created_at;
  std::optional<json::Value> terminated_at;
  std::optional<std::string> name;
  std::optional<std::string> routing_hint;
  bool allow_unauthenticated_access = false;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_RECORD(SandboxInfo)
    .required("sandbox_id", &SandboxInfo::sandbox_id)
    .alias("id")
    .required("namespace", &SandboxInfo::namespace_)
    .required("status", &SandboxInfo::status)
    .optional("image", &SandboxInfo::image)
    .required("resources", &SandboxInfo::resources)
    .optional("timeout_secs", &SandboxInfo::timeout_secs)
    .optional("entrypoint", &SandboxInfo::entrypoint)
    .optional("network", &SandboxInfo::network)
    .optional("pool_id", &SandboxInfo::pool_id)
    .optional("outcome", &SandboxInfo::outcome)
    .optional("termination_reason", &SandboxInfo::termination_reason)
    .optional("error_details", &SandboxInfo::error_details)
    .optional("created_at", &SandboxInfo::created_at)
    .optional("terminated_at", &SandboxInfo::terminated_at)
    .optional("name", &SandboxInfo::name)
    .optional("routing_hint", &SandboxInfo::routing_hint)
    .defaulted("allow_unauthenticated_access", &SandboxInfo::allow_unauthenticated_access)
    .optional("exposed_ports", &SandboxInfo::exposed_ports)
    .optional("ingress_endpoint", &SandboxInfo::ingress_endpoint)
    .optional("sandbox_url", &SandboxInfo::sandbox_url)
    .defaulted("file_systems", &SandboxInfo::file_systems) COV_JSON_END

struct ListSandboxesResponse {
  std::vector<SandboxInfo> sandboxes;
};
COV_JSON_RECORD(ListSandboxesResponse)
    .required("sandboxes", &ListSandboxesResponse::sandboxes) COV_JSON_END

// The sandbox record's keys sit flat beside archived_at; read from objects
// only.
struct ArchivedSandboxInfo {
  SandboxInfo sandbox;
  std::uint64_t archived_at = 0;
};
COV_JSON_RECORD(ArchivedSandboxInfo)
    .flatten(&ArchivedSandboxInfo::sandbox)
    .required("archived_at", &ArchivedSandboxInfo::archived_at) COV_JSON_END

struct ListArchivedSandboxesResponse {
  std::vector<ArchivedSandboxInfo> sandboxes;
  std::optional<std::string> prev_cursor;
  std::optional<std::string> next_cursor;
};
COV_JSON_RECORD(ListArchivedSandboxesResponse)
    .required("sandboxes", &ListArchivedSandboxesResponse::sandboxes)
    .optional("prev_cursor", &ListArchivedSandboxesResponse::prev_cursor)
    .optional("next_cursor", &ListArchivedSandboxesResponse::next_cursor) COV_JSON_END

enum class ListDirection { kForward, kBackward };

// ---- Update ----------------------------------------------------------------

struct UpdateSandboxRequest {
  std::optional<std::string> name;
  std::optional<bool> allow_unauthenticated_access;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  // absent / null (clears the policy) / a policy
  std::optional<std::optional<NetworkConfig>> network;
};
COV_JSON_RECORD(UpdateSandboxRequest)
    .positional()
    .nullable("name", &UpdateSandboxRequest::name)
    .omit_absent()
    .nullable("allow_unauthenticated_access", &UpdateSandboxRequest::allow_unauthenticated_access)
    .omit_absent()
    .nullable("exposed_ports", &UpdateSandboxRequest::exposed_ports)
    .omit_absent()
    .tristate("network", &UpdateSandboxRequest::network) COV_JSON_END

// ---- Creation, claim and copy ----------------------------------------------

struct CreateSandboxRequest {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> name;
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_RECORD(CreateSandboxRequest)
    .positional()
    .nullable("image", &CreateSandboxRequest::image)
    .omit_absent()
    .defaulted("resources", &CreateSandboxRequest::resources)
    .omit_if(+[](const CreateSandboxRequest& r) { return r.resources.empty(); })
    .nullable("timeout_secs", &CreateSandboxRequest::timeout_secs)
    .omit_absent()
    .nullable("entrypoint", &CreateSandboxRequest::entrypoint)
    .omit_absent()
    .nullable("network", &CreateSandboxRequest::network)
    .omit_absent()
    .nullable("snapshot_id", &CreateSandboxRequest::snapshot_id)
    .omit_absent()
    .nullable("name", &CreateSandboxRequest::name)
    .omit_absent()
    .defaulted("file_systems", &CreateSandboxRequest::file_systems)
    .omit_empty() COV_JSON_END

struct CreateSandboxResponse {
  std::string sandbox_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> routing_hint;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::optional<std::string> name;
  std::optional<std::string> termination_reason;
  std::optional<json::Value> error_details;
};
COV_JSON_RECORD(CreateSandboxResponse)
    .positional()
    .required("sandbox_id", &CreateSandboxResponse::sandbox_id)
    .required("status", &CreateSandboxResponse::status)
    .omit_absent_optionals()
    .optional("reason", &CreateSandboxResponse::reason)
    .optional("routing_hint", &CreateSandboxResponse::routing_hint)
    .optional("ingress_endpoint", &CreateSandboxResponse::ingress_endpoint)
    .optional("sandbox_url", &CreateSandboxResponse::sandbox_url)
    .optional("name", &CreateSandboxResponse::name)
    .optional("termination_reason", &CreateSandboxResponse::termination_reason)
    .optional("error_details", &CreateSandboxResponse::error_details) COV_JSON_END

// Written as the claim body: {"file_systems":[…]}, or {} for no mounts.
struct ClaimSandboxRequest {
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_RECORD(ClaimSandboxRequest)
    .positional()
    .defaulted("file_systems", &ClaimSandboxRequest::file_systems)
    .omit_empty() COV_JSON_END

struct ClaimSandboxResponse {
  CreateSandboxResponse sandbox;
  std::optional<bool> claim_configuration_applied;
};
COV_JSON_RECORD(ClaimSandboxResponse)
    .flatten(&ClaimSandboxResponse::sandbox)
    .optional("claim_configuration_applied",
              &ClaimSandboxResponse::claim_configuration_applied) COV_JSON_END

struct CopySandboxResponse {
  std::string source_sandbox_id;
  std::vector<CreateSandboxResponse> sandboxes;
};
COV_JSON_RECORD(CopySandboxResponse)
    .positional()
    .required("source_sandbox_id", &CopySandboxResponse::source_sandbox_id)
    .required("sandboxes", &CopySandboxResponse::sandboxes) COV_JSON_END

// ---- Pools -----------------------------------------------------------------

struct PoolContainerInfo {
  std::string id;
  std::string state;
  std::optional<std::string> sandbox_id;
  std::string executor_id;
};
COV_JSON_RECORD(PoolContainerInfo)
    .positional()
    .required("id", &PoolContainerInfo::id)
    .required("state", &PoolContainerInfo::state)
    .nullable("sandbox_id", &PoolContainerInfo::sandbox_id)
    .required("executor_id", &PoolContainerInfo::executor_id) COV_JSON_END

struct SandboxPoolInfo {
  std::string pool_id;
  std::string namespace_;
  std::string image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<NetworkConfig> network_policy;
  std::optional<std::vector<PoolContainerInfo>> containers;
  std::optional<json::Value> created_at;
  std::optional<json::Value> updated_at;
};
COV_JSON_RECORD(SandboxPoolInfo)
    .positional()
    .required("pool_id", &SandboxPoolInfo::pool_id)
    .required("namespace", &SandboxPoolInfo::namespace_)
    .required("image", &SandboxPoolInfo::image)
    .required("resources", &SandboxPoolInfo::resources)
    .defaulted("timeout_secs", &SandboxPoolInfo::timeout_secs)
    .optional("entrypoint", &SandboxPoolInfo::entrypoint)
    .optional("max_containers", &SandboxPoolInfo::max_containers)
    .optional("warm_containers", &SandboxPoolInfo::warm_containers)
    .optional("network_policy", &SandboxPoolInfo::network_policy)
    .optional("containers", &SandboxPoolInfo::containers)
    .optional("created_at", &SandboxPoolInfo::created_at)
    .optional("updated_at", &SandboxPoolInfo::updated_at) COV_JSON_END

struct CreateSandboxPoolResponse {
  std::string pool_id;
  std::string namespace_;
};
COV_JSON_RECORD(CreateSandboxPoolResponse)
    .positional()
    .required("pool_id", &CreateSandboxPoolResponse::pool_id)
    .required("namespace", &CreateSandboxPoolResponse::namespace_) COV_JSON_END

struct ListSandboxPoolsResponse {
  std::vector<SandboxPoolInfo> pools;
};
COV_JSON_RECORD(ListSandboxPoolsResponse)
    .positional()
    .required("pools", &ListSandboxPoolsResponse::pools) COV_JSON_END

// The pool body of create_pool. A null network reads as absent.
struct PoolWire {
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<NetworkConfig> network;
};
COV_JSON_RECORD(PoolWire)
    .name("Wire")
    .positional()
    .nullable("image", &PoolWire::image)
    .omit_absent()
    .required("resources", &PoolWire::resources)
    .defaulted("timeout_secs", &PoolWire::timeout_secs)
    .nullable("entrypoint", &PoolWire::entrypoint)
    .omit_absent()
    .nullable("max_containers", &PoolWire::max_containers)
    .omit_absent()
    .nullable("warm_containers", &PoolWire::warm_containers)
    .omit_absent()
    .nullable("network", &PoolWire::network)
    .omit_absent() COV_JSON_END

// The pool body of update_pool: network keeps absent (carried over from the
// pool), null (cleared) and a policy apart.
struct PoolUpdateWire {
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<std::optional<NetworkConfig>> network;
};
COV_JSON_RECORD(PoolUpdateWire)
    .name("Wire")
    .positional()
    .nullable("image", &PoolUpdateWire::image)
    .omit_absent()
    .required("resources", &PoolUpdateWire::resources)
    .defaulted("timeout_secs", &PoolUpdateWire::timeout_secs)
    .nullable("entrypoint", &PoolUpdateWire::entrypoint)
    .omit_absent()
    .nullable("max_containers", &PoolUpdateWire::max_containers)
    .omit_absent()
    .nullable("warm_containers", &PoolUpdateWire::warm_containers)
    .omit_absent()
    .tristate("network", &PoolUpdateWire::network) COV_JSON_END

// ---- Snapshots -------------------------------------------------------------

enum class SnapshotType { kMemory, kFilesystem };
COV_JSON_ENUM(SnapshotType)
    .object_form()
    .value(SnapshotType::kMemory, "memory")
    .value(SnapshotType::kFilesystem, "filesystem") COV_JSON_END

struct SnapshotInfo {
  std::string snapshot_id;
  std::string namespace_;
  std::string sandbox_id;
  std::optional<std::string> base_image;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_format_version;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::uint64_t> rootfs_disk_bytes;
  std::optional<SnapshotType> snapshot_type;
  std::optional<json::Value> created_at;
};
COV_JSON_RECORD(SnapshotInfo)
    .positional()
    .required("snapshot_id", &SnapshotInfo::snapshot_id)
    .alias("id")
    .required("namespace", &SnapshotInfo::namespace_)
    .required("sandbox_id", &SnapshotInfo::sandbox_id)
    .nullable("base_image", &SnapshotInfo::base_image)
    .required("status", &SnapshotInfo::status)
    .optional("error", &SnapshotInfo::error)
    .optional("snapshot_uri", &SnapshotInfo::snapshot_uri)
    .optional("snapshot_format_version", &SnapshotInfo::snapshot_format_version)
    .optional("size_bytes", &SnapshotInfo::size_bytes)
    .optional("rootfs_disk_bytes", &SnapshotInfo::rootfs_disk_bytes)
    .optional("snapshot_type", &SnapshotInfo::snapshot_type)
    .optional("created_at", &SnapshotInfo::created_at) COV_JSON_END

struct CreateSnapshotResponse {
  std::string snapshot_id;
  std::string status;
};
COV_JSON_RECORD(CreateSnapshotResponse)
    .positional()
    .required("snapshot_id", &CreateSnapshotResponse::snapshot_id)
    .required("status", &CreateSnapshotResponse::status) COV_JSON_END

struct ListSnapshotsResponse {
  std::vector<SnapshotInfo> snapshots;
};
COV_JSON_RECORD(ListSnapshotsResponse)
    .positional()
    .required("snapshots", &ListSnapshotsResponse::snapshots) COV_JSON_END

struct CreateSnapshotBody {
  SnapshotType snapshot_type = SnapshotType::kMemory;
};
COV_JSON_RECORD(CreateSnapshotBody)
    .required("snapshot_type", &CreateSnapshotBody::snapshot_type) COV_JSON_END

// ---- Logs ------------------------------------------------------------------

// The query carries a level as its position plus one.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal };
COV_JSON_ENUM(LogLevel)
    .object_form()
    .value(LogLevel::kTrace, "trace")
    .value(LogLevel::kDebug, "debug")
    .value(LogLevel::kInfo, "info")
    .value(LogLevel::kWarn, "warn")
    .value(LogLevel::kError, "error")
    .value(LogLevel::kFatal, "fatal") COV_JSON_END

struct GetSandboxLogsRequest {
  std::string sandbox_id;
  std::vector<LogLevel> levels;
  std::vector<std::string> process_ids;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;
  std::optional<std::string> next_token;
};
COV_JSON_RECORD(GetSandboxLogsRequest)
    .positional()
    .required("sandbox_id", &GetSandboxLogsRequest::sandbox_id)
    .required("levels", &GetSandboxLogsRequest::levels)
    .required("process_ids", &GetSandboxLogsRequest::process_ids)
    .optional("head", &GetSandboxLogsRequest::head)
    .optional("tail", &GetSandboxLogsRequest::tail)
    .optional("body", &GetSandboxLogsRequest::body)
    .optional("next_token", &GetSandboxLogsRequest::next_token) COV_JSON_END

struct SandboxLogSignal {
  std::uint64_t timestamp = 0;
  Uuid uuid;
  std::string namespace_;
  std::string application;
  std::optional<std::string> sandbox_id;
  std::vector<std::pair<std::string, std::string>> resource_attributes;
  std::string body;
  std::string log_attributes;
  std::vector<std::string> allocations;
  std::vector<std::string> function_runs;
  std::optional<std::int8_t> level;
  std::optional<std::int8_t> retention;
};
COV_JSON_RECORD(SandboxLogSignal)
    .positional()
    .required("timestamp", &SandboxLogSignal::timestamp)
    .required("uuid", &SandboxLogSignal::uuid)
    .required("namespace", &SandboxLogSignal::namespace_)
    .required("application", &SandboxLogSignal::application)
    .nullable("sandboxId", &SandboxLogSignal::sandbox_id)
    .defaulted("resourceAttributes", &SandboxLogSignal::resource_attributes)
    .required("body", &SandboxLogSignal::body)
    .required("logAttributes", &SandboxLogSignal::log_attributes)
    .defaulted("allocations", &SandboxLogSignal::allocations)
    .defaulted("functionRuns", &SandboxLogSignal::function_runs)
    .optional("level", &SandboxLogSignal::level)
    .optional("retention", &SandboxLogSignal::retention) COV_JSON_END

struct SandboxLogsResponse {
  std::vector<SandboxLogSignal> logs;
  std::optional<std::string> next_token;
};
COV_JSON_RECORD(SandboxLogsResponse)
    .positional()
    .required("logs", &SandboxLogsResponse::logs)
    .optional("nextToken", &SandboxLogsResponse::next_token)
    .omit_absent() COV_JSON_END

struct SandboxProcessLogFilter {
  std::string process_id;
  std::string process_pid;
  std::string process_command;
  std::string process_managed_id;
  std::string process_managed_name;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::uint64_t log_count = 0;
};
COV_JSON_RECORD(SandboxProcessLogFilter)
    .positional()
    .required("processId", &SandboxProcessLogFilter::process_id)
    .required("processPid", &SandboxProcessLogFilter::process_pid)
    .required("processCommand", &SandboxProcessLogFilter::process_command)
    .required("processManagedId", &SandboxProcessLogFilter::process_managed_id)
    .required("processManagedName", &SandboxProcessLogFilter::process_managed_name)
    .required("firstSeen", &SandboxProcessLogFilter::first_seen)
    .required("lastSeen", &SandboxProcessLogFilter::last_seen)
    .required("logCount", &SandboxProcessLogFilter::log_count) COV_JSON_END

struct SandboxProcessLogFiltersResponse {
  std::vector<SandboxProcessLogFilter> processes;
};
COV_JSON_RECORD(SandboxProcessLogFiltersResponse)
    .positional()
    .required("processes", &SandboxProcessLogFiltersResponse::processes) COV_JSON_END

// ---- Templates -------------------------------------------------------------

// Only read; every key optional.
struct SandboxTemplate {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<bool> public_;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_sandbox_id;
  std::optional<std::uint64_t> snapshot_size_bytes;
  std::optional<std::string> snapshot_format_version;
  std::optional<std::string> rootfs_node_kind;
  std::optional<std::uint64_t> rootfs_disk_bytes;
};
COV_JSON_RECORD(SandboxTemplate)
    .positional()
    .optional("id", &SandboxTemplate::id)
    .optional("name", &SandboxTemplate::name)
    .optional("public", &SandboxTemplate::public_)
    .optional("snapshotId", &SandboxTemplate::snapshot_id)
    .optional("snapshotUri", &SandboxTemplate::snapshot_uri)
    .optional("snapshotSandboxId", &SandboxTemplate::snapshot_sandbox_id)
    .optional("snapshotSizeBytes", &SandboxTemplate::snapshot_size_bytes)
    .optional("snapshotFormatVersion", &SandboxTemplate::snapshot_format_version)
    .optional("rootfsNodeKind", &SandboxTemplate::rootfs_node_kind)
    .optional("rootfsDiskBytes", &SandboxTemplate::rootfs_disk_bytes) COV_JSON_END

}  // namespace cov::sdk::sandboxes
