// NativeRepositoryClient: the JavaScript class over the artifact storage.
// Every method resolves the object's storage project first (a failure is
// final for that call), then runs one operation of src/sdk/storage, under the
// binding retry unless its requests carry the storage retry themselves, and
// hands back JSON text with its trace id, or a bare text.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/frame.h"
#include "node/repository_client.h"
#include "node/repository_ingest.h"
#include "runtime/channel.h"
#include "runtime/task_set.h"
#include "sdk/client/config.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/result_records.h"
#include "sdk/client/result_text.h"
#include "sdk/storage/storage.h"

namespace cov::node {

template <>
struct ClassTraits<RepositoryClient> {
  static constexpr const char* name = "NativeRepositoryClient";
  static constexpr napi_type_tag tag{0x4086d87990a6dc0fULL, 0x6c54686b7f9e7986ULL};
};

namespace {

namespace st = sdk::storage;
using sdk::JsResult;
using AsyncJson = rt::Task<JsResult<sdk::JsonResult>>;
using AsyncText = rt::Task<JsResult<std::string>>;
// An attempt's JSON text and the trace id of the request that produced it.
using Rendered = sdk::Result<sdk::Traced<std::string>>;
using Client = st::ArtifactStorageClient;
using sdk::trace_text;

sdk::JsError usage(std::string_view message) {
  return sdk::make_js_error("sdk_usage", std::nullopt, message);
}

JsResult<sdk::JsonResult> json_of(Rendered r) {
  if (!r) return cov::unexpected(sdk::to_js_error(r.error()));
  return sdk::JsonResult{std::move(r->trace_id), std::move(r->value)};
}

template <class T>
Rendered written(sdk::Result<sdk::Traced<T>> r) {
  if (!r) return cov::unexpected(std::move(r.error()));
  return sdk::Traced<std::string>{json::write(r->value), std::move(r->trace_id)};
}

// ---- Rows ------------------------------------------------------------------------
//
// Most methods resolve the object's storage project (its failure rejects the
// call at once, never retried), then run one attempt on the project, once or
// under the binding retry, and render its outcome:
//
//   project_method<&list_refs_attempt, retried, json_text, S>("listRefs")
//
// with `once` and `retried` of the frame and the renderings of
// sdk/client/result_text.h or json_text below.
//
// The task copies the client first and reads nothing more of the native
// object, which the JavaScript side may drop while the call runs.

// An attempt's own JSON text.
inline constexpr struct JsonText {
  JsResult<sdk::JsonResult> operator()(Rendered r) const { return json_of(std::move(r)); }
} json_text;

// One try on the resolved project.
template <class R, class E>
using ProjectAttempt = detail::Attempt<R, E, const Client&, const std::string&>;

// Resolves the project, then tries under Retry: compiled once for each
// result type and retry, not once for every row. The attempt stays here, as
// its tasks may refer to the values it holds.
template <auto Retry, class R, class E>
rt::Task<R> in_project(Client c, ProjectAttempt<R, E> attempt, R (*failed)(E)) {
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(std::move(project.error()));
  auto r = co_await Retry([&] { return attempt(c, *project); });
  if (r) co_return std::move(*r);
  co_return failed(std::move(r.error()));
}

template <auto Attempt, auto Retry, auto Render>
struct InProject {
  template <class... A>
  using Outcome = typename std::invoke_result_t<decltype(Attempt), const Client&,
                                                const std::string&, const A&...>::value_type;
  template <class... A>
  using Out = std::invoke_result_t<decltype(Render), Outcome<A...>>;

