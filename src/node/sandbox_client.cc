// NativeSandboxClient: the JavaScript class over the sandbox API. Each row
// converts its arguments, runs one operation of src/sdk/sandboxes (under the
// binding retry unless it obtains sandboxes) and hands back its record as
// JSON text, a listing with sorted keys, or the bare trace id.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/frame.h"
#include "node/proxy_bridge.h"
#include "node/sandbox_client.h"
#include "sdk/client/config.h"
#include "sdk/client/method_policy.h"
#include "sdk/proxy/endpoint.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::node {
namespace {

namespace sb = sdk::sandboxes;
using binding::JsResult;
using binding::listing_text;
using binding::record_text;
using sandbox_rows::api_method;
using sandbox_rows::whole_u32;
using AsyncJson = rt::Task<JsResult<binding::JsonResult>>;
using AsyncTrace = rt::Task<JsResult<std::string>>;

// ---- Construction ----------------------------------------------------------

cov::expected<std::unique_ptr<SandboxClient>, binding::JsError> make_client(
    std::string api_url, std::optional<std::string> api_key,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> namespace_, std::optional<std::string> user_agent,
    std::optional<double> request_timeout_sec) {
  // Both clients are built from one set of settings and differ only in URL. It is const, so the
  // first client_config call cannot move anything out of it before the second reads it. The
  // optionals moved in here are spent; only api_url and namespace_ may still be read below.
  const sdk::ClientSettings settings{std::move(api_key), std::move(organization_id),
                                     std::move(project_id), std::move(user_agent),
                                     request_timeout_sec};
  // The object holds two clients, one on the URL that sandbox_api_url derives from api_url and one
  // on api_url itself. Both configurations are checked before either client is built, so a
  // rejected setting returns its error with no client constructed.
  auto sandbox_config = sdk::client_config(sb::sandbox_api_url(api_url), settings);
  if (!sandbox_config) return cov::unexpected(binding::to_js_error(sandbox_config.error()));
  auto api_config = sdk::client_config(api_url, settings);
  if (!api_config) return cov::unexpected(binding::to_js_error(api_config.error()));
  auto sandbox_client = sdk::build_sdk_client(std::move(*sandbox_config));
  if (!sandbox_client) return cov::unexpected(binding::to_js_error(sandbox_client.error()));
  auto api_client = sdk::build_sdk_client(std::move(*api_config));
  if (!api_client) return cov::unexpected(binding::to_js_error(api_client.error()));
  // Must be computed before the return below, which moves api_url into the new object.
  bool local = sb::is_local_api_url(api_url);
  // A namespace that was left out becomes "default", while an empty string that was passed in
  // stays empty, because value_or only replaces nullopt.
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
  // The call goes over the sandbox client, not the API client, which is borrowed by reference for
  // the length of the call. With the weak definition of connect_proxy linked in, the result is a
  // generic failure whatever the arguments are.
  return connect_proxy(env, self.api.sandbox_client, std::move(proxy_url), std::move(sandbox_id),
                       std::move(routing_hint), request_timeout_sec);
}

// Only sandbox_url and override_url affect the result. The unnamed parameters hold the places of
// the other arguments, since the row converts four and passes them by position; removing one means
// changing the row and its JavaScript callers too.
JsResult<std::string> select_sandbox_proxy_url(const SandboxClient&, std::string,
                                               std::optional<std::string> sandbox_url,
                                               std::optional<std::string>,
                                               std::optional<std::string> override_url) {
  auto chosen = sdk::proxy::choose_sandbox_proxy_url(sandbox_url, override_url);
  if (!chosen) return cov::unexpected(binding::to_js_error(chosen.error()));
  return std::move(*chosen);
}

// ---- Sandboxes ---------------------------------------------------------------

AsyncJson claim_sandbox(const SandboxClient& self, std::string pool_id,
                        std::optional<std::string> request_json) {
  // Copied before the first co_await, because self refers to the native object, which may be gone
  // once the coroutine has been suspended. The other parameters are taken by value and live in the
  // coroutine's frame.
  sb::SandboxApiClient c = self.api;
  // No request at all selects a separate operation. An empty string counts as a request and goes
  // on to the JSON reader. Neither path is retried: a claim obtains a sandbox, so repeating one
  // whose reply was lost could claim a second.
  if (!request_json) co_return record_text(co_await sb::claim_sandbox_unconfigured(c, pool_id));
  // Text that does not read as a ClaimSandboxRequest rejects the call here, before any request is
  // sent.
  auto req = read_json_argument<sb::ClaimSandboxRequest>(*request_json);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return record_text(co_await sb::claim_sandbox(c, pool_id, std::move(*req)));
}

// The count arrives as a double so that whole_u32 sees the number as JavaScript gave it: 3 passes
// as 3 and 0 passes as 0, while -1, 2.5 and NaN are rejected before any request. Like a claim, the
// copy runs once, since a repeat could make further sandboxes.
AsyncJson copy_sandbox(const SandboxClient& self, std::string sandbox_id, double times) {
  sb::SandboxApiClient c = self.api;
  auto n = whole_u32("times", times);
  if (!n) co_return cov::unexpected(std::move(n.error()));
  co_return record_text(co_await sb::copy_sandbox(c, sandbox_id, *n));
}

// ---- Mounts ------------------------------------------------------------------

AsyncJson attach_file_system(const SandboxClient& self, std::string sandbox_id,
                             std::string file_system_id, std::string mount_path,
                             std::optional<bool> read_only, std::optional<bool> prefetch,
                             std::optional<std::string> snapshot_id,
                             std::optional<std::string> owner) {
  sb::SandboxApiClient c = self.api;
  // Flags that were left out become false, so a mount is neither read-only nor prefetched unless
  // the caller asks. The record is built once, outside the retried lambda, which hands it over
  // without moving from it, so a second attempt sends the same fields as the first.
  sb::FileSystemMount mount{std::move(file_system_id), std::move(mount_path),
                            read_only.value_or(false), prefetch.value_or(false),
                            std::move(snapshot_id),    std::move(owner)};
  // The lambda captures by reference. What it refers to lives in this coroutine's frame, which
  // lasts until the awaited retry has finished.
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::attach_file_systems(c, sandbox_id, mount); }));
}

