/*
 * Builds and sends the control-plane requests for sandboxes, pools, snapshots, archived sandboxes,
 * logs and template lookups. An operation turns its ids into encoded path segments, builds a
 * request that is either ready or an error, and hands it to a send helper, which passes a build
 * error on as the reply without sending. Sandbox operations use sandbox_client and log operations
 * use api_client, while template lookups take a plain client. The clients are passed by reference
 * into coroutines, so they must outlive the returned tasks. Mount lists are checked locally before
 * a request carries them.
 */
#include "sdk/sandboxes/sandboxes.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/texts.h"
#include "http/url.h"

namespace cov::sdk::sandboxes {

// The header's extern declaration is what gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const std::string_view kDefaultSandboxApiUrl = "https://sandbox.covalmeric.com";

namespace {

using http::Method;

// Compares the whole host, so a name that merely starts with "localhost" does not match. Callers
// pass the parsed host, not raw URL text.
bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

// Takes the build result rather than a request, so callers can pass a failed build straight in and
// its error comes out of the awaited reply. The request is moved into the coroutine frame, but the
// client is held by reference across the await.
template <class T>
Reply<T> send_json(const SdkClient& client, Result<http::Request> req) {
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return co_await send_json_request<T>(client, std::move(*req));
}

// Same flow as send_json, with extra statuses whose bodies are decoded as T instead of being
// turned into errors. The list is taken by value so the frame owns it while the request is in
// flight.
template <class T>
Reply<T> send_json_accepting(const SdkClient& client, Result<http::Request> req,
                             std::vector<std::uint16_t> accepted) {
  if (!req) co_return cov::unexpected(std::move(req.error()));
  co_return co_await send_json_request_accepting<T>(client, std::move(*req), std::move(accepted));
}

// The reply body is dropped unread.
TraceReply send_trace(const SdkClient& client, Result<http::Request> req) {
  if (!req) co_return cov::unexpected(std::move(req.error()));
  auto sent = co_await send_request(client, std::move(*req));
  // A failed send ends here with its own error; only a successful one has a trace id to move out.
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return std::move(sent->trace_id);
}

// The request on sandbox_client at the namespaced resource path.
Result<RequestBuilder> start(const SandboxApiClient& c, Method method, std::string_view resource) {
  // Fails only through the namespace, when the client is namespaced and namespace_ is empty or a
  // dot segment. The resource must arrive already encoded, since it goes into the path as it is.
  auto path = request_path(c, resource);
  if (!path) return cov::unexpected(std::move(path.error()));
  return build_request(c.sandbox_client, method, *path);
}

// "sandboxes/{id}{suffix}" and the like, with the id as one segment.
Result<std::string> resource(std::string_view collection, std::string_view what,
                             std::string_view id, std::string_view suffix = {}) {
  // Only the id is checked and encoded; collection and suffix are fixed text from the callers.
  // Collection "sandboxes", id "sb-1" and suffix "/copy" give "sandboxes/sb-1/copy".
  auto seg = path_segment(what, id);
  if (!seg) return cov::unexpected(std::move(seg.error()));
  return fmt::format("{}/{}{}", collection, *seg, suffix);
}

// Builds a request without a body. Taking the path as a Result lets callers nest resource()
// directly, or pass a plain std::string for a fixed collection, which converts to a successful
// Result. The error is copied because the path is const.
Result<http::Request> build_at(const SandboxApiClient& c, Method method,
                               const Result<std::string>& res) {
  if (!res) return cov::unexpected(res.error());
  auto b = start(c, method, *res);
  if (!b) return cov::unexpected(std::move(b.error()));
  return b->build();
}

// The counterpart of build_at for requests with a body, which must already be serialized JSON
// text. The path is checked first, so a bad id is reported before the body is used.
Result<http::Request> build_json_at(const SandboxApiClient& c, Method method,
                                    const Result<std::string>& res, std::string body) {
  if (!res) return cov::unexpected(res.error());
  auto b = start(c, method, *res);
  if (!b) return cov::unexpected(std::move(b.error()));
  return b->json(std::move(body)).build();
}

// Statuses whose replies still carry the record; functions, not braced
// lists (g++ 12: see rt::Task).
std::vector<std::uint16_t> accept_gateway_timeout() { return {504}; }
// Copying accepts 422 as well as 504, so a caller must look at the decoded record and not take a
// successful Result as proof that the copy succeeded.
std::vector<std::uint16_t> accept_copy_statuses() { return {422, 504}; }

// Returns true for empty text, so the caller has to rule out empty pieces first.
bool all_digits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The first owner rule the text breaks, or nullptr.
const char* owner_rule_broken(std::string_view owner) {
  // The limit counts the whole text in bytes, including the colon and the group. An owner that is
  // set but empty is refused here, unlike one that is not set.
  if (owner.empty() || owner.size() > 256) return "owner must contain 1 to 256 bytes";
  for (unsigned char ch : owner) {
    // The range leaves out space, control characters, DEL and all non-ASCII bytes. Both quote
    // characters are refused under the same message.
    if (ch < 0x21 || ch > 0x7E || ch == '"' || ch == '\'') {
      return "owner must contain only non-whitespace printable ASCII characters";
    }
  }
  // Splits on every colon and keeps empty pieces, so the checks below can see them: "root:" gives
  // "root" and "", and "a:b:c" gives three pieces. Both are refused.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    // When no colon is left, npos is passed on as the length, which makes substr take the rest of
    // the text.
    std::size_t colon = owner.find(':', start);
    pieces.push_back(owner.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() > 2) return "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  for (std::string_view p : pieces) {
    if (p.empty()) return "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  }
  for (std::string_view p : pieces) {
    // Names skip the numeric limit; user and group are judged separately, so "app:1000" has only
    // its second piece checked.
    if (!all_digits(p)) continue;
    // Leading zeros are dropped so that they do not count towards the length: "000000000042" is
    // judged as "42". A piece of zeros alone becomes empty and passes.
    std::size_t i = p.find_first_not_of('0');
    std::string_view digits = i == std::string_view::npos ? std::string_view() : p.substr(i);
    // With both sides ten digits long, text order equals numeric order, so no integer conversion
    // can overflow. "4294967295" passes, "4294967296" is refused, and eleven digits are refused by
    // length alone.
    if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) {
      return "a numeric owner id must fit a 32-bit uid/gid";
    }
  }
  return nullptr;
}

}  // namespace

