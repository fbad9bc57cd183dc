#include "sdk/sandboxes/records.h"

namespace cov::sdk::sandboxes {

// The wire tables of records.h.
COV_JSON_RECORD(ContainerResourcesInfo)
    .positional()
    .required("cpus", &ContainerResourcesInfo::cpus)
    .required("memory_mb", &ContainerResourcesInfo::memory_mb)
    .defaulted("ephemeral_disk_mb", &ContainerResourcesInfo::ephemeral_disk_mb) COV_JSON_END

COV_JSON_RECORD(GPUResources)
    .positional()
    .required("count", &GPUResources::count)
    .required("model", &GPUResources::model) COV_JSON_END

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

COV_JSON_RECORD(NetworkConfig)
    .positional()
    .defaulted("allow_internet_access", &NetworkConfig::allow_internet_access, true)
    .defaulted("allow_out", &NetworkConfig::allow_out)
    .defaulted("deny_out", &NetworkConfig::deny_out) COV_JSON_END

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

COV_JSON_RECORD(ListSandboxesResponse)
    .required("sandboxes", &ListSandboxesResponse::sandboxes) COV_JSON_END

COV_JSON_RECORD(ArchivedSandboxInfo)
    .flatten(&ArchivedSandboxInfo::sandbox)
    .required("archived_at", &ArchivedSandboxInfo::archived_at) COV_JSON_END

COV_JSON_RECORD(ListArchivedSandboxesResponse)
    .required("sandboxes", &ListArchivedSandboxesResponse::sandboxes)
    .optional("prev_cursor", &ListArchivedSandboxesResponse::prev_cursor)
    .optional("next_cursor", &ListArchivedSandboxesResponse::next_cursor) COV_JSON_END

COV_JSON_RECORD(UpdateSandboxRequest)
    .positional()
    .nullable("name", &UpdateSandboxRequest::name)
    .omit_absent()
    .nullable("allow_unauthenticated_access", &UpdateSandboxRequest::allow_unauthenticated_access)
    .omit_absent()
    .nullable("exposed_ports", &UpdateSandboxRequest::exposed_ports)
    .omit_absent()
    .tristate("network", &UpdateSandboxRequest::network) COV_JSON_END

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

COV_JSON_RECORD(ClaimSandboxRequest)
    .positional()
    .defaulted("file_systems", &ClaimSandboxRequest::file_systems)
    .omit_empty() COV_JSON_END

COV_JSON_RECORD(ClaimSandboxResponse)
    .flatten(&ClaimSandboxResponse::sandbox)
    .optional("claim_configuration_applied",
              &ClaimSandboxResponse::claim_configuration_applied) COV_JSON_END

COV_JSON_RECORD(CopySandboxResponse)
    .positional()
    .required("source_sandbox_id", &CopySandboxResponse::source_sandbox_id)
    .required("sandboxes", &CopySandboxResponse::sandboxes) COV_JSON_END

COV_JSON_RECORD(PoolContainerInfo)
    .positional()
    .required("id", &PoolContainerInfo::id)
    .required("state", &PoolContainerInfo::state)
    .nullable("sandbox_id", &PoolContainerInfo::sandbox_id)
    .required("executor_id", &PoolContainerInfo::executor_id) COV_JSON_END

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

COV_JSON_RECORD(CreateSandboxPoolResponse)
    .positional()
    .required("pool_id", &CreateSandboxPoolResponse::pool_id)
    .required("namespace", &CreateSandboxPoolResponse::namespace_) COV_JSON_END

COV_JSON_RECORD(ListSandboxPoolsResponse)
    .positional()
    .required("pools", &ListSandboxPoolsResponse::pools) COV_JSON_END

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

COV_JSON_RECORD(CreateSnapshotResponse)
    .positional()
    .required("snapshot_id", &CreateSnapshotResponse::snapshot_id)
    .required("status", &CreateSnapshotResponse::status) COV_JSON_END

COV_JSON_RECORD(ListSnapshotsResponse)
    .positional()
    .required("snapshots", &ListSnapshotsResponse::snapshots) COV_JSON_END

COV_JSON_RECORD(CreateSnapshotBody)
    .required("snapshot_type", &CreateSnapshotBody::snapshot_type) COV_JSON_END

COV_JSON_RECORD(GetSandboxLogsRequest)
    .positional()
    .required("sandbox_id", &GetSandboxLogsRequest::sandbox_id)
    .required("levels", &GetSandboxLogsRequest::levels)
    .required("process_ids", &GetSandboxLogsRequest::process_ids)
    .optional("head", &GetSandboxLogsRequest::head)
    .optional("tail", &GetSandboxLogsRequest::tail)
    .optional("body", &GetSandboxLogsRequest::body)
    .optional("next_token", &GetSandboxLogsRequest::next_token) COV_JSON_END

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

COV_JSON_RECORD(SandboxLogsResponse)
    .positional()
    .required("logs", &SandboxLogsResponse::logs)
    .optional("nextToken", &SandboxLogsResponse::next_token)
    .omit_absent() COV_JSON_END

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

COV_JSON_RECORD(SandboxProcessLogFiltersResponse)
    .positional()
    .required("processes", &SandboxProcessLogFiltersResponse::processes) COV_JSON_END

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
