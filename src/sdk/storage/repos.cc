// Repository operations: creation and deletion, status, forks, metadata,
// refs, branches, the listing and the operations log. Each request is sent
// once; the JavaScript methods rerun the whole operation.
#include <fmt/format.h>

#include "http/url.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {

namespace {

using http::Method;

// Sends once and decodes the whole answer.
template <class T>
Task<Traced<T>> fetch_once(const ArtifactStorageClient& c, Result<StorageRequest> request) {
  // A request that could not be built, such as one with a refused repository name, arrives as an
  // error and ends here before anything is sent. Callers can therefore pass the result of
  // build_repo_request straight in.
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_storage_request(c, *request);
  // The trace id is moved out only after the send has finished with the request, which it takes by
  // reference.
  co_return co_await decode_storage_json<T>(std::move(sent), std::move(request->trace_id),
                                            kWholeReplyOptions);
}

// Sends once; the trace id on 2xx.
Task<std::string> finish_once(const ArtifactStorageClient& c, Result<StorageRequest> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_storage_request(c, *request);
  co_return co_await finish_storage_request(std::move(sent), std::move(request->trace_id));
}

}  // namespace

Task<std::string> create_repo(const ArtifactStorageClient& c, const std::string& project,
                              const std::string& name, std::optional<std::string> default_branch,
                              std::optional<std::string> kind, const GitCredential& cred) {
  auto request = build_repo_request(c, Method::Post, project, name, std::nullopt, cred.gitUsername,
                                    cred.token);
  // A refused name leaves no builder to add a body to. The error is not handled here but travels
  // on to finish_once, which returns it.
  if (request) {
    // An absent default branch becomes "main"; an empty string counts as given and is written as
    // it stands.
    request->builder.json(
        json::write(CreateRepoBody{default_branch.value_or("main"), std::move(kind)}));
  }
  co_return co_await finish_once(c, std::move(request));
}

Task<std::string> delete_repo(const ArtifactStorageClient& c, const std::string& project,
                              const std::string& name, const GitCredential& cred) {
  // With no sub-path the DELETE addresses the repository itself.
  co_return co_await finish_once(c, build_repo_request(c, Method::Delete, project, name,
                                                       std::nullopt, cred.gitUsername, cred.token));
}

// The status text is not checked against a list here; archive_repo and restore_repo are the
// callers that fix it to "readonly" and "active".
Task<std::string> set_repo_status(const ArtifactStorageClient& c, const std::string& project,
                                  const std::string& name, std::string_view status) {
  auto cred = co_await project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // The query travels inside the sub-path, which build_repo_request appends as given, so the value
  // has to be encoded here. "readonly" gives "status?status=readonly".
  std::string subpath = "status?status=" + http::percent_encode_segment(status);
  co_return co_await finish_once(c, build_repo_request(c, Method::Put, project, name, subpath,
                                                       cred->gitUsername, cred->token));
}

Task<std::string> archive_repo(const ArtifactStorageClient& c, const std::string& project,
                               const std::string& name) {
  co_return co_await set_repo_status(c, project, name, "readonly");
}

Task<std::string> restore_repo(const ArtifactStorageClient& c, const std::string& project,
                               const std::string& name) {
  co_return co_await set_repo_status(c, project, name, "active");
}

// The POST goes to `name`, with `base` as the last path segment, under a credential for the whole
// project rather than for one repository.
Task<std::string> fork_repo(const ArtifactStorageClient& c, const std::string& project,
                            const std::string& name, const std::string& base) {
  auto cred = co_await project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // `base` passes only the segment rules, not check_repo_name. Encoding keeps a "/" inside it from
  // adding a path level.
  auto encoded = segment("fork base repository", base);
  if (!encoded) co_return cov::unexpected(std::move(encoded.error()));
  co_return co_await finish_once(
      c, build_repo_request(c, Method::Post, project, name, "fork/" + *encoded, cred->gitUsername,
                            cred->token));
}

Task<Traced<RepoMetaInfo>> get_repo_meta(const ArtifactStorageClient& c, const std::string& project,
                                         const std::string& name, const GitCredential& cred) {
  co_return co_await fetch_once<RepoMetaInfo>(
      c, build_repo_request(c, Method::Get, project, name, "meta", cred.gitUsername, cred.token));
}

Task<Traced<ListRefsResponse>> list_refs(const ArtifactStorageClient& c, const std::string& project,
                                         const std::string& name, const GitCredential& cred) {
  co_return co_await fetch_once<ListRefsResponse>(
      c, build_repo_request(c, Method::Get, project, name, "refs", cred.gitUsername, cred.token));
}