  // Runs on the task's thread when the call starts: the client is copied
  // then, and nothing more is read of `self`.
  template <class... A>
  static rt::Task<Out<A...>> call(const RepositoryClient& self, A... a) {
    using Rd = detail::Rendering<Outcome<A...>, Render>;
    return in_project<Retry>(
        self.storage,
        ProjectAttempt<typename Rd::R, typename Rd::E>(
            [... a = std::move(a)](const Client& c, const std::string& project) {
              return Rd::after(Attempt(c, project, a...));
            }),
        &Rd::failed);
  }
};

template <auto Attempt, auto Retry, auto Render, class... Cs>
PropertyRecord project_method(const char* name) {
  return async_method<RepositoryClient,
                      &InProject<Attempt, Retry, Render>::template call<typename Cs::type...>,
                      Cs...>(name);
}

// ---- Construction ------------------------------------------------------------

cov::expected<std::unique_ptr<RepositoryClient>, sdk::JsError> make_client(
    std::string api_url, std::optional<std::string> api_key,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> user_agent, std::optional<double> request_timeout_sec) {
  auto config = sdk::client_config(
      api_url, {std::move(api_key), std::move(organization_id), std::move(project_id),
                std::move(user_agent), request_timeout_sec});
  if (!config) return cov::unexpected(std::move(config.error()));
  auto platform = sdk::build_sdk_client(std::move(*config));
  if (!platform) return cov::unexpected(sdk::to_js_error(platform.error()));
  auto storage = st::new_artifact_storage_client(std::move(*platform), api_url);
  if (!storage) return cov::unexpected(sdk::to_js_error(storage.error()));
  return std::make_unique<RepositoryClient>(RepositoryClient{std::move(*storage)});
}

// ---- Repositories ------------------------------------------------------------

sdk::Result<sdk::Traced<std::string>> created_repo(const Client& c, const std::string& project,
                                                   const std::string& name,
                                                   sdk::Result<std::string> trace) {
  if (!trace) return cov::unexpected(std::move(trace.error()));
  return sdk::Traced<std::string>{
      json::write(st::CreatedRepo{name, st::git_repo_url(c, project, name)}), std::move(*trace)};
}

st::Task<sdk::Traced<std::string>> create_repo_attempt(const Client& c, const std::string& project,
                                                       const std::string& name,
                                                       const std::optional<std::string>& branch) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return created_repo(c, project, name,
                         co_await st::create_repo(c, project, name, branch, std::nullopt, *cred));
}

st::Task<std::string> delete_repo_attempt(const Client& c, const std::string& project,
                                          const std::string& name) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return co_await st::delete_repo(c, project, name, *cred);
}

st::Task<sdk::Traced<std::string>> fork_repo_attempt(const Client& c, const std::string& project,
                                                     const std::string& name,
                                                     const std::string& base) {
  auto trace = co_await st::fork_repo(c, project, name, base);
  if (!trace) co_return cov::unexpected(std::move(trace.error()));
  co_return sdk::Traced<std::string>{
      json::write(st::ForkedRepo{base, name, st::git_repo_url(c, project, name)}),
      std::move(*trace)};
}

st::Task<sdk::Traced<std::string>> list_refs_attempt(const Client& c, const std::string& project,
                                                     const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(co_await st::list_refs(c, project, name, *cred));
}

st::Task<sdk::Traced<std::string>> list_branches_attempt(const Client& c,
                                                         const std::string& project,
                                                         const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(co_await st::list_branches(c, project, name, *cred));
}

// The two listings of repoInfo, driven together: each finishes into its slot
// and reports on `done`. The first failure stops the other listing, which is
// cancelled and awaited before the call returns.
struct InfoListings {
  rt::Channel<int> done{2};
  std::atomic<bool> reported[2] = {false, false};
  sdk::Result<sdk::Traced<st::ListBranchesResponse>> branches;
  sdk::Result<sdk::Traced<st::ListRefsResponse>> refs;
  // A listing that ended without reporting (an exception escaped it) closes
  // `done`, so the wait ends.
  void ended(int i) {
    if (!reported[i].load()) done.close();
  }
};

rt::Task<void> branches_listing(std::shared_ptr<InfoListings> j, Client c, std::string project,
                                std::string name, st::GitCredential cred) {
  j->branches = co_await st::list_branches(c, project, name, cred);
  j->reported[0] = true;
  co_await j->done.send(0);
}

rt::Task<void> refs_listing(std::shared_ptr<InfoListings> j, Client c, std::string project,
                            std::string name, st::GitCredential cred) {
  j->refs = co_await st::list_refs(c, project, name, cred);
  j->reported[1] = true;
  co_await j->done.send(1);
}