bool is_local_api_url(std::string_view api_url) {
  // Text that does not parse counts as not local.
  auto url = http::parse_url(api_url);
  return url && is_local_host(url->host());
}

std::string sandbox_api_url(std::string_view api_url) {
  auto url = http::parse_url(api_url);
  if (!url) return std::string(kDefaultSandboxApiUrl);
  // A local URL is returned exactly as given, so a trailing slash stays here, unlike on the
  // rewritten URL below.
  if (is_local_host(url->host())) return std::string(api_url);
  const std::string& host = url->host();
  // The dot is part of the prefix: "api.foo" qualifies, "apifoo" does not. The length test comes
  // first so that shorter hosts never reach the comparison.
  if (host.size() < 4 || host.compare(0, 4, "api.") != 0) return std::string(kDefaultSandboxApiUrl);
  // The host setter's effect: everything but the host stays.
  std::string text = url->scheme() + "://";
  // Credentials are written back only when present. A password without a username still gives
  // ":password@", so the URL keeps its meaning.
  if (!url->username().empty() || !url->password().empty()) {
    text += url->username();
    if (!url->password().empty()) text += ":" + url->password();
    text += "@";
  }
  // Skips the four characters of "api.", so host "api.foo" becomes "sandbox.foo".
  text += "sandbox." + host.substr(4);
  if (url->port()) text += ":" + std::to_string(*url->port());
  text += url->path();
  if (url->query()) text += "?" + *url->query();
  if (url->fragment()) text += "#" + *url->fragment();
  // Parses the assembled text again and confirms that the host is the intended one. If the parser
  // refuses it or reads another host, the default endpoint is used instead of a half-rewritten
  // URL.
  auto moved = http::parse_url(text);
  if (!moved || moved->host() != "sandbox." + host.substr(4)) {
    return std::string(kDefaultSandboxApiUrl);
  }
  std::string out = moved->href();
  // A URL with an empty path serializes with a final "/", and the request paths built here begin
  // with one of their own.
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> path_segment(std::string_view what, std::string_view value) {
  // The message is passed as a lambda, so quoting and formatting take place only if it is called.
  // `what` names the kind of id in the error, such as "pool id".
  return sdk::path_segment(value, [&] {
    return fmt::format(
        "{} {} cannot be used in a request path: it must not be empty, \".\" or \"..\"", what,
        json::quoted_form(value));
  });
}

Result<std::string> request_path(const SandboxApiClient& c, std::string_view resource) {
  // Without namespacing, namespace_ is neither used nor checked, so it may be empty. With it,
  // namespace "dev" and resource "sandboxes" give "/v1/namespaces/dev/sandboxes".
  if (!c.namespaced) return fmt::format("/{}", resource);
  auto ns = path_segment("namespace", c.namespace_);
  if (!ns) return cov::unexpected(std::move(ns.error()));
  return fmt::format("/v1/namespaces/{}/{}", *ns, resource);
}

// Stops at the first mount whose owner breaks a rule and names that mount in the error. Mounts
// without an owner are skipped.
Result<void> validate_mount_owner(const std::vector<FileSystemMount>& mounts) {
  for (const FileSystemMount& m : mounts) {
    if (!m.owner) continue;
    if (const char* rule = owner_rule_broken(*m.owner)) {
      return cov::unexpected(SdkError::client_error(
          fmt::format("file system mount {} at {} has an invalid owner {}: {}",
                      json::quoted_form(m.file_system_id), json::quoted_form(m.mount_path),
                      json::quoted_form(*m.owner), rule)));
    }
  }
  return {};
}

// Runs in two passes, so a snapshot error on the second mount is reported ahead of an owner error
// on the first. An empty list passes.
Result<void> check_file_system_mounts(const std::vector<FileSystemMount>& mounts) {
  for (const FileSystemMount& m : mounts) {
    if (m.snapshot_id && !m.read_only) {
      return cov::unexpected(SdkError::client_error(fmt::format(
          "file system mount {} at {} sets snapshot_id without read_only: snapshot-pinned "
          "mounts are read-only",
          json::quoted_form(m.file_system_id), json::quoted_form(m.mount_path))));
    }
  }
  return validate_mount_owner(mounts);
}

// ---- Sandboxes ---------------------------------------------------------------

Reply<CreateSandboxResponse> create_sandbox(const SandboxApiClient& c, CreateSandboxRequest req) {
  // Bad mounts are refused before anything is sent, so no sandbox exists when this error is
  // returned.
  if (auto ok = check_file_system_mounts(req.file_systems); !ok) {
    co_return cov::unexpected(std::move(ok.error()));
  }
  co_return co_await send_json_accepting<CreateSandboxResponse>(
      c.sandbox_client, build_json_at(c, Method::Post, std::string("sandboxes"), json::write(req)),
      accept_gateway_timeout());
}

// Posts to the same path as claim_sandbox but with no body, and does not look for an
// acknowledgement.
Reply<CreateSandboxResponse> claim_sandbox_unconfigured(const SandboxApiClient& c,
                                                        std::string pool_id) {
  return send_json_accepting<CreateSandboxResponse>(
      c.sandbox_client,
      build_at(c, Method::Post, resource("sandbox-pools", "pool id", pool_id, "/sandboxes")),
      accept_gateway_timeout());
}

Reply<CreateSandboxResponse> claim_sandbox(const SandboxApiClient& c, std::string pool_id,
                                           ClaimSandboxRequest req) {
  if (auto ok = check_file_system_mounts(req.file_systems); !ok) {
    co_return cov::unexpected(std::move(ok.error()));
  }
  // Decodes a wider record than the caller receives: the sandbox plus the flag that tells whether
  // the claim configuration was applied.
  auto reply = co_await send_json_accepting<ClaimSandboxResponse>(
      c.sandbox_client,
      build_json_at(c, Method::Post, resource("sandbox-pools", "pool id", pool_id, "/sandboxes"),
                    json::write(req)),
      accept_gateway_timeout());
  if (!reply) co_return cov::unexpected(std::move(reply.error()));
  // A missing flag counts as not applied, which is how a server that does not know the field is
  // detected. The test does not depend on whether file_systems is empty.
  if (reply->value.claim_configuration_applied.value_or(false)) {
    co_return Traced<CreateSandboxResponse>{std::move(reply->value.sandbox),
                                            std::move(reply->trace_id)};
  }
  // The server claimed a sandbox without the requested file systems: give it back.
  const std::string& sandbox_id = reply->value.sandbox.sandbox_id;
  auto deleted = co_await delete_sandbox(c, sandbox_id);
  // The claim fails whether or not the deletion worked. The note tells the caller which it was,
  // and on failure names the sandbox that may still be running.
  std::string note = deleted ? fmt::format("termination was requested for sandbox {}",
                                           json::quoted_form(sandbox_id))
                             : fmt::format("cleanup of sandbox {} also failed: {}",
                                           json::quoted_form(sandbox_id), deleted.error().text());
  co_return cov::unexpected(SdkError::client_error(fmt::format(
      "server did not acknowledge sandbox pool claim configuration for pool {}; upgrade the "
      "compute-engine server before requesting claim-time file systems; {}",
      json::quoted_form(pool_id), note)));
}

Reply<CopySandboxResponse> copy_sandbox(const SandboxApiClient& c, std::string sandbox_id,
                                        std::uint32_t times) {
  auto res = resource("sandboxes", "sandbox id", sandbox_id, "/copy");
  // Result needs a starting value; each of the three branches below replaces this one before the
  // request is sent.
  Result<http::Request> req = cov::unexpected(SdkError::client_error(""));
  if (!res) {
    req = cov::unexpected(std::move(res.error()));
  } else if (auto b = start(c, Method::Post, *res); !b) {
    req = cov::unexpected(std::move(b.error()));
  } else {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The count travels in the query, not in a body, so 3 is sent as times=3. It has no local
    // range check, and 0 is sent as it is.
    pairs.emplace_back("times", std::to_string(times));
    req = b->query(pairs).build();
  }
  co_return co_await send_json_accepting<CopySandboxResponse>(c.sandbox_client, std::move(req),
                                                              accept_copy_statuses());
}

Reply<SandboxInfo> get_sandbox(const SandboxApiClient& c, std::string sandbox_id) {
  // Not a coroutine: the request is built before the task is returned, so the id string need not
  // outlive this call. A refused id still shows up only as the awaited result.
  return send_json<SandboxInfo>(
      c.sandbox_client, build_at(c, Method::Get, resource("sandboxes", "sandbox id", sandbox_id)));
}

Reply<ListSandboxesResponse> list_sandboxes(const SandboxApiClient& c) {
  return send_json<ListSandboxesResponse>(c.sandbox_client,
                                          build_at(c, Method::Get, std::string("sandboxes")));
}

// Sends a PATCH with the serialized request and returns the sandbox record from the reply.
Reply<SandboxInfo> update_sandbox(const SandboxApiClient& c, std::string sandbox_id,
                                  UpdateSandboxRequest req) {
  return send_json<SandboxInfo>(
      c.sandbox_client,
      build_json_at(c, Method::Patch, resource("sandboxes", "sandbox id", sandbox_id),
                    json::write(req)));
}

// Also serves as the cleanup step of claim_sandbox, so a change to its result affects the error
// text there.
TraceReply delete_sandbox(const SandboxApiClient& c, std::string sandbox_id) {
  return send_trace(c.sandbox_client,
                    build_at(c, Method::Delete, resource("sandboxes", "sandbox id", sandbox_id)));
}

TraceReply suspend_sandbox(const SandboxApiClient& c, std::string sandbox_id) {
  return send_trace(
      c.sandbox_client,
      build_at(c, Method::Post, resource("sandboxes", "sandbox id", sandbox_id, "/suspend")));
}

TraceReply resume_sandbox(const SandboxApiClient& c, std::string sandbox_id) {
  return send_trace(
      c.sandbox_client,
      build_at(c, Method::Post, resource("sandboxes", "sandbox id", sandbox_id, "/resume")));
}

// ---- Mounts ------------------------------------------------------------------

Reply<SandboxInfo> attach_file_systems(const SandboxApiClient& c, std::string sandbox_id,
                                       FileSystemMount mount) {
  // Wraps a copy in a list to reuse the list checks; the original is still needed for the body,
  // which is the single mount object and not a list.
  std::vector<FileSystemMount> one{mount};
  if (auto ok = check_file_system_mounts(one); !ok)
    co_return cov::unexpected(std::move(ok.error()));
  co_return co_await send_json<SandboxInfo>(
      c.sandbox_client,
      build_json_at(c, Method::Post,
                    resource("sandboxes", "sandbox id", sandbox_id, "/file_systems"),
                    json::write(mount)));
}

Reply<SandboxInfo> detach_file_systems(const SandboxApiClient& c, std::string sandbox_id,
                                       std::string mount_path) {
  // The mount to detach is named in the body of the DELETE, not in the path. The fixed text has no
  // quotes around the value, so json::write_string must supply them along with the escaping.
  std::string body = "{\"mount_path\":";
  json::write_string(body, mount_path);
  body += '}';
  co_return co_await send_json<SandboxInfo>(
      c.sandbox_client,
      build_json_at(c, Method::Delete,
                    resource("sandboxes", "sandbox id", sandbox_id, "/file_systems"),
                    std::move(body)));
}

// ---- Snapshots ---------------------------------------------------------------

Reply<CreateSnapshotResponse> create_snapshot(const SandboxApiClient& c, std::string sandbox_id,
                                              std::optional<SnapshotType> type) {
  auto res = resource("sandboxes", "sandbox id", sandbox_id, "/snapshot");
  // Without a type the POST has no body at all, rather than a body with an empty field. A refused
  // id passes through either builder as the error.
  auto req = type ? build_json_at(c, Method::Post, res, json::write(CreateSnapshotBody{*type}))
                  : build_at(c, Method::Post, res);
  co_return co_await send_json<CreateSnapshotResponse>(c.sandbox_client, std::move(req));
}

Reply<SnapshotInfo> get_snapshot(const SandboxApiClient& c, std::string snapshot_id) {
  return send_json<SnapshotInfo>(
      c.sandbox_client,
      build_at(c, Method::Get, resource("snapshots", "snapshot id", snapshot_id)));
}

Reply<ListSnapshotsResponse> list_snapshots(const SandboxApiClient& c) {
  return send_json<ListSnapshotsResponse>(c.sandbox_client,
                                          build_at(c, Method::Get, std::string("snapshots")));
}

TraceReply delete_snapshot(const SandboxApiClient& c, std::string snapshot_id) {
  return send_trace(c.sandbox_client,
                    build_at(c, Method::Delete, resource("snapshots", "snapshot id", snapshot_id)));
}

// ---- Pools -------------------------------------------------------------------

Reply<CreateSandboxPoolResponse> create_pool(const SandboxApiClient& c, PoolWire body) {
  return send_json<CreateSandboxPoolResponse>(
      c.sandbox_client,
      build_json_at(c, Method::Post, std::string("sandbox-pools"), json::write(body)));
}

Reply<SandboxPoolInfo> get_pool(const SandboxApiClient& c, std::string pool_id) {
  return send_json<SandboxPoolInfo>(
      c.sandbox_client, build_at(c, Method::Get, resource("sandbox-pools", "pool id", pool_id)));
}

Reply<ListSandboxPoolsResponse> list_pools(const SandboxApiClient& c) {
  return send_json<ListSandboxPoolsResponse>(
      c.sandbox_client, build_at(c, Method::Get, std::string("sandbox-pools")));
}

Reply<SandboxPoolInfo> update_pool(const SandboxApiClient& c, std::string pool_id,
                                   PoolUpdateWire body) {
  // The id is checked first, so a bad one fails before the extra read below.
  auto res = resource("sandbox-pools", "pool id", pool_id);
  if (!res) co_return cov::unexpected(std::move(res.error()));
  // A PUT stands for the whole pool, so a caller who leaves out the network would otherwise send a
  // pool without its policy. A network set by the caller skips the read.
  if (!body.network) {
    auto current = co_await get_pool(c, pool_id);
    // If the current pool cannot be read, the update is abandoned and no PUT is sent.
    if (!current) co_return cov::unexpected(std::move(current.error()));
    // If the pool has no policy either, the network stays unset in the body.
    if (current->value.network_policy) body.network.emplace(*current->value.network_policy);
  }
  co_return co_await send_json<SandboxPoolInfo>(
      c.sandbox_client, build_json_at(c, Method::Put, res, json::write(body)));
}

TraceReply delete_pool(const SandboxApiClient& c, std::string pool_id) {
  return send_trace(c.sandbox_client,
                    build_at(c, Method::Delete, resource("sandbox-pools", "pool id", pool_id)));
}

// ---- Archived sandboxes ------------------------------------------------------

Reply<ArchivedSandboxInfo> get_archived_sandbox(const SandboxApiClient& c, std::string sandbox_id) {
  return send_json<ArchivedSandboxInfo>(
      c.sandbox_client,
      build_at(c, Method::Get, resource("archived-sandboxes", "sandbox id", sandbox_id)));
}

Reply<ListArchivedSandboxesResponse> list_archived_sandboxes(const SandboxApiClient& c,
                                                             std::optional<std::string> cursor,
                                                             std::optional<ListDirection> direction,
                                                             std::optional<std::uint64_t> limit) {
  // Only the arguments that are set become query pairs, in this fixed order. A limit of 20 with a
  // backward direction gives limit=20 and direction=backward.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  if (cursor) pairs.emplace_back("cursor", *cursor);
  if (direction) {
    pairs.emplace_back("direction", *direction == ListDirection::kForward ? "forward" : "backward");
  }
  auto b = start(c, Method::Get, "archived-sandboxes");
  // Both arms of the conditional need one type, so the error is wrapped explicitly in a Result of
  // a request.
  Result<http::Request> req =
      b ? b->query(pairs).build() : Result<http::Request>(cov::unexpected(std::move(b.error())));
  co_return co_await send_json<ListArchivedSandboxesResponse>(c.sandbox_client, std::move(req));
}

// ---- Logs --------------------------------------------------------------------

namespace {
// Log paths always take the namespace, on api_client.
Result<RequestBuilder> start_log(const SandboxApiClient& c, std::string_view sandbox_id,
                                 std::string_view suffix) {
  // The namespace is checked even when the client is not namespaced, so an empty namespace_ fails
  // here although the sandbox operations would work with it.
  auto ns = path_segment("namespace", c.namespace_);
  if (!ns) return cov::unexpected(std::move(ns.error()));
  auto id = path_segment("sandbox id", sandbox_id);
  if (!id) return cov::unexpected(std::move(id.error()));
  return build_request(c.api_client, Method::Get,
                       fmt::format("/v1/namespaces/{}/sandboxes/{}/{}", *ns, *id, suffix));
}
}  // namespace

Reply<SandboxLogsResponse> get_sandbox_logs(const SandboxApiClient& c, GetSandboxLogsRequest req) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each level gets its own "level" pair, sent as the enumerator's value plus one, so value 0 is
  // sent as 1. Reordering LogLevel would therefore change what is requested.
  for (LogLevel l : req.levels)
    pairs.emplace_back("level", std::to_string(static_cast<int>(l) + 1));
  // The key is repeated for each process id instead of joining the ids into one value. An empty
  // list adds no filter.
  for (const std::string& p : req.process_ids) pairs.emplace_back("processId", p);
  if (req.next_token) pairs.emplace_back("nextToken", *req.next_token);
  if (req.head) pairs.emplace_back("head", std::to_string(*req.head));
  if (req.tail) pairs.emplace_back("tail", std::to_string(*req.tail));
  if (req.body) pairs.emplace_back("body", *req.body);
  auto b = start_log(c, req.sandbox_id, "logs");
  Result<http::Request> built =
      b ? b->query(pairs).build() : Result<http::Request>(cov::unexpected(std::move(b.error())));
  // Must be the same client that start_log built the request on.
  co_return co_await send_json<SandboxLogsResponse>(c.api_client, std::move(built));
}