// Uses a credential scoped to this repository, unlike fork_repo and set_repo_status, which take
// the project's.
Task<std::string> delete_branch(const ArtifactStorageClient& c, const std::string& project,
                                const std::string& name, const std::string& branch) {
  auto cred = co_await repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // Branch names often contain "/": "feature/x" must stay one segment, or the DELETE would address
  // a different path.
  auto encoded = segment("branch name", branch);
  if (!encoded) co_return cov::unexpected(std::move(encoded.error()));
  co_return co_await finish_once(
      c, build_repo_request(c, Method::Delete, project, name, "branches/" + *encoded,
                            cred->gitUsername, cred->token));
}

Task<Traced<ListBranchesResponse>> list_branches(const ArtifactStorageClient& c,
                                                 const std::string& project,
                                                 const std::string& name,
                                                 const GitCredential& cred) {
  // A single request, without the page loop of list_repos.
  co_return co_await fetch_once<ListBranchesResponse>(
      c,
      build_repo_request(c, Method::Get, project, name, "branches", cred.gitUsername, cred.token));
}

// Gathers pages until one comes without a cursor. With 2,300 repositories and full pages that
// takes three requests, of 1000, 1000 and 300 entries.
Task<Traced<ListReposResponse>> list_repos(const ArtifactStorageClient& c,
                                           const std::string& project,
                                           std::optional<std::string> kind) {
  // Taken once, before the loop, so the same credential serves every page.
  auto cred = co_await project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // Holds the cursors met so far, so that a service repeating one ends the listing with an error
  // instead of looping forever.
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  // next_after stays empty because the result already holds every page.
  ListReposResponse all{project, {}, std::nullopt};
  for (;;) {
    // Rebuilt for each page, since the cursor changes; `kind` is copied rather than moved because
    // the next page needs it again.
    std::vector<std::pair<std::string, std::string>> query;
    if (kind) query.emplace_back("kind", *kind);
    // An empty optional compares unequal to the text, so a missing kind needs no check of its own.
    if (kind == "filesystem") query.emplace_back("fresh", "true");
    // Absent on the first request, which starts the listing from the beginning.
    if (cursor) query.emplace_back("after", *cursor);
    query.emplace_back("limit", "1000");
    // The project is one path segment like everywhere else.
    std::string url =
        fmt::format("{}/project/{}/repos?{}", c.repo_base_url,
                    http::percent_encode_segment(project), http::form_urlencode(query));
    auto page = co_await fetch_once<ListReposResponse>(
        c, build_storage_request(c, Method::Get, std::move(url), cred->gitUsername, cred->token));
    // One failed page fails the whole listing; the entries gathered so far are dropped, so a
    // caller never takes a partial list for a full one.
    if (!page) co_return cov::unexpected(std::move(page.error()));
    for (Repo& r : page->value.repos) all.repos.push_back(std::move(r));
    // The missing cursor alone marks the end, not the page size: a short or even empty page with a
    // cursor is followed by another request. The trace id returned is that of the last page.
    if (!page->value.next_after)
      co_return Traced<ListReposResponse>{std::move(all), page->trace_id};
    // Must run before the cursor is used again, as it refuses an empty or repeated one.
    auto next = check_page_cursor(seen, std::move(*page->value.next_after), "repository listing");
    if (!next) co_return cov::unexpected(std::move(next.error()));
    cursor = std::move(*next);
  }
}

std::string write_list_repos_json(const ListReposResponse& r) { return json::write(r); }

// Pages like list_repos, but returns the merged log already written as JSON text.
Task<Traced<std::string>> list_operations(const ArtifactStorageClient& c,
                                          const std::string& project, const std::string& name) {
  auto cred = co_await project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  // This "project/name" is a label in the output, not part of a URL, so neither half is encoded.
  ListOperationsResponse all{project + "/" + name, {}, std::nullopt};
  for (;;) {
    std::string subpath = "admin/operations?limit=1000";
    // The limit is already in the sub-path, so the cursor is joined with "&". It is encoded
    // because the sub-path is not encoded later.
    if (cursor) subpath += "&after=" + http::percent_encode_segment(*cursor);
    auto page = co_await fetch_once<ListOperationsResponse>(
        c,
        build_repo_request(c, Method::Get, project, name, subpath, cred->gitUsername, cred->token));
    if (!page) co_return cov::unexpected(std::move(page.error()));
    for (Operation& op : page->value.operations) all.operations.push_back(std::move(op));
    if (!page->value.next_after) {
      // Written only now, from the merged record, so the text is one document and not a chain of
      // pages.
      co_return Traced<std::string>{json::write(all), std::move(page->trace_id)};
    }
    auto next = check_page_cursor(seen, std::move(*page->value.next_after), "operation listing");
    if (!next) co_return cov::unexpected(std::move(next.error()));
    cursor = std::move(*next);
  }
}

}  // namespace cov::sdk::storage