st::Task<sdk::Traced<std::string>> repo_info_attempt(const Client& c, const std::string& project,
                                                     const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto j = std::make_shared<InfoListings>();
  rt::TaskSet listings;
  listings.spawn(branches_listing(j, c, project, name, *cred), [j] { j->ended(0); });
  listings.spawn(refs_listing(j, c, project, name, *cred), [j] { j->ended(1); });
  std::optional<sdk::SdkError> failure;
  for (int i = 0; i < 2 && !failure; ++i) {
    auto which = co_await j->done.receive();
    if (!which) {
      failure = sdk::SdkError::client_error("repository listing was interrupted");
    } else if (*which == 0 && !j->branches) {
      failure = std::move(j->branches.error());
    } else if (*which == 1 && !j->refs) {
      failure = std::move(j->refs.error());
    }
  }
  if (failure) {
    co_await listings.stop();
    co_return cov::unexpected(std::move(*failure));
  }
  co_await listings.join();
  st::RepoSummary summary{name, st::git_repo_url(c, project, name),
                          std::move(j->branches->value.branches), std::move(j->refs->value.refs)};
  co_return sdk::Traced<std::string>{json::write(summary), std::move(j->refs->trace_id)};
}

st::Task<sdk::Traced<std::string>> list_repos_attempt(const Client& c, const std::string& project,
                                                      std::optional<std::string> kind) {
  auto listing = co_await st::list_repos(c, project, std::move(kind));
  if (!listing) co_return cov::unexpected(std::move(listing.error()));
  co_return sdk::Traced<std::string>{st::write_list_repos_json(listing->value),
                                     std::move(listing->trace_id)};
}

st::Task<sdk::Traced<std::string>> list_all_repos(const Client& c, const std::string& project) {
  co_return co_await list_repos_attempt(c, project, std::nullopt);
}

st::Task<std::string> git_repo_url_attempt(const Client& c, const std::string& project,
                                           const std::string& name) {
  co_return st::git_repo_url(c, project, name);
}

st::Task<std::string> git_credential_attempt(const Client& c, const std::string& project,
                                             const std::optional<std::string>& name) {
  // Two statements (g++ 12: see rt::Task).
  sdk::Result<st::GitCredential> cred;
  if (name) {
    cred = co_await st::repo_credential(c, project, *name);
  } else {
    cred = co_await st::project_credential(c, project);
  }
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return json::write(*cred);
}

// ---- Filesystems ---------------------------------------------------------------

// A failure after which the server may still have carried the request out.
bool leaves_open_whether_applied(const sdk::SdkError& e) {
  if (e.kind() == sdk::SdkErrorKind::ServerError) return e.status() >= 500 && e.status() <= 599;
  return e.kind() == sdk::SdkErrorKind::Http && e.is_http_timeout();
}

bool is_status(const sdk::SdkError& e, std::uint16_t status) {
  return e.kind() == sdk::SdkErrorKind::ServerError && e.status() == status;
}

st::Task<std::string> create_filesystem_attempt(const Client& c, const std::string& project,
                                                const std::string& name, bool& possibly_applied) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  std::optional<std::string> branch = "main", kind = "filesystem";
  auto trace = co_await st::create_repo(c, project, name, branch, kind, *cred);
  if (trace) co_return json::write(st::CreatedFilesystem{"main", std::move(*trace)});
  if (is_status(trace.error(), 409) && possibly_applied) {
    // An earlier attempt may have created it: accept it when it is a filesystem.
    auto meta = co_await st::get_repo_meta(c, project, name, *cred);
    if (!meta) co_return cov::unexpected(std::move(meta.error()));
    if (meta->value.kind == "filesystem") {
      co_return json::write(st::CreatedFilesystem{std::move(meta->value.default_branch), ""});
    }
    co_return cov::unexpected(sdk::SdkError::client_error(
        fmt::format("a non-filesystem repo named {} already exists", name)));
  }
  if (leaves_open_whether_applied(trace.error())) possibly_applied = true;
  co_return cov::unexpected(std::move(trace.error()));
}

AsyncText create_filesystem(const RepositoryClient& self, std::string name) {
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(std::move(project.error()));
  bool possibly_applied = false;
  co_return trace_text(co_await sdk::retry_sdk_call(
      [&] { return create_filesystem_attempt(c, *project, name, possibly_applied); }));
}

