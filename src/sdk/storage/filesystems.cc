// Native filesystem operations: head, directory listing, snapshot history,
// retention and deletion, forks. Every request goes through the storage
// retry.
#include "http/url.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {

namespace {

using http::Method;

// Takes the request as a Result so that callers can pass build_repo_request's answer straight in;
// a failed build returns its error and nothing is sent. The trace id is moved out only after the
// send, which still uses the request.
template <class T>
Task<Traced<T>> fetch_retried(const ArtifactStorageClient& c, Result<StorageRequest> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_with_retry(c, *request);
  co_return co_await decode_storage_json<T>(std::move(sent), std::move(request->trace_id));
}

// The counterpart of fetch_retried for calls that yield a bare string instead of a decoded value
// with its trace id.
Task<std::string> finish_retried(const ArtifactStorageClient& c, Result<StorageRequest> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_with_retry(c, *request);
  co_return co_await finish_storage_request(std::move(sent), std::move(request->trace_id));
}

}  // namespace

Task<Traced<NativeHeadResponse>> get_filesystem_head(const ArtifactStorageClient& c,
                                                     const std::string& project,
                                                     const std::string& name,
                                                     const GitCredential& cred) {
  co_return co_await fetch_retried<NativeHeadResponse>(
      c,
      build_repo_request(c, Method::Get, project, name, "fs/head", cred.gitUsername, cred.token));
}

// Follows the cursor through all pages and returns their entries merged into one JSON listing,
// with the trace id of the last page. An error on any page drops what was gathered, so a caller
// never gets a partial listing.
Task<Traced<std::string>> list_filesystem_tree(const ArtifactStorageClient& c,
                                               const std::string& project, const std::string& name,
                                               const std::string& path,
                                               const std::string& selector) {
  constexpr std::uint32_t kPageSize = 1000;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  TreeListing all;
  for (;;) {
    // An empty path skips the check and is still sent, as an empty path parameter.
    if (!path.empty()) {
      if (auto ok = check_native_path(path); !ok) co_return cov::unexpected(std::move(ok.error()));
    }
    auto snapshot = parse_snapshot_selector(selector);
    if (!snapshot) co_return cov::unexpected(std::move(snapshot.error()));
    std::vector<std::pair<std::string, std::string>> query;
    // The outer layer of snapshot holds a parse error, the inner one is empty when the selector
    // names no snapshot; the parameter is then left out.
    if (*snapshot) query.emplace_back("snapshot", **snapshot);
    query.emplace_back("path", path);
    if (cursor) query.emplace_back("after", *cursor);
    query.emplace_back("limit", std::to_string(kPageSize));
    // Asked for again on each page, so a long listing does not hang on the credential obtained at
    // its start.
    auto cred = co_await repo_credential(c, project, name);
    if (!cred) co_return cov::unexpected(std::move(cred.error()));
    auto page = co_await fetch_retried<TreePage>(
        c, build_repo_request(c, Method::Get, project, name,
                              "fs/entries?" + http::form_urlencode(query), cred->gitUsername,
                              cred->token));
    if (!page) co_return cov::unexpected(std::move(page.error()));
    for (TreeEntry& e : page->value.entries) all.entries.push_back(std::move(e));
    // The truncated flag alone decides the end; a cursor on a page that is not truncated is
    // ignored.
    if (!page->value.truncated) {
      co_return Traced<std::string>{json::write(json::to_value(all)), std::move(page->trace_id)};
    }
    auto& next = page->value.next_after;
    // A cursor seen before would make the loop run in circles: after "a" and "b", a second "a"
    // fails to insert and ends the listing with an error. The null test must come first, and
    // insert copies the cursor, which is moved from below.
    if (!next || next->empty() || !seen.insert(*next).second) {
      co_return cov::unexpected(
          SdkError::client_error("directory listing truncated without a fresh pagination cursor"));
    }
    cursor = std::move(*next);
  }
}

