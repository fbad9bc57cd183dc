// src/sdk/sandboxes owns the control plane of the platform's sandbox API:
// the SandboxApiClient every operation runs on, the path rule (namespaced or
// not, ids as single path segments), the operations on sandboxes, pools,
// snapshots, archived sandboxes, logs and mounts, the template lookup by
// name, and their wire records (records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/request.h"
#include "sdk/client/sdk_error.h"
#include "sdk/sandboxes/records.h"

namespace cov::sdk::sandboxes {

struct SandboxApiClient {
  SdkClient sandbox_client;  // the sandbox API endpoint; every operation but the logs
  SdkClient api_client;      // the API URL as configured; the two log operations
  std::string namespace_;
  bool namespaced = false;
};

// The sandbox API endpoint used when the API URL is neither local nor on an
// "api." host.
extern const std::string_view kDefaultSandboxApiUrl;

// True when `api_url` parses and its host is exactly "localhost" or
// "127.0.0.1" (as the WHATWG parser gives it, so 127.1 counts).
bool is_local_api_url(std::string_view api_url);
// A local API URL as given; an "api." host becomes "sandbox." (one trailing
// "/" dropped); anything else the default endpoint.
std::string sandbox_api_url(std::string_view api_url);

// `value` as one path segment (letters, digits and "-._~" kept); "", "." and
// ".." are refused with ClientError naming `what` ("sandbox id").
Result<std::string> path_segment(std::string_view what, std::string_view value);
// "/v1/namespaces/{ns}/{resource}" when namespaced, "/{resource}" otherwise.
Result<std::string> request_path(const SandboxApiClient& c, std::string_view resource);

// The mount rules: snapshot-pinned mounts must be read-only (whole list
// first), then the owner syntax.
Result<void> check_file_system_mounts(const std::vector<FileSystemMount>& mounts);
Result<void> validate_mount_owner(const std::vector<FileSystemMount>& mounts);

template <class T>
using Reply = rt::Task<Result<Traced<T>>>;
// Operations without a reply record give the trace id alone.
using TraceReply = rt::Task<Result<std::string>>;

// Sandboxes.
Reply<CreateSandboxResponse> create_sandbox(const SandboxApiClient& c, CreateSandboxRequest req);
Reply<CreateSandboxResponse> claim_sandbox_unconfigured(const SandboxApiClient& c,
                                                        std::string pool_id);
// Deletes the claimed sandbox and fails when the server does not acknowledge
// the claim configuration.
Reply<CreateSandboxResponse> claim_sandbox(const SandboxApiClient& c, std::string pool_id,
                                           ClaimSandboxRequest req);
Reply<CopySandboxResponse> copy_sandbox(const SandboxApiClient& c, std::string sandbox_id,
                                        std::uint32_t times);
Reply<SandboxInfo> get_sandbox(const SandboxApiClient& c, std::string sandbox_id);
Reply<ListSandboxesResponse> list_sandboxes(const SandboxApiClient& c);
Reply<SandboxInfo> update_sandbox(const SandboxApiClient& c, std::string sandbox_id,
                                  UpdateSandboxRequest req);
TraceReply delete_sandbox(const SandboxApiClient& c, std::string sandbox_id);
TraceReply suspend_sandbox(const SandboxApiClient& c, std::string sandbox_id);
TraceReply resume_sandbox(const SandboxApiClient& c, std::string sandbox_id);

// Mounts.
Reply<SandboxInfo> attach_file_systems(const SandboxApiClient& c, std::string sandbox_id,
                                       FileSystemMount mount);
Reply<SandboxInfo> detach_file_systems(const SandboxApiClient& c, std::string sandbox_id,
                                       std::string mount_path);

// Snapshots.
Reply<CreateSnapshotResponse> create_snapshot(const SandboxApiClient& c, std::string sandbox_id,
                                              std::optional<SnapshotType> type);
Reply<SnapshotInfo> get_snapshot(const SandboxApiClient& c, std::string snapshot_id);
Reply<ListSnapshotsResponse> list_snapshots(const SandboxApiClient& c);
TraceReply delete_snapshot(const SandboxApiClient& c, std::string snapshot_id);

// Pools.
Reply<CreateSandboxPoolResponse> create_pool(const SandboxApiClient& c, PoolWire body);
Reply<SandboxPoolInfo> get_pool(const SandboxApiClient& c, std::string pool_id);
Reply<ListSandboxPoolsResponse> list_pools(const SandboxApiClient& c);
// Without a network in the body, the pool's current policy is read first and
// carried over; the trace id is the PUT's.
Reply<SandboxPoolInfo> update_pool(const SandboxApiClient& c, std::string pool_id,
                                   PoolUpdateWire body);
TraceReply delete_pool(const SandboxApiClient& c, std::string pool_id);

// Archived sandboxes.
Reply<ArchivedSandboxInfo> get_archived_sandbox(const SandboxApiClient& c, std::string sandbox_id);
Reply<ListArchivedSandboxesResponse> list_archived_sandboxes(const SandboxApiClient& c,
                                                             std::optional<std::string> cursor,
                                                             std::optional<ListDirection> direction,
                                                             std::optional<std::uint64_t> limit);

// Logs: sent through api_client, always under the namespace.
Reply<SandboxLogsResponse> get_sandbox_logs(const SandboxApiClient& c, GetSandboxLogsRequest req);
Reply<SandboxProcessLogFiltersResponse> list_sandbox_log_processes(const SandboxApiClient& c,
                                                                   std::string sandbox_id);

// Template lookup on a plain platform client.
struct TemplateScope {
  std::string organization_id;
  std::string project_id;
};
// nullopt: the platform has no template under that name (404).
rt::Task<Result<std::optional<SandboxTemplate>>> get_sandbox_template_by_name(
    const SdkClient& client, std::optional<TemplateScope> scope, std::string name);

// What image builds place in their build request for a registered template.
struct TemplateReference {
  std::optional<std::string> snapshot_format_version;
  json::Value reference;  // {name, public, reference, snapshotId, templateId}
};
// The failure of resolve_template_reference: a failed lookup, or a template
// record that lacks what a reference needs (`message`).
struct TemplateLookupError {
  std::optional<SdkError> sdk;
  std::string message;
  std::string text() const { return sdk ? sdk->text() : message; }
};
rt::Task<cov::expected<std::optional<TemplateReference>, TemplateLookupError>>
resolve_template_reference(const SdkClient& client, std::optional<TemplateScope> scope,
                           std::string name);

}  // namespace cov::sdk::sandboxes
