// NativeSandboxClient: the JavaScript class over the sandbox API. Each row
// converts its arguments, runs one operation of src/sdk/sandboxes (under the
// binding retry unless it obtains sandboxes) and hands back its record as
// JSON text, a listing with sorted keys, or the bare trace id.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/frame.h"
#include "node/proxy_bridge.h"
#include "sdk/client/binding.h"
#include "sdk/client/results.h"
#include "sdk/proxy/endpoint.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::node {
namespace {

namespace sb = sdk::sandboxes;

struct SandboxClient {
  sb::SandboxApiClient api;
  std::string api_url;
};

}  // namespace

template <>
struct ClassTraits<SandboxClient> {
  static constexpr const char* name = "NativeSandboxClient";
  static constexpr napi_type_tag tag{0x3f5a1c7e9b2d4e60ULL, 0x8c4b2a1f0e9d7c53ULL};
};

namespace {

template <class T>
using JsResult = cov::expected<T, sdk::JsError>;
using AsyncJson = rt::Task<JsResult<sdk::JsonResult>>;
using AsyncTrace = rt::Task<JsResult<std::string>>;

sdk::JsError usage(std::string_view message) {
  return sdk::make_js_error("sdk_usage", std::nullopt, message);
}

// A JSON-text argument read straight into its record, once, before any
// request.
template <class T>
JsResult<T> read_payload(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return cov::unexpected(usage("invalid JSON payload: " + r.error().text()));
  return std::move(*r);
}

// Counts from JavaScript must be whole numbers in the u32 range: Node-API's
// own conversion would wrap -1 to 4294967295 and cut 2.5 to 2.
JsResult<std::uint32_t> whole_u32(std::string_view what, double v) {
  if (!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) {
    return cov::unexpected(usage(std::string(what) + " must be an integer from 0 to 4294967295"));
  }
  return static_cast<std::uint32_t>(v);
}

// The record as JSON text in declared key order.
template <class T>
JsResult<sdk::JsonResult> record_text(sdk::Result<sdk::JsonReply<T>> r) {
  if (!r) return cov::unexpected(sdk::to_js_error(r.error()));
  return sdk::JsonResult{std::move(r->trace_id), json::write(r->value)};
}

// Listings go through the generic value: every object's keys sorted.
template <class T>
JsResult<sdk::JsonResult> listing_text(sdk::Result<sdk::JsonReply<T>> r) {
  if (!r) return cov::unexpected(sdk::to_js_error(r.error()));
  return sdk::JsonResult{std::move(r->trace_id), json::write(json::to_value(r->value))};
}

JsResult<std::string> trace_text(sdk::Result<std::string> r) {
  if (!r) return cov::unexpected(sdk::to_js_error(r.error()));
  return std::move(*r);
}

// ---- Construction ----------------------------------------------------------

cov::expected<std::unique_ptr<SandboxClient>, sdk::JsError> make_client(
    std::string api_url, std::optional<std::string> api_key,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> namespace_, std::optional<std::string> user_agent,
    std::optional<double> request_timeout_sec) {
  auto configure = [&](sdk::ClientConfig c) {
    if (api_key) c = sdk::with_bearer_token(std::move(c), *api_key);
    if (organization_id && project_id) {
      c = sdk::with_scope(std::move(c), *organization_id, *project_id);
    }
    if (user_agent) c = sdk::with_user_agent(std::move(c), *user_agent);
    return c;
  };
  sdk::ClientConfig sandbox_config = configure(sdk::ClientConfig(sb::sandbox_api_url(api_url)));
  sdk::ClientConfig api_config = configure(sdk::ClientConfig(api_url));
  if (request_timeout_sec) {
    auto timeout = sdk::parse_request_timeout(*request_timeout_sec);
    if (!timeout) return cov::unexpected(std::move(timeout.error()));
    sandbox_config.request_timeout = *timeout;
    api_config.request_timeout = *timeout;
  }
  auto sandbox_client = sdk::build_sdk_client(std::move(sandbox_config));
  if (!sandbox_client) return cov::unexpected(sdk::to_js_error(sandbox_client.error()));
  auto api_client = sdk::build_sdk_client(std::move(api_config));
  if (!api_client) return cov::unexpected(sdk::to_js_error(api_client.error()));
  bool local = sb::is_local_api_url(api_url);
  return std::make_unique<SandboxClient>(
      SandboxClient{sb::SandboxApiClient{std::move(*sandbox_client), std::move(*api_client),
                                         namespace_.value_or("default"), local},
                    std::move(api_url)});
}

// ---- Synchronous members -----------------------------------------------------

Result<napi_value> connect_proxy_member(napi_env env, const SandboxClient& self,
                                        std::string proxy_url, std::string sandbox_id,
                                        std::optional<std::string> routing_hint,
                                        std::optional<double> request_timeout_sec) {
  return connect_proxy(env, self.api.sandbox_client, std::move(proxy_url), std::move(sandbox_id),
                       std::move(routing_hint), request_timeout_sec);
}

JsResult<std::string> select_sandbox_proxy_url(const SandboxClient&, std::string,
                                               std::optional<std::string> sandbox_url,
                                               std::optional<std::string>,
                                               std::optional<std::string> override_url) {
  auto chosen = sdk::choose_sandbox_proxy_url(sandbox_url, override_url);
  if (!chosen) return cov::unexpected(sdk::to_js_error(chosen.error()));
  return std::move(*chosen);
}

// ---- Sandboxes ---------------------------------------------------------------

AsyncJson create_sandbox(const SandboxClient& self, std::string request_json) {
  sb::SandboxApiClient c = self.api;
  auto req = read_payload<sb::CreateSandboxRequest>(request_json);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return record_text(co_await sb::create_sandbox(c, std::move(*req)));
}

AsyncJson claim_sandbox(const SandboxClient& self, std::string pool_id,
                        std::optional<std::string> request_json) {
  sb::SandboxApiClient c = self.api;
  if (!request_json) co_return record_text(co_await sb::claim_sandbox_unconfigured(c, pool_id));
  auto req = read_payload<sb::ClaimSandboxRequest>(*request_json);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return record_text(co_await sb::claim_sandbox(c, pool_id, std::move(*req)));
}

AsyncJson copy_sandbox(const SandboxClient& self, std::string sandbox_id, double times) {
  sb::SandboxApiClient c = self.api;
  auto n = whole_u32("times", times);
  if (!n) co_return cov::unexpected(std::move(n.error()));
  co_return record_text(co_await sb::copy_sandbox(c, sandbox_id, *n));
}

AsyncJson get_sandbox(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::get_sandbox(c, sandbox_id); }));
}

