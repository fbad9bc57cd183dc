// Wire records of the sandbox API: each is declared once as a table, in
// records.cc; the reader, the writer and the listing form come from that
// table and are compiled there.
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
  // An integer is accepted for cpus and written back with a fraction, so 2 becomes 2.0. memory_mb
  // takes integers only: 4.096e3 is refused although its value is whole.
  double cpus = 0;
  std::int64_t memory_mb = 0;
  // May be missing on reading and is then 0; the key is written in either case.
  std::int64_t ephemeral_disk_mb = 0;
};
COV_JSON_DECLARE_RECORD(ContainerResourcesInfo);

// Both keys are required. count must fit 32 bits, so 4294967296 is refused, while 0 is kept as it
// stands.
struct GPUResources {
  std::uint32_t count = 0;
  std::string model;
};
COV_JSON_DECLARE_RECORD(GPUResources);

// -1.0 and -1 mark cpus and memory_mb as not asked for; they are never sent.
struct CreateSandboxResources {
  // The same two marks stand in three places: these initialisers, the defaults in the table and
  // empty(). Changed in one place alone, a missing key would read as a set value or an unset value
  // would be written out.
  double cpus = -1.0;
  std::int64_t memory_mb = -1;
  std::optional<std::uint64_t> disk_mb;
  // A list that is set but has no entries still counts as asked for, because empty() tests only
  // whether the optional holds a value.
  std::optional<std::vector<GPUResources>> gpus;

  // Decides whether CreateSandboxRequest leaves out its whole resources key:
  // {"resources":{"memory_mb":-1}} reads to the marks and so writes back as {}. The exact
  // comparison of a double works because -1.0 is stored as is and never computed. A field added to
  // this struct must be tested here too, or a request that sets only that field would lose it.
  bool empty() const { return cpus == -1.0 && memory_mb == -1 && !disk_mb && !gpus; }
};
COV_JSON_DECLARE_RECORD(CreateSandboxResources);

struct NetworkConfig {
  // The table repeats this true as its default, so a record without the key allows access; the two
  // must change together.
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
};
COV_JSON_DECLARE_RECORD(NetworkConfig);

// Field order matters twice: the table is positional, and mounts are also built by brace
// initialisation in the order given here.
struct FileSystemMount {
  std::string file_system_id;
  std::string mount_path;
  bool read_only = false;
  bool prefetch = false;
  // check_file_system_mounts refuses a mount that sets this while read_only is false.
  std::optional<std::string> snapshot_id;
  // The table puts no rule on the text. check_file_system_mounts holds it to 1 to 256 bytes of
  // printable ASCII in the form NAME, UID, NAME:GROUP or UID:GID, with numeric ids within 32 bits.
  std::optional<std::string> owner;
};
COV_JSON_DECLARE_RECORD(FileSystemMount);

// ---- The sandbox record --------------------------------------------------