Reply<SandboxProcessLogFiltersResponse> list_sandbox_log_processes(const SandboxApiClient& c,
                                                                   std::string sandbox_id) {
  auto b = start_log(c, sandbox_id, "processes");
  Result<http::Request> built =
      b ? b->build() : Result<http::Request>(cov::unexpected(std::move(b.error())));
  co_return co_await send_json<SandboxProcessLogFiltersResponse>(c.api_client, std::move(built));
}

// ---- Templates ---------------------------------------------------------------

rt::Task<Result<std::optional<SandboxTemplate>>> get_sandbox_template_by_name(
    const SdkClient& client, std::optional<TemplateScope> scope, std::string name) {
  // The name may be empty (an empty last segment) but never a dot segment,
  // which the URL parser would resolve into another path.
  if (name == "." || name == "..") {
    co_return cov::unexpected(SdkError::client_error(
        fmt::format("template name {} cannot be used in a request path", json::quoted_form(name))));
  }
  std::string base = "/platform/v1/sandbox-templates";
  // Both ids are needed for the scoped path, and either one being empty or a dot segment ends the
  // lookup. Without a scope the unscoped path is used.
  if (scope) {
    auto org = path_segment("organization id", scope->organization_id);
    if (!org) co_return cov::unexpected(std::move(org.error()));
    auto project = path_segment("project id", scope->project_id);
    if (!project) co_return cov::unexpected(std::move(project.error()));
    base =
        fmt::format("/platform/v1/organizations/{}/projects/{}/sandbox-templates", *org, *project);
  }
  // The name is encoded directly rather than through path_segment, which would refuse an empty
  // one. A slash in the name is encoded too, so the name stays a single segment.
  auto req = build_request(client, Method::Get,
                           fmt::format("{}/by-name/{}", base, http::percent_encode_segment(name)))
                 .header("Accept", "application/json")
                 .build();
  if (!req) co_return cov::unexpected(std::move(req.error()));
  auto sent = co_await send_request(client, std::move(*req));
  // Must come before decoding, because a 404 is an answer here and not a failure. Other errors
  // remain in `sent` and go on to the decode step.
  if (!sent && sent.error().kind() == SdkErrorKind::ServerError && sent.error().status() == 404) {
    co_return std::optional<SandboxTemplate>();
  }
  auto decoded = co_await detail::decode<SandboxTemplate>(std::move(sent));
  if (!decoded) co_return cov::unexpected(std::move(decoded.error()));
  // The trace id is dropped; only the template record is returned.
  co_return std::optional<SandboxTemplate>(std::move(decoded->value));
}