using S = SandboxClient;

// Carries no rows: the constructor and all members come with kSandboxClientMembers, under the same
// class name.
const ClassRecord kSandboxClientClass("NativeSandboxClient", {});
// The rows stand in byte-wise order of their JavaScript names, as do those of
// pools_snapshots_logs() that merged_rows joins to them, so a new row belongs at its sorted place.
// An example is "connectProxy" before "constructor", as 'n' sorts before 's'. createSandbox is
// marked `once` for the same reason that claimSandbox and copySandbox call no retry in their
// bodies: each attempt may obtain another sandbox.
const ClassRecord kSandboxClientMembers(
    "NativeSandboxClient",
    merged_rows(
        {
            async_method<S, &attach_file_system, arg::Str, arg::Str, arg::Str, arg::OptBool,
                         arg::OptBool, arg::OptStr, arg::OptStr>("attachFileSystem"),
            async_method<S, &claim_sandbox, arg::Str, arg::OptStr>("claimSandbox"),
            sync_method<S, &connect_proxy_member, arg::Str, arg::Str, arg::OptStr, arg::OptF64>(
                "connectProxy"),
            constructor_record<S, &make_client, arg::Str, arg::OptStr, arg::OptStr, arg::OptStr,
                               arg::OptStr, arg::OptStr, arg::OptF64>(),
            async_method<S, &copy_sandbox, arg::Str, arg::F64>("copySandbox"),
            api_method<&sb::create_sandbox, once, record_text, arg::Json<sb::CreateSandboxRequest>>(
                "createSandbox"),
            api_method<&sb::delete_sandbox, retried, binding::trace_text, arg::Str>(
                "deleteSandbox"),
            api_method<&sb::detach_file_systems, retried, record_text, arg::Str, arg::Str>(
                "detachFileSystem"),
            api_method<&sb::get_sandbox, retried, record_text, arg::Str>("getSandbox"),
            api_method<&sb::list_sandboxes, retried, listing_text>("listSandboxes"),
            api_method<&sb::resume_sandbox, retried, binding::trace_text, arg::Str>(
                "resumeSandbox"),
            sync_method<S, &select_sandbox_proxy_url, arg::Str, arg::OptStr, arg::OptStr,
                        arg::OptStr>("selectSandboxProxyUrl"),
            api_method<&sb::suspend_sandbox, retried, binding::trace_text, arg::Str>(
                "suspendSandbox"),
            api_method<&sb::update_sandbox, retried, record_text, arg::Str,
                       arg::Json<sb::UpdateSandboxRequest>>("updateSandbox"),
        },
        sandbox_rows::pools_snapshots_logs()));

}  // namespace
}  // namespace cov::node