// Gathers the permanent snapshots of all pages into one JSON listing. Here a missing next_after
// marks the end, so an empty cursor is an error and not a last page.
Task<Traced<std::string>> list_filesystem_snapshots(const ArtifactStorageClient& c,
                                                    const std::string& project,
                                                    const std::string& name,
                                                    const GitCredential& cred) {
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  SnapshotListing kept;
  for (;;) {
    std::string subpath = "fs/snapshots?limit=1000";
    // This query is put together by hand, so the cursor must be encoded here to keep its
    // characters from being read as query syntax.
    if (cursor) subpath += "&after=" + http::percent_encode_segment(*cursor);
    auto page = co_await fetch_retried<NativeFilesystemSnapshotPage>(
        c,
        build_repo_request(c, Method::Get, project, name, subpath, cred.gitUsername, cred.token));
    if (!page) co_return cov::unexpected(std::move(page.error()));
    for (NativeFilesystemSnapshot& s : page->value.snapshots) {
      // Filtering does not affect paging: a page without a permanent snapshot adds nothing, and
      // its cursor is followed all the same.
      if (s.snapshot_class == "permanent_snapshot") kept.snapshots.push_back(std::move(s));
    }
    auto& next = page->value.next_after;
    if (!next) {
      co_return Traced<std::string>{json::write(json::to_value(kept)), std::move(page->trace_id)};
    }
    if (next->empty() || !seen.insert(*next).second) {
      co_return cov::unexpected(
          SdkError::client_error("native snapshot history returned a repeated or empty cursor"));
    }
    cursor = std::move(*next);
  }
}

Task<Traced<NativeFilesystemSnapshotRetentionResponse>> retain_filesystem_snapshot(
    const ArtifactStorageClient& c, const std::string& project, const std::string& name,
    const GitCredential& cred, const std::string& message, const std::string& request_id) {
  auto request = build_repo_request(c, Method::Post, project, name, "fs/snapshots",
                                    cred.gitUsername, cred.token);
  // The body is attached only to a request that was built; a failed one goes on to fetch_retried,
  // which returns its error. request_id is part of the body, so a retried POST repeats the same
  // id.
  if (request) request->builder.json(json::write(RetainSnapshotBody{message, request_id}));
  co_return co_await fetch_retried<NativeFilesystemSnapshotRetentionResponse>(c,
                                                                              std::move(request));
}

// Takes two requests in a fixed order: the GET reads the snapshot's current permanence epoch, and
// the DELETE names it as the expected one. If the GET fails, no deletion is sent.
Task<std::string> delete_filesystem_snapshot(const ArtifactStorageClient& c,
                                             const std::string& project, const std::string& name,
                                             const GitCredential& cred,
                                             const std::string& snapshot_id) {
  auto id = segment("snapshot id", snapshot_id);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  std::string subpath = "fs/snapshots/" + *id;
  auto snapshot = co_await fetch_retried<NativeFilesystemSnapshot>(
      c, build_repo_request(c, Method::Get, project, name, subpath, cred.gitUsername, cred.token));
  if (!snapshot) co_return cov::unexpected(std::move(snapshot.error()));
  // The query is appended only after the GET was built from the bare path. Epoch 3 gives
  // "fs/snapshots/<id>?expected_permanence_epoch=3".
  subpath += "?expected_permanence_epoch=" + std::to_string(snapshot->value.permanence_epoch);
  co_return co_await finish_retried(c, build_repo_request(c, Method::Delete, project, name, subpath,
                                                          cred.gitUsername, cred.token));
}

// The POST is addressed to the repository called name, while base appears only in the path.
// Without a snapshot_id no snapshot parameter is sent.
Task<std::string> fork_filesystem(const ArtifactStorageClient& c, const std::string& project,
                                  const std::string& name, const GitCredential& cred,
                                  const std::string& base,
                                  const std::optional<std::string>& snapshot_id) {
  auto encoded = segment("fork base filesystem", base);
  if (!encoded) co_return cov::unexpected(std::move(encoded.error()));
  std::string subpath = "fork/" + *encoded;
  if (snapshot_id) subpath += "?snapshot=" + http::percent_encode_segment(*snapshot_id);
  co_return co_await finish_retried(
      c, build_repo_request(c, Method::Post, project, name, subpath, cred.gitUsername, cred.token));
}

}  // namespace cov::sdk::storage
