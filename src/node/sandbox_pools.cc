// NativeSandboxClient's pools, snapshots, archived sandboxes and logs: each
// row converts its arguments, runs one operation of src/sdk/sandboxes under
// the binding retry and hands back its record as JSON text, a listing with
// sorted keys, or the bare trace id.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/result_text.h"
#include "node/frame.h"
#include "node/sandbox_client.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::node::sandbox_rows {
namespace {

namespace sb = sdk::sandboxes;
using binding::JsResult;
using binding::listing_text;
using binding::record_text;
using AsyncJson = rt::Task<JsResult<binding::JsonResult>>;
using S = SandboxClient;

// ---- Snapshots ---------------------------------------------------------------

AsyncJson create_snapshot(const SandboxClient& self, std::string sandbox_id,
                          std::optional<std::string> snapshot_type) {
  // The copy keeps the client alive across the awaits below, when the JavaScript side may already
  // have dropped the object behind self.
  sb::SandboxApiClient c = self.api;
  // Stays nullopt when the caller names no type, and is passed on that way, so no default is
  // chosen here.
  std::optional<sb::SnapshotType> type;
  if (snapshot_type) {
    if (*snapshot_type == "memory") {
      type = sb::SnapshotType::kMemory;
    } else if (*snapshot_type == "filesystem") {
      type = sb::SnapshotType::kFilesystem;
    } else {
      // The match is exact: "Memory" and the empty string end up here as well. The check stands
      // outside the retry, so a bad argument is rejected at once, with no request sent, and the
      // message quotes the value given.
      co_return cov::unexpected(usage("invalid snapshot_type '" + *snapshot_type +
                                      "': expected 'memory' or 'filesystem'"));
    }
  }
  // Each attempt reads the same sandbox_id and type by reference from this coroutine's frame.
  co_return record_text(
      co_await sdk::retry_sdk_call([&] { return sb::create_snapshot(c, sandbox_id, type); }));
}

// ---- Archives ------------------------------------------------------------------

AsyncJson list_archived_sandboxes(const SandboxClient& self, std::optional<double> limit,
                                  std::optional<std::string> cursor,
                                  std::optional<std::string> direction) {
  sb::SandboxApiClient c = self.api;
  // The operation takes a 64-bit count, but whole_u32 limits it to 4294967295. A limit of 0 is
  // passed on as a count of 0, which differs from no limit, where count stays nullopt.
  std::optional<std::uint64_t> count;
  if (limit) {
    // For example, 10 gives a count of 10, while 2.5 rejects the call with "limit must be an
    // integer from 0 to 4294967295".
    auto n = whole_u32("limit", *limit);
    if (!n) co_return cov::unexpected(std::move(n.error()));
    count = *n;
  }
  // Handled like the snapshot type: nullopt when left out, and an exact, case-sensitive match
  // otherwise.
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
  // The operation takes cursor, direction, count, whereas JavaScript passes limit, cursor,
  // direction. The cursor goes through unchecked and is not moved from, so a retry asks for the
  // same page again.
  co_return record_text(co_await sdk::retry_sdk_call(
      [&] { return sb::list_archived_sandboxes(c, cursor, dir, count); }));
}

}  // namespace

// A function rather than a global, so the rows are built when kSandboxClientMembers asks for them
// and do not depend on the order in which the globals of different source files are initialized.
std::vector<PropertyRecord> pools_snapshots_logs() {
  // Most rows map straight to an operation through api_method. createSnapshot and
  // listArchivedSandboxes need coroutines of their own, as they turn strings or a double into
  // enums and a count first. Keep the names sorted by bytes, since merged_rows combines this list
  // with that of sandbox_client.cc.
  return {
      api_method<&sb::create_pool, retried, record_text, arg::Json<sb::PoolWire>>("createPool"),
      async_method<S, &create_snapshot, arg::Str, arg::OptStr>("createSnapshot"),
      api_method<&sb::delete_pool, retried, binding::trace_text, arg::Str>("deletePool"),
      api_method<&sb::delete_snapshot, retried, binding::trace_text, arg::Str>("deleteSnapshot"),
      api_method<&sb::get_archived_sandbox, retried, record_text, arg::Str>("getArchivedSandbox"),
      api_method<&sb::get_pool, retried, record_text, arg::Str>("getPool"),
      api_method<&sb::get_sandbox_logs, retried, record_text, arg::Json<sb::GetSandboxLogsRequest>>(
          "getSandboxLogs"),
      api_method<&sb::get_snapshot, retried, record_text, arg::Str>("getSnapshot"),
      async_method<S, &list_archived_sandboxes, arg::OptF64, arg::OptStr, arg::OptStr>(
          "listArchivedSandboxes"),
      api_method<&sb::list_pools, retried, listing_text>("listPools"),
      api_method<&sb::list_sandbox_log_processes, retried, record_text, arg::Str>(
          "listSandboxLogProcesses"),
      api_method<&sb::list_snapshots, retried, listing_text>("listSnapshots"),
      api_method<&sb::update_pool, retried, record_text, arg::Str, arg::Json<sb::PoolUpdateWire>>(
          "updatePool"),
  };
}

}  // namespace cov::node::sandbox_rows