struct SandboxInfo {
  // Read from either sandbox_id or id, and written as sandbox_id. An object that has both keys is
  // refused as a duplicate, in whichever order they come.
  std::string sandbox_id;
  // The underscore is there because namespace is a C++ keyword; the wire key is plain "namespace".
  std::string namespace_;
  std::string status;
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  // Negative numbers are kept, so -5 comes back as -5, but 60.0 is refused because the field is an
  // integer.
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> pool_id;
  std::optional<std::string> outcome;
  std::optional<std::string> termination_reason;
  // Holds whatever JSON the key carries. Object keys come out sorted, so {"b":1,"a":2} is written
  // as {"a":2,"b":1}.
  std::optional<json::Value> error_details;
  std::optional<json::Value> created_at;
  std::optional<json::Value> terminated_at;
  std::optional<std::string> name;
  std::optional<std::string> routing_hint;
  // Defaulted, not optional: a missing key reads as false, but an explicit null is an error.
  // file_systems below behaves the same way with an empty list.
  bool allow_unauthenticated_access = false;
  // Absent and empty stay apart: no list is written as null, an empty one as []. Each port must
  // fit 16 bits, so 70000 and -1 are refused.
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_DECLARE_RECORD(SandboxInfo);

struct ListSandboxesResponse {
  std::vector<SandboxInfo> sandboxes;
};
COV_JSON_DECLARE_RECORD(ListSandboxesResponse);

// The sandbox record's keys sit flat beside archived_at; read from objects
// only.
struct ArchivedSandboxInfo {
  // Flattening keeps the checks of the sandbox table: a repeated status key is still a duplicate,
  // and id still works in place of sandbox_id.
  SandboxInfo sandbox;
  std::uint64_t archived_at = 0;
};
COV_JSON_DECLARE_RECORD(ArchivedSandboxInfo);

struct ListArchivedSandboxesResponse {
  std::vector<ArchivedSandboxInfo> sandboxes;
  std::optional<std::string> prev_cursor;
  std::optional<std::string> next_cursor;
};
COV_JSON_DECLARE_RECORD(ListArchivedSandboxesResponse);

enum class ListDirection { kForward, kBackward };

// ---- Update ----------------------------------------------------------------

struct UpdateSandboxRequest {
  // For this field and the next two, null reads the same as a missing key and nothing is written,
  // so an update cannot send a null for them.
  std::optional<std::string> name;
  std::optional<bool> allow_unauthenticated_access;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  // absent / null (clears the policy) / a policy
  std::optional<std::optional<NetworkConfig>> network;
};
COV_JSON_DECLARE_RECORD(UpdateSandboxRequest);

// ---- Creation, claim and copy ----------------------------------------------

struct CreateSandboxRequest {
  std::optional<std::string> image;
  // Left out of the body as a whole when resources.empty() is true, so a request with no fields
  // set is written as {}.
  CreateSandboxResources resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> name;
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_DECLARE_RECORD(CreateSandboxRequest);

struct CreateSandboxResponse {
  // Has no id alias here, unlike SandboxInfo: {"id":"x","status":"s"} fails with a missing
  // sandbox_id.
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
COV_JSON_DECLARE_RECORD(CreateSandboxResponse);

// Written as the claim body: {"file_systems":[…]}, or {} for no mounts.
struct ClaimSandboxRequest {
  std::vector<FileSystemMount> file_systems;
};
COV_JSON_DECLARE_RECORD(ClaimSandboxRequest);

struct ClaimSandboxResponse {
  // Its keys sit flat beside claim_configuration_applied. For that reason the response reads from
  // objects only, although CreateSandboxResponse on its own also reads from an array.
  CreateSandboxResponse sandbox;
  std::optional<bool> claim_configuration_applied;
};
COV_JSON_DECLARE_RECORD(ClaimSandboxResponse);

struct CopySandboxResponse {
  std::string source_sandbox_id;
  std::vector<CreateSandboxResponse> sandboxes;
};
COV_JSON_DECLARE_RECORD(CopySandboxResponse);

// ---- Pools -----------------------------------------------------------------

struct PoolContainerInfo {
  std::string id;
  std::string state;
  std::optional<std::string> sandbox_id;
  std::string executor_id;
};
COV_JSON_DECLARE_RECORD(PoolContainerInfo);

struct SandboxPoolInfo {
  std::string pool_id;
  std::string namespace_;
  std::string image;
  ContainerResourcesInfo resources;
  // 0 when the key is missing, but an explicit null is refused; SandboxInfo has an optional here
  // instead.
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  // The pool record names this key network_policy, while the bodies PoolWire and PoolUpdateWire
  // name it network.
  std::optional<NetworkConfig> network_policy;
  std::optional<std::vector<PoolContainerInfo>> containers;
  std::optional<json::Value> created_at;
  std::optional<json::Value> updated_at;
};
COV_JSON_DECLARE_RECORD(SandboxPoolInfo);

struct CreateSandboxPoolResponse {
  std::string pool_id;
  std::string namespace_;
};
COV_JSON_DECLARE_RECORD(CreateSandboxPoolResponse);

struct ListSandboxPoolsResponse {
  std::vector<SandboxPoolInfo> pools;
};
COV_JSON_DECLARE_RECORD(ListSandboxPoolsResponse);

// The pool body of create_pool. A null network reads as absent.
struct PoolWire {
  // Null and a missing key both read as absent, and an absent image is left out on writing. In
  // errors this record and PoolUpdateWire both appear as "struct Wire", the name their tables set.
  std::optional<std::string> image;
  // Required and always written, unlike the resources of CreateSandboxRequest, which have marks
  // for values not asked for.
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<NetworkConfig> network;
};
COV_JSON_DECLARE_RECORD(PoolWire);

// The pool body of update_pool: network keeps absent (carried over from the
// pool), null (cleared) and a policy apart.
struct PoolUpdateWire {
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  // The outer optional tells whether the key is present, the inner one whether it holds a policy,
  // so {"network":null} survives a read and a write.
  std::optional<std::optional<NetworkConfig>> network;
};
COV_JSON_DECLARE_RECORD(PoolUpdateWire);

// ---- Snapshots -------------------------------------------------------------

enum class SnapshotType { kMemory, kFilesystem };
// Any other name is refused, and the error lists the names in the order given here. An enumerator
// added above needs its own value() line.
COV_JSON_ENUM(SnapshotType)
    .object_form()
    .value(SnapshotType::kMemory, "memory")
    .value(SnapshotType::kFilesystem, "filesystem") COV_JSON_END

struct SnapshotInfo {
  // Also read from id; a record with both keys is refused as a duplicate.
  std::string snapshot_id;
  std::string namespace_;
  std::string sandbox_id;
  std::optional<std::string> base_image;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_format_version;
  // Signed, whereas rootfs_disk_bytes below is unsigned and refuses -1.
  std::optional<std::int64_t> size_bytes;
  std::optional<std::uint64_t> rootfs_disk_bytes;
  std::optional<SnapshotType> snapshot_type;
  std::optional<json::Value> created_at;
};
COV_JSON_DECLARE_RECORD(SnapshotInfo);

struct CreateSnapshotResponse {
  std::string snapshot_id;
  std::string status;
};
COV_JSON_DECLARE_RECORD(CreateSnapshotResponse);

struct ListSnapshotsResponse {
  std::vector<SnapshotInfo> snapshots;
};
COV_JSON_DECLARE_RECORD(ListSnapshotsResponse);

struct CreateSnapshotBody {
  // kMemory applies only to a body built in C++; on reading, the key is required.
  SnapshotType snapshot_type = SnapshotType::kMemory;
};
COV_JSON_DECLARE_RECORD(CreateSnapshotBody);

// ---- Logs ------------------------------------------------------------------

// The query carries a level as its position plus one.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal };
// By that rule kTrace goes out as 1, kInfo as 3 and kFatal as 6, so inserting or reordering
// enumerators changes what a query asks for. The names are matched with case: "Info" is refused.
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
COV_JSON_DECLARE_RECORD(GetSandboxLogsRequest);

struct SandboxLogSignal {
  std::uint64_t timestamp = 0;
  Uuid uuid;
  std::string namespace_;
  std::string application;
  std::optional<std::string> sandbox_id;
  // Each pair is a two-element array on the wire, such as ["k","v"]; a third element is an error.
  std::vector<std::pair<std::string, std::string>> resource_attributes;
  std::string body;
  // Text on the wire, not a JSON object, so the reader does not look inside it.
  std::string log_attributes;
  std::vector<std::string> allocations;
  std::vector<std::string> function_runs;
  // A plain number from -128 to 127, not one of the LogLevel names.
  std::optional<std::int8_t> level;
  std::optional<std::int8_t> retention;
};
COV_JSON_DECLARE_RECORD(SandboxLogSignal);

struct SandboxLogsResponse {
  std::vector<SandboxLogSignal> logs;
  // Read from nextToken. A null reads as absent, and the key is then left out on writing.
  std::optional<std::string> next_token;
};
COV_JSON_DECLARE_RECORD(SandboxLogsResponse);

struct SandboxProcessLogFilter {
  std::string process_id;
  // A string even though it names a number: 42 without quotes is refused.
  std::string process_pid;
  std::string process_command;
  std::string process_managed_id;
  std::string process_managed_name;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::uint64_t log_count = 0;
};
COV_JSON_DECLARE_RECORD(SandboxProcessLogFilter);

struct SandboxProcessLogFiltersResponse {
  std::vector<SandboxProcessLogFilter> processes;
};
COV_JSON_DECLARE_RECORD(SandboxProcessLogFiltersResponse);

// ---- Templates -------------------------------------------------------------

// Only read; every key optional.
struct SandboxTemplate {
  std::optional<std::string> id;
  std::optional<std::string> name;
  // The wire key is "public", a C++ keyword. It takes a JSON boolean only, so the string "true" is
  // refused.
  std::optional<bool> public_;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_sandbox_id;
  std::optional<std::uint64_t> snapshot_size_bytes;
  std::optional<std::string> snapshot_format_version;
  std::optional<std::string> rootfs_node_kind;
  std::optional<std::uint64_t> rootfs_disk_bytes;
};
COV_JSON_DECLARE_RECORD(SandboxTemplate);

}  // namespace cov::sdk::sandboxes