st::Task<std::string> delete_filesystem_attempt(const Client& c, const std::string& project,
                                                const std::string& name, bool& possibly_applied) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto trace = co_await st::delete_repo(c, project, name, *cred);
  if (trace) co_return std::move(*trace);
  // Gone after an attempt that may have deleted it: done.
  if (is_status(trace.error(), 404) && possibly_applied) co_return std::string();
  if (leaves_open_whether_applied(trace.error())) possibly_applied = true;
  co_return cov::unexpected(std::move(trace.error()));
}

AsyncText delete_filesystem(const RepositoryClient& self, std::string name) {
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(std::move(project.error()));
  bool possibly_applied = false;
  co_return trace_text(co_await sdk::retry_sdk_call(
      [&] { return delete_filesystem_attempt(c, *project, name, possibly_applied); }));
}

st::Task<sdk::Traced<std::string>> filesystem_meta_attempt(const Client& c,
                                                           const std::string& project,
                                                           const std::string& name) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(co_await st::get_repo_meta(c, project, name, *cred));
}

st::Task<sdk::Traced<std::string>> list_filesystems_attempt(const Client& c,
                                                            const std::string& project) {
  std::optional<std::string> kind = "filesystem";
  co_return co_await list_repos_attempt(c, project, kind);
}

st::Task<sdk::Traced<std::string>> ref_status_attempt(const Client& c, const std::string& project,
                                                      const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto head = co_await st::get_filesystem_head(c, project, name, *cred);
  if (!head) co_return cov::unexpected(std::move(head.error()));
  co_return sdk::Traced<std::string>{
      json::write(st::RefStatus{head->value.generation, std::move(head->value.snapshot_id)}),
      std::move(head->trace_id)};
}

AsyncJson filesystem_ref_status(const RepositoryClient& self, std::string name, std::string ref) {
  if (!st::names_main_head(ref)) {
    co_return cov::unexpected(usage("native filesystem status must target the main head"));
  }
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(std::move(project.error()));
  co_return json_of(
      co_await sdk::retry_sdk_call([&] { return ref_status_attempt(c, *project, name); }));
}

st::Task<sdk::Traced<std::string>> snapshots_once(const Client& c, const std::string& project,
                                                  const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return co_await st::list_filesystem_snapshots(c, project, name, *cred);
}

st::Task<std::string> delete_snapshot_once(const Client& c, const std::string& project,
                                           const std::string& name,
                                           const std::string& snapshot_id) {
  auto id = st::parse_snapshot_selector(snapshot_id);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  if (!*id) {
    co_return cov::unexpected(
        sdk::SdkError::client_error("filesystem snapshot must be a 64-character snapshot id"));
  }
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return co_await st::delete_filesystem_snapshot(c, project, name, *cred, **id);
}

st::Task<sdk::Traced<std::string>> retain_snapshot_once(const Client& c, const std::string& project,
                                                        const std::string& name,
                                                        const std::string& message,
                                                        const std::string& request_id) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(
      co_await st::retain_filesystem_snapshot(c, project, name, *cred, message, request_id));
}

st::Task<sdk::Traced<std::string>> fork_filesystem_once(
    const Client& c, const std::string& project, const std::string& name, const std::string& base,
    const std::optional<std::string>& snapshot) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  std::optional<std::string> snapshot_id;
  if (snapshot) {
    auto id = st::parse_snapshot_selector(*snapshot);
    if (!id) co_return cov::unexpected(std::move(id.error()));
    if (!*id) {
      co_return cov::unexpected(sdk::SdkError::client_error(
          "filesystem fork snapshot must be a 64-character snapshot id"));
    }
    snapshot_id = std::move(**id);
  }
  auto trace = co_await st::fork_filesystem(c, project, name, *cred, base, snapshot_id);
  if (!trace) co_return cov::unexpected(std::move(trace.error()));
  co_return sdk::Traced<std::string>{
      json::write(st::ForkedFilesystem{base, "main", name, snapshot}), std::move(*trace)};
}

// ---- Arguments of the filesystem publication methods ---------------------------