AsyncJson list_sandboxes(const SandboxClient& self) {
  sb::SandboxApiClient c = self.api;
  co_return listing_text(co_await sdk::retry_sdk_call([&] { return sb::list_sandboxes(c); }));
}

AsyncJson update_sandbox(const SandboxClient& self, std::string sandbox_id,
                         std::string request_json) {
  sb::SandboxApiClient c = self.api;
  auto req = read_payload<sb::UpdateSandboxRequest>(request_json);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::update_sandbox(c, sandbox_id, *req); }));
}

AsyncTrace delete_sandbox(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return trace_text(
      co_await sdk::retry_sdk_call([&] { return sb::delete_sandbox(c, sandbox_id); }));
}

AsyncTrace suspend_sandbox(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return trace_text(
      co_await sdk::retry_sdk_call([&] { return sb::suspend_sandbox(c, sandbox_id); }));
}

AsyncTrace resume_sandbox(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return trace_text(
      co_await sdk::retry_sdk_call([&] { return sb::resume_sandbox(c, sandbox_id); }));
}

// ---- Snapshots ---------------------------------------------------------------

AsyncJson create_snapshot(const SandboxClient& self, std::string sandbox_id,
                          std::optional<std::string> snapshot_type) {
  sb::SandboxApiClient c = self.api;
  std::optional<sb::SnapshotType> type;
  if (snapshot_type) {
    if (*snapshot_type == "memory") {
      type = sb::SnapshotType::kMemory;
    } else if (*snapshot_type == "filesystem") {
      type = sb::SnapshotType::kFilesystem;
    } else {
      co_return cov::unexpected(usage("invalid snapshot_type '" + *snapshot_type +
                                      "': expected 'memory' or 'filesystem'"));
    }
  }
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::create_snapshot(c, sandbox_id, type); }));
}