rt::Task<cov::expected<std::optional<TemplateReference>, TemplateLookupError>>
resolve_template_reference(const SdkClient& client, std::optional<TemplateScope> scope,
                           std::string name) {
  // The name is copied, not moved, because the messages and the reference below still use it.
  auto found = co_await get_sandbox_template_by_name(client, std::move(scope), name);
  // Fills only the sdk half of the error; the missing-field cases below fill only the message.
  // TemplateLookupError::text() relies on this split.
  if (!found) co_return cov::unexpected(TemplateLookupError{std::move(found.error()), {}});
  // An unknown template is a success holding nullopt, so callers must check both the Result and
  // the optional.
  if (!*found) co_return std::optional<TemplateReference>();
  const SandboxTemplate& t = **found;
  auto missing = [&](const char* what) {
    return cov::unexpected(TemplateLookupError{
        std::nullopt,
        fmt::format("platform returned a template lookup for '{}' without {}", name, what)});
  };
  // These three checks make the dereferences below valid. They run in order, so a record lacking
  // several fields reports only the first.
  if (!t.id) co_return missing("an id");
  if (!t.name) co_return missing("a name");
  if (!t.snapshot_id) co_return missing("a snapshot id");
  json::Object ref;
  ref.set("templateId", *t.id);
  ref.set("name", *t.name);
  // Keeps the name as the caller asked for it, next to the name the platform returned above.
  ref.set("reference", name);
  ref.set("snapshotId", *t.snapshot_id);
  // A record that does not say whether it is public is treated as not public.
  ref.set("public", t.public_.value_or(false));
  // The snapshot format version travels beside the JSON and may be absent; it is not among the
  // required fields.
  co_return std::optional<TemplateReference>(
      TemplateReference{t.snapshot_format_version, json::Value(std::move(ref))});
}

}  // namespace cov::sdk::sandboxes
