// src/sdk/storage owns the client of the artifact-storage service: the
// ArtifactStorageClient every repository and filesystem operation runs on,
// storage credentials and the storage project, the repository request
// builder (Basic authentication, repository-name rules, encoded segments),
// the storage sender with its own retry, and the repository and filesystem
// operations. Wire records are in records.h.
//
// A typical operation:
//
//   auto cred = co_await repo_credential(client, project, name);
//   auto req = build_repo_request(client, http::Method::Get, project, name, "fs/head",
//                                 cred->gitUsername, cred->token);
//   auto head = co_await decode_storage_json<NativeHeadResponse>(
//       co_await send_with_retry(client, *req), req->trace_id);
//
// Repository operations send once (their JavaScript methods retry the whole
// operation); filesystem operations send through send_with_retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "http/http.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/request.h"
#include "sdk/client/sdk_error.h"
#include "sdk/storage/records.h"

namespace cov::sdk::storage {

template <class T>
using Task = rt::Task<Result<T>>;

// ---- Client state ------------------------------------------------------------

// (project, repository); no repository is a credential for the whole project.
struct CredentialKey {
  std::string project;
  std::optional<std::string> repo;
  auto operator<=>(const CredentialKey&) const = default;
};

// What every clone of one client shares: the credential cache and the
// storage project, each behind its own guard.
struct SharedStorageState {
  rt::AsyncMutex cache_mu;
  std::map<CredentialKey, GitCredential> cache;  // fresh credentials only
  rt::AsyncMutex project_init;                   // one resolution at a time
  std::mutex project_mu;
  std::optional<std::string> project;  // set once, never cleared
};

// Cheap to copy: copies share the HTTP clients and the shared state.
struct ArtifactStorageClient {
  SdkClient platform_client;  // only for the storage-token request
  std::string repo_base_url;  // never ends in "/"
  http::Client repo_http;     // default User-Agent only; no headers, no timeout
  std::shared_ptr<SharedStorageState> shared;
};

// The repository service's endpoint when the API URL is neither local nor on
// an "api." host.
extern const std::string_view kDefaultRepositoryUrl;
// A local API URL (host "localhost" or "127.0.0.1") as given; "api.X" becomes
// "{scheme}://git.X"; anything else the default endpoint. Trailing "/" removed.
std::string repository_base_url(std::string_view api_url);

// Builds the repository HTTP client around `platform_client`; Http when it
// cannot be built.
Result<ArtifactStorageClient> new_artifact_storage_client(SdkClient platform_client,
                                                          std::string_view api_url);

// ---- Requests ----------------------------------------------------------------

// A started request of the repository service and the trace id of its
// traceparent. Callers add a body or headers, send it and report the trace id.
struct StorageRequest {
  RequestBuilder builder;
  std::string trace_id;
};

// The repository-name rules: not empty, at most 512 bytes, not "." or "..",
// no blank, "/", "\", control character or other white space.
Result<void> check_repo_name(std::string_view name);

// A caller's text as one path segment of a sub-path (branch, fork base,
// snapshot id): percent-encoded; "", "." and ".." would address another
// resource and are refused naming `what`.
Result<std::string> segment(std::string_view what, std::string_view value);

// {base}/project/{project}/repos/{repo}[/{subpath}] with Basic authentication
// and a fresh traceparent; ClientError when the repository name is refused.
// The sub-path is appended as given (callers encode what needs encoding).
Result<StorageRequest> build_repo_request(const ArtifactStorageClient& c, http::Method method,
                                          std::string_view project, std::string_view repo,
                                          std::optional<std::string_view> subpath,
                                          std::string_view git_username, std::string_view token);
// The same for a full URL of the repository service; a URL that does not
// parse fails when the request is sent.
StorageRequest build_storage_request(const ArtifactStorageClient& c, http::Method method,
                                     std::string url, std::string_view git_username,
                                     std::string_view token);
// {base}/{project}/{repo}, both encoded; no name rule.
std::string git_repo_url(const ArtifactStorageClient& c, std::string_view project,
                         std::string_view repo);

// ---- Sending and answers -----------------------------------------------------

// Sends once on the repository client (the request's builder is used up); a
// failed send, or a URL that does not parse, is Http.
Task<http::Response> send_storage_request(const ArtifactStorageClient& c, StorageRequest& request);

// Up to 5 attempts on transport failures, 429 and 5xx, waiting
// storage_retry_delay on the runtime's clock. Gives the answer with its
// status already mapped by check_storage_response (so the last 429 or 5xx is
// its ServerError); callers may map it again, which a 2xx answer passes.
Task<http::Response> send_with_retry(const ArtifactStorageClient& c, StorageRequest& request);

inline constexpr int kStorageAttempts = 5;
// The wait after failed attempt n (from 0): 50 ms * 2^n, or the larger of that
// and Retry-After seconds, never more than 2 s when Retry-After is given.
std::chrono::nanoseconds storage_retry_delay(int attempt, std::optional<std::uint64_t> retry_after);
// The Retry-After header in whole seconds, or nothing (dates included).
std::optional<std::uint64_t> retry_after(const http::Headers& headers);

// The storage schedule for sdk::retry_with, of storage requests and signed
// uploads alike: kStorageAttempts attempts, the wait before retry n being
// storage_retry_delay of the failed attempt's answer.
struct StorageSchedule {
  const std::optional<std::uint64_t>* retry_after;  // of the failed attempt's answer
  std::optional<std::chrono::nanoseconds> operator()(int retry, const SdkError&) const {
    if (retry >= kStorageAttempts) return std::nullopt;
    return storage_retry_delay(retry - 1, *retry_after);
  }
};

// 2xx passes; 401, 403 and other statuses give their error with the body
// text (no fallback wording: an empty body gives an empty message).
Task<http::Response> check_storage_response(http::Response response);
// The body text of a failed answer: lossy UTF-8, cut to a prefix, empty when
// unreadable.
rt::Task<std::string> storage_body_text(http::Response response);
// The trace id on 2xx (body dropped unread), else the mapped error.
Task<std::string> finish_storage_request(Result<http::Response> response, std::string trace_id);

// The body if and only if it is exactly `expected` bytes long; stops reading
// as soon as it would be longer.
rt::Task<std::optional<std::string>> read_body_limited(http::Response response,
                                                       std::uint64_t expected);

// Answers decoded into memory are capped far above any legitimate one.
inline constexpr std::size_t kMaxStorageReply = 64u << 20;
// Reads a whole accepted body; Http when it cannot be read, ClientError past
// the cap.
Task<std::string> read_storage_body(http::Response response);

// Filesystem answers: what follows the JSON value is not examined.
inline constexpr json::ReadOptions kStorageReplyOptions{.ignore_trailing = true, .max_depth = 128};
// Repository answers are decoded whole: only white space may follow the value.
inline constexpr json::ReadOptions kWholeReplyOptions{.ignore_trailing = false, .max_depth = 128};

// Status check, whole body, JSON decode with the failing field's path.
template <class T>
Task<Traced<T>> decode_storage_json(Result<http::Response> sent, std::string trace_id,
                                    json::ReadOptions options = kStorageReplyOptions) {
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto ok = co_await check_storage_response(std::move(*sent));
  if (!ok) co_return cov::unexpected(std::move(ok.error()));
  auto body = co_await read_storage_body(std::move(*ok));
  if (!body) co_return cov::unexpected(std::move(body.error()));
  auto value = json::read<T>(*body, options);
  if (!value) co_return cov::unexpected(SdkError::json_path(std::move(value.error())));
  co_return Traced<T>{std::move(*value), std::move(trace_id)};
}

// ---- Credentials and project -------------------------------------------------

// The user name of the environment credential without COVALMERIC_GIT_USERNAME.
inline constexpr std::string_view kPlaceholderGitUsername = "x";

// COVALMERIC_GIT_TOKEN (and COVALMERIC_GIT_USERNAME), read anew on each call.
std::optional<GitCredential> env_git_credential();
// An RFC 3339 timestamp with offset as whole milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// expiresAt lies more than 30 s after `now_ms`; unreadable is never fresh.
bool credential_is_fresh(std::string_view expires_at, std::int64_t now_ms);
bool credential_is_fresh(std::string_view expires_at);

// Always asks the platform (POST /artifact-storage/v1/token); no cache.
Task<GitCredential> fetch_storage_credential(const ArtifactStorageClient& c,
                                             std::optional<std::string> repo);
// The environment credential, a fresh cached one, or a fetched one (cached
// when fresh).
Task<GitCredential> project_credential(const ArtifactStorageClient& c, std::string project);
// As project_credential, scoped to `repo`; a fresh project credential for
// every repository ("*") also serves.
Task<GitCredential> repo_credential(const ArtifactStorageClient& c, std::string project,
                                    std::string repo);

// The "iss" claim of a JWT's payload (the signature is not checked).
Result<std::string> project_from_token(std::string_view token);
// The storage project, resolved once per client; a failure leaves the
// project unresolved.
Task<std::string> resolve_storage_project(const ArtifactStorageClient& c);

// ---- Listings and native paths -----------------------------------------------

// An empty or already seen cursor fails with "{label} returned an empty or
// repeated pagination cursor".
Result<std::string> check_page_cursor(std::set<std::string>& seen, std::string cursor,
                                      std::string_view label);

Result<void> check_native_path(std::string_view path);
// nullopt for the head ("", "main", "refs/heads/main"), else the 64-digit
// hexadecimal snapshot id as given.
Result<std::optional<std::string>> parse_snapshot_selector(std::string_view selector);
// The main-head rule of refs written to or read from a filesystem.
bool names_main_head(std::string_view ref);

// ---- Repository operations ---------------------------------------------------

Task<std::string> create_repo(const ArtifactStorageClient& c, const std::string& project,
                              const std::string& name, std::optional<std::string> default_branch,
                              std::optional<std::string> kind, const GitCredential& cred);
Task<std::string> delete_repo(const ArtifactStorageClient& c, const std::string& project,
                              const std::string& name, const GitCredential& cred);
// Take the project credential themselves.
Task<std::string> set_repo_status(const ArtifactStorageClient& c, const std::string& project,
                                  const std::string& name, std::string_view status);
Task<std::string> archive_repo(const ArtifactStorageClient& c, const std::string& project,
                               const std::string& name);
Task<std::string> restore_repo(const ArtifactStorageClient& c, const std::string& project,
                               const std::string& name);
Task<std::string> fork_repo(const ArtifactStorageClient& c, const std::string& project,
                            const std::string& name, const std::string& base);
Task<Traced<RepoMetaInfo>> get_repo_meta(const ArtifactStorageClient& c, const std::string& project,
                                         const std::string& name, const GitCredential& cred);
Task<Traced<ListRefsResponse>> list_refs(const ArtifactStorageClient& c, const std::string& project,
                                         const std::string& name, const GitCredential& cred);
// Takes the repository credential itself.
Task<std::string> delete_branch(const ArtifactStorageClient& c, const std::string& project,
                                const std::string& name, const std::string& branch);
Task<Traced<ListBranchesResponse>> list_branches(const ArtifactStorageClient& c,
                                                 const std::string& project,
                                                 const std::string& name,
                                                 const GitCredential& cred);
// Every page; `project` of the result is the one asked for. Takes the
// project credential itself.
Task<Traced<ListReposResponse>> list_repos(const ArtifactStorageClient& c,
                                           const std::string& project,
                                           std::optional<std::string> kind);
std::string write_list_repos_json(const ListReposResponse& r);
// The whole log as JSON text ({repo: "project/name", operations, next_after:
// null}) and the trace id of the last page.
Task<Traced<std::string>> list_operations(const ArtifactStorageClient& c,
                                          const std::string& project, const std::string& name);

// ---- Filesystem operations ---------------------------------------------------

Task<Traced<NativeHeadResponse>> get_filesystem_head(const ArtifactStorageClient& c,
                                                     const std::string& project,
                                                     const std::string& name,
                                                     const GitCredential& cred);
// Every page of one directory; takes the repository credential before each
// page. The JSON text is {"entries":[…]} with each entry's keys sorted.
Task<Traced<std::string>> list_filesystem_tree(const ArtifactStorageClient& c,
                                               const std::string& project, const std::string& name,
                                               const std::string& path,
                                               const std::string& selector);
// The permanent snapshots of every page as {"snapshots":[…]}, keys sorted.
Task<Traced<std::string>> list_filesystem_snapshots(const ArtifactStorageClient& c,
                                                    const std::string& project,
                                                    const std::string& name,
                                                    const GitCredential& cred);
Task<Traced<NativeFilesystemSnapshotRetentionResponse>> retain_filesystem_snapshot(
    const ArtifactStorageClient& c, const std::string& project, const std::string& name,
    const GitCredential& cred, const std::string& message, const std::string& request_id);
// GET of the snapshot for its permanence epoch, then the DELETE; the trace id
// of the DELETE.
Task<std::string> delete_filesystem_snapshot(const ArtifactStorageClient& c,
                                             const std::string& project, const std::string& name,
                                             const GitCredential& cred,
                                             const std::string& snapshot_id);
Task<std::string> fork_filesystem(const ArtifactStorageClient& c, const std::string& project,
                                  const std::string& name, const GitCredential& cred,
                                  const std::string& base,
                                  const std::optional<std::string>& snapshot_id);

}  // namespace cov::sdk::storage