// A Buffer's bytes copied at the call, as arg::Bytes, into memory the
// publication then shares without copying again.
struct PublishedBytes {
  using type = st::SharedBytes;
  static Result<type> from(napi_env env, napi_value v) {
    auto bytes = arg::buffer_bytes(env, v);
    if (!bytes) return fail(std::move(bytes.error()));
    return st::SharedBytes::copy_of(bytes->data(), bytes->size());
  }
};
struct FileWriteArg {
  using type = FilesystemFileWrite;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemFileWrite", field<&type::path, arg::Str>("path"),
                             field<&type::content, PublishedBytes>("content"));
  }
};
struct FilePathWriteArg {
  using type = FilesystemFilePathWrite;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemFilePathWrite",
                             field<&type::path, arg::Str>("path"),
                             field<&type::localPath, arg::Str>("localPath"));
  }
};
struct PathTransferArg {
  using type = FilesystemPathTransfer;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemPathTransfer", field<&type::from, arg::Str>("from"),
                             field<&type::to, arg::Str>("to"));
  }
};

using R = RepositoryClient;
using S = arg::Str;
using OS = arg::OptStr;

const ClassRecord kRepositoryClientClass("NativeRepositoryClient", {});
const ClassRecord kRepositoryClientMembers(
    "NativeRepositoryClient",
    {
        project_method<&st::archive_repo, retried, trace_text, S>("archiveRepo"),
        async_method<R, &commit_conflicts<R>, S, S>("commitConflicts"),
        async_method<R, &commit_status<R>, S, S>("commitStatus"),
        constructor_record<R, &make_client, S, OS, OS, OS, OS, arg::OptF64>(),
        async_method<R, &create_filesystem, S>("createFilesystem"),
        project_method<&create_repo_attempt, retried, json_text, S, OS>("createRepo"),
        project_method<&st::delete_branch, retried, trace_text, S, S>("deleteBranch"),
        async_method<R, &delete_filesystem, S>("deleteFilesystem"),
        project_method<&delete_snapshot_once, once, trace_text, S, S>("deleteFilesystemSnapshot"),
        project_method<&delete_repo_attempt, retried, trace_text, S>("deleteRepo"),
        project_method<&filesystem_meta_attempt, retried, json_text, S>("filesystemMeta"),
        async_method<R, &filesystem_ref_status, S, S>("filesystemRefStatus"),
        project_method<&fork_filesystem_once, once, json_text, S, S, OS>("forkFilesystem"),
        project_method<&fork_repo_attempt, retried, json_text, S, S>("forkRepo"),
        project_method<&git_credential_attempt, retried, trace_text, OS>("gitCredential"),
        project_method<&git_repo_url_attempt, once, trace_text, S>("gitRepoUrl"),
        project_method<&list_branches_attempt, retried, json_text, S>("listBranches"),
        project_method<&snapshots_once, once, json_text, S>("listFilesystemSnapshots"),
        project_method<&st::list_filesystem_tree, retried, json_text, S, S, S>(
            "listFilesystemTree"),
        project_method<&list_filesystems_attempt, retried, json_text>("listFilesystems"),
        project_method<&st::list_operations, retried, json_text, S>("listOperations"),
        project_method<&list_refs_attempt, retried, json_text, S>("listRefs"),
        project_method<&list_all_repos, retried, json_text>("listRepos"),
        async_method<R, &merge_repo<R>, S, S, S, arg::Bool, arg::Bool, arg::Bool, OS, OS>(
            "mergeRepo"),
        async_method<R, &push_filesystem_files, S, arg::ArrayOf<FileWriteArg>, arg::ArrayOf<S>,
                     arg::ArrayOf<PathTransferArg>, arg::ArrayOf<PathTransferArg>, S, S, OS>(
            "pushFilesystemFiles"),
        async_method<R, &push_filesystem_paths, S, arg::ArrayOf<FilePathWriteArg>, S, S, OS>(
            "pushFilesystemPaths"),
        async_method<R, &push_worktree<R>, S, S, S, S, OS>("pushWorktree"),
        async_method<R, &read_filesystem_file, S, S, S, arg::OptF64, arg::OptF64>(
            "readFilesystemFile"),
        project_method<&repo_info_attempt, retried, json_text, S>("repoInfo"),
        project_method<&st::restore_repo, retried, trace_text, S>("restoreRepo"),
        project_method<&retain_snapshot_once, once, json_text, S, S, S>("retainFilesystemSnapshot"),
    });

}  // namespace
}  // namespace cov::node