AsyncJson get_snapshot(const SandboxClient& self, std::string snapshot_id) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::get_snapshot(c, snapshot_id); }));
}

AsyncJson list_snapshots(const SandboxClient& self) {
  sb::SandboxApiClient c = self.api;
  co_return listing_text(co_await sdk::retry_sdk_call([&] { return sb::list_snapshots(c); }));
}

AsyncTrace delete_snapshot(const SandboxClient& self, std::string snapshot_id) {
  sb::SandboxApiClient c = self.api;
  co_return trace_text(
      co_await sdk::retry_sdk_call([&] { return sb::delete_snapshot(c, snapshot_id); }));
}

// ---- Pools -------------------------------------------------------------------

AsyncJson create_pool(const SandboxClient& self, std::string request_json) {
  sb::SandboxApiClient c = self.api;
  auto body = read_payload<sb::PoolWire>(request_json);
  if (!body) co_return cov::unexpected(std::move(body.error()));
  co_return record_text(co_await sdk::retry_sdk_call([&] { return sb::create_pool(c, *body); }));
}

AsyncJson get_pool(const SandboxClient& self, std::string pool_id) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(co_await sdk::retry_sdk_call([&] { return sb::get_pool(c, pool_id); }));
}

AsyncJson list_pools(const SandboxClient& self) {
  sb::SandboxApiClient c = self.api;
  co_return listing_text(co_await sdk::retry_sdk_call([&] { return sb::list_pools(c); }));
}

AsyncJson update_pool(const SandboxClient& self, std::string pool_id, std::string request_json) {
  sb::SandboxApiClient c = self.api;
  auto body = read_payload<sb::PoolUpdateWire>(request_json);
  if (!body) co_return cov::unexpected(std::move(body.error()));
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::update_pool(c, pool_id, *body); }));
}

AsyncTrace delete_pool(const SandboxClient& self, std::string pool_id) {
  sb::SandboxApiClient c = self.api;
  co_return trace_text(co_await sdk::retry_sdk_call([&] { return sb::delete_pool(c, pool_id); }));
}

// ---- Logs, archives and mounts -------------------------------------------------

AsyncJson get_sandbox_logs(const SandboxClient& self, std::string request_json) {
  sb::SandboxApiClient c = self.api;
  auto req = read_payload<sb::GetSandboxLogsRequest>(request_json);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::get_sandbox_logs(c, *req); }));
}

AsyncJson list_sandbox_log_processes(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::list_sandbox_log_processes(c, sandbox_id); }));
}

AsyncJson list_archived_sandboxes(const SandboxClient& self, std::optional<double> limit,
                                  std::optional<std::string> cursor,
                                  std::optional<std::string> direction) {
  sb::SandboxApiClient c = self.api;
  std::optional<std::uint64_t> count;
  if (limit) {
    auto n = whole_u32("limit", *limit);
    if (!n) co_return cov::unexpected(std::move(n.error()));
    count = *n;
  }
  std::optional<sb::ListDirection> dir;
  if (direction) {
    if (*direction == "forward") {
      dir = sb::ListDirection::kForward;
    } else if (*direction == "backward") {
      dir = sb::ListDirection::kBackward;
    } else {
      co_return cov::unexpected(
          usage("invalid direction '" + *direction + "': expected 'forward' or 'backward'"));
    }
  }
  co_return record_text(co_await sdk::retry_sdk_call(
      [&] { return sb::list_archived_sandboxes(c, cursor, dir, count); }));
}

AsyncJson get_archived_sandbox(const SandboxClient& self, std::string sandbox_id) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::get_archived_sandbox(c, sandbox_id); }));
}

AsyncJson attach_file_system(const SandboxClient& self, std::string sandbox_id,
                             std::string file_system_id, std::string mount_path,
                             std::optional<bool> read_only, std::optional<bool> prefetch,
                             std::optional<std::string> snapshot_id,
                             std::optional<std::string> owner) {
  sb::SandboxApiClient c = self.api;
  sb::FileSystemMount mount{std::move(file_system_id), std::move(mount_path),
                            read_only.value_or(false), prefetch.value_or(false),
                            std::move(snapshot_id),    std::move(owner)};
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::attach_file_systems(c, sandbox_id, mount); }));
}

AsyncJson detach_file_system(const SandboxClient& self, std::string sandbox_id,
                             std::string mount_path) {
  sb::SandboxApiClient c = self.api;
  co_return record_text(co_await sdk::retry_sdk_call(
      [&] { return sb::detach_file_systems(c, sandbox_id, mount_path); }));
}

using S = SandboxClient;

const ClassRecord kSandboxClientClass("NativeSandboxClient", {});
const ClassRecord kSandboxClientMembers(
    "NativeSandboxClient",
    {
        async_method<S, &attach_file_system, arg::Str, arg::Str, arg::Str, arg::OptBool,
                     arg::OptBool, arg::OptStr, arg::OptStr>("attachFileSystem"),
        async_method<S, &claim_sandbox, arg::Str, arg::OptStr>("claimSandbox"),
        sync_method<S, &connect_proxy_member, arg::Str, arg::Str, arg::OptStr, arg::OptF64>(
            "connectProxy"),
        constructor_record<S, &make_client, arg::Str, arg::OptStr, arg::OptStr, arg::OptStr,
                           arg::OptStr, arg::OptStr, arg::OptF64>(),
        async_method<S, &copy_sandbox, arg::Str, arg::F64>("copySandbox"),
        async_method<S, &create_pool, arg::Str>("createPool"),
        async_method<S, &create_sandbox, arg::Str>("createSandbox"),
        async_method<S, &create_snapshot, arg::Str, arg::OptStr>("createSnapshot"),
        async_method<S, &delete_pool, arg::Str>("deletePool"),
        async_method<S, &delete_sandbox, arg::Str>("deleteSandbox"),
        async_method<S, &delete_snapshot, arg::Str>("deleteSnapshot"),
        async_method<S, &detach_file_system, arg::Str, arg::Str>("detachFileSystem"),
        async_method<S, &get_archived_sandbox, arg::Str>("getArchivedSandbox"),
        async_method<S, &get_pool, arg::Str>("getPool"),
        async_method<S, &get_sandbox, arg::Str>("getSandbox"),
        async_method<S, &get_sandbox_logs, arg::Str>("getSandboxLogs"),
        async_method<S, &get_snapshot, arg::Str>("getSnapshot"),
        async_method<S, &list_archived_sandboxes, arg::OptF64, arg::OptStr, arg::OptStr>(
            "listArchivedSandboxes"),
        async_method<S, &list_pools>("listPools"),
        async_method<S, &list_sandbox_log_processes, arg::Str>("listSandboxLogProcesses"),
        async_method<S, &list_sandboxes>("listSandboxes"),
        async_method<S, &list_snapshots>("listSnapshots"),
        async_method<S, &resume_sandbox, arg::Str>("resumeSandbox"),
        sync_method<S, &select_sandbox_proxy_url, arg::Str, arg::OptStr, arg::OptStr, arg::OptStr>(
            "selectSandboxProxyUrl"),
        async_method<S, &suspend_sandbox, arg::Str>("suspendSandbox"),
        async_method<S, &update_pool, arg::Str, arg::Str>("updatePool"),
        async_method<S, &update_sandbox, arg::Str, arg::Str>("updateSandbox"),
    });

}  // namespace
}  // namespace cov::node
