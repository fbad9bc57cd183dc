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

#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/frame.h"
#include "node/repository_client.h"
#include "node/repository_ingest.h"
#include "node/repository_rows.h"
#include "runtime/channel.h"
#include "runtime/task_set.h"
#include "sdk/client/config.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/storage.h"

namespace cov::node {

namespace {

using namespace repository_rows;

// ---- Construction ------------------------------------------------------------

cov::expected<std::unique_ptr<RepositoryClient>, binding::JsError> make_client(
    std::string api_url, std::optional<std::string> api_key,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> user_agent, std::optional<double> request_timeout_sec) {
  // The steps depend on each other: the options become a config, the config a platform client, and
  // that client is moved into the storage client. The first failure is returned as a JavaScript
  // error and no object is made. api_url is not moved here because the storage client needs it
  // again below.
  auto config = sdk::client_config(
      api_url, {std::move(api_key), std::move(organization_id), std::move(project_id),
                std::move(user_agent), request_timeout_sec});
  if (!config) return cov::unexpected(binding::to_js_error(config.error()));
  auto platform = sdk::build_sdk_client(std::move(*config));
  if (!platform) return cov::unexpected(binding::to_js_error(platform.error()));
  auto storage = st::new_artifact_storage_client(std::move(*platform), api_url);
  if (!storage) return cov::unexpected(binding::to_js_error(storage.error()));
  return std::make_unique<RepositoryClient>(RepositoryClient{std::move(*storage)});
}

// ---- Repositories ------------------------------------------------------------

sdk::Result<sdk::Traced<std::string>> created_repo(const Client& c, const std::string& project,
                                                   const std::string& name,
                                                   sdk::Result<std::string> trace) {
  // A failed creation passes through unchanged; only a success is turned into the JSON record,
  // which keeps the trace id of the create request.
  if (!trace) return cov::unexpected(std::move(trace.error()));
  return sdk::Traced<std::string>{
      json::write(st::CreatedRepo{name, st::git_repo_url(c, project, name)}), std::move(*trace)};
}

st::Task<sdk::Traced<std::string>> create_repo_attempt(const Client& c, const std::string& project,
                                                       const std::string& name,
                                                       const std::optional<std::string>& branch) {
  // The credential is the project's, as the repository does not exist yet. It is asked for inside
  // the attempt, so a retry of createRepo repeats this step as well as the creation.
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return created_repo(c, project, name,
                         co_await st::create_repo(c, project, name, branch, std::nullopt, *cred));
}

st::Task<std::string> delete_repo_attempt(const Client& c, const std::string& project,
                                          const std::string& name) {
  // Deletion also uses the project's credential, not one for the repository. The result is the
  // bare trace id, so there is no JSON to write.
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return co_await st::delete_repo(c, project, name, *cred);
}

st::Task<sdk::Traced<std::string>> fork_repo_attempt(const Client& c, const std::string& project,
                                                     const std::string& name,
                                                     const std::string& base) {
  // No credential is obtained here, unlike in the create and delete attempts; fork_repo gets only
  // the client and the names.
  auto trace = co_await st::fork_repo(c, project, name, base);
  if (!trace) co_return cov::unexpected(std::move(trace.error()));
  // The record lists base before name, the reverse of the parameter order, and the URL is the one
  // for name.
  co_return sdk::Traced<std::string>{
      json::write(st::ForkedRepo{base, name, st::git_repo_url(c, project, name)}),
      std::move(*trace)};
}

st::Task<sdk::Traced<std::string>> list_refs_attempt(const Client& c, const std::string& project,
                                                     const std::string& name) {
  // Listings ask for a credential for this one repository, and a failure there ends the attempt
  // before any listing is requested.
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
  // Carries the index of the listing that finished: 0 for branches, 1 for refs. The same index
  // selects the flag in `reported`.
  rt::Channel<int> done{2};
  std::atomic<bool> reported[2] = {false, false};
  sdk::Result<sdk::Traced<st::ListBranchesResponse>> branches;
  sdk::Result<sdk::Traced<st::ListRefsResponse>> refs;
  // A listing that ended without reporting (an exception escaped it) closes
  // `done`, so the wait ends.
  void ended(int i) {
    // The flag tells a normal end from a broken one. If a listing that had reported closed the
    // channel too, the other could find it closed and repoInfo would fail as interrupted.
    if (!reported[i].load()) done.close();
  }
};

// Arguments are taken by value so that the coroutine frame owns them, and the shared pointer keeps
// the slots alive for as long as either listing runs.
rt::Task<void> branches_listing(std::shared_ptr<InfoListings> j, Client c, std::string project,
                                std::string name, st::GitCredential cred) {
  // The order matters: the slot is filled before the index is sent, because the receiver reads the
  // slot as soon as the index arrives, and the flag is set before the send so that `ended` does
  // not close the channel on a report under way.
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

// Obtains one credential, starts both listings with copies of it, and waits for up to two reports
// in whichever order they come. For example, if refs succeeds first, 1 arrives and the loop goes
// on; if branches then fails, 0 arrives and its error becomes the result of the whole attempt.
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
    // An empty receive means the channel was closed, so a listing ended without filling its slot
    // and there is no error of its own to return.
    if (!which) {
      failure = sdk::SdkError::client_error("repository listing was interrupted");
    } else if (*which == 0 && !j->branches) {
      failure = std::move(j->branches.error());
    } else if (*which == 1 && !j->refs) {
      failure = std::move(j->refs.error());
    }
  }
  if (failure) {
    // Stopping is awaited so that no listing of this attempt is still running when the caller sees
    // the failure or a retry starts new ones.
    co_await listings.stop();
    co_return cov::unexpected(std::move(*failure));
  }
  // Both reports are in, but the tasks may still be finishing their last step; the join waits for
  // that before the slots are moved from.
  co_await listings.join();
  // Both slots hold values here: each listing reports at most once, so two rounds without a
  // failure have checked both.
  st::RepoSummary summary{name, st::git_repo_url(c, project, name),
                          std::move(j->branches->value.branches), std::move(j->refs->value.refs)};
  // One call returns one trace id, and it is that of the refs listing; the branches listing's id
  // is not passed on.
  co_return sdk::Traced<std::string>{json::write(summary), std::move(j->refs->trace_id)};
}

st::Task<sdk::Traced<std::string>> list_all_repos(const Client& c, const std::string& project) {
  // listRepos takes no arguments from JavaScript, so the optional last argument is always left
  // empty here.
  co_return co_await list_repos_attempt(c, project, std::nullopt);
}

st::Task<std::string> git_repo_url_attempt(const Client& c, const std::string& project,
                                           const std::string& name) {
  // Nothing is awaited; the function is a task only to fit project_method. That is why its row
  // uses `once` rather than `retried`.
  co_return st::git_repo_url(c, project, name);
}

st::Task<std::string> git_credential_attempt(const Client& c, const std::string& project,
                                             const std::optional<std::string>& name) {
  // Two statements (g++ 12: see rt::Task).
  sdk::Result<st::GitCredential> cred;
  // The test is for presence, not content: an empty name that gets here still selects the
  // repository credential, and only an absent one selects the project's.
  if (name) {
    cred = co_await st::repo_credential(c, project, *name);
  } else {
    cred = co_await st::project_credential(c, project);
  }
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // The credential's JSON is returned as a plain string without a trace id, which is why the row
  // renders it with trace_text.
  co_return json::write(*cred);
}

using R = RepositoryClient;
using S = arg::Str;
using OS = arg::OptStr;

// Creates the class entry with no records; the next object adds to it by name. Within one file
// such objects are initialised from top to bottom.
const ClassRecord kRepositoryClientClass("NativeRepositoryClient", {});
// A row names an st operation directly when it needs nothing added, and a local attempt function
// when a credential or a JSON record has to be supplied. The argument types must follow the order
// of the function's parameters after the client and project. The constructor row must stay:
// init_module refuses a class without one, and the module entry then fails.
const ClassRecord kRepositoryClientMembers(
    "NativeRepositoryClient",
    merged_rows(
        {
            project_method<&st::archive_repo, retried, trace_text, S>("archiveRepo"),
            async_method<R, &commit_conflicts<R>, S, S>("commitConflicts"),
            async_method<R, &commit_status<R>, S, S>("commitStatus"),
            constructor_record<R, &make_client, S, OS, OS, OS, OS, arg::OptF64>(),
            project_method<&create_repo_attempt, retried, json_text, S, OS>("createRepo"),
            project_method<&st::delete_branch, retried, trace_text, S, S>("deleteBranch"),
            project_method<&delete_repo_attempt, retried, trace_text, S>("deleteRepo"),
            project_method<&fork_repo_attempt, retried, json_text, S, S>("forkRepo"),
            project_method<&git_credential_attempt, retried, trace_text, OS>("gitCredential"),
            project_method<&git_repo_url_attempt, once, trace_text, S>("gitRepoUrl"),
            project_method<&list_branches_attempt, retried, json_text, S>("listBranches"),
            project_method<&st::list_operations, retried, json_text, S>("listOperations"),
            project_method<&list_refs_attempt, retried, json_text, S>("listRefs"),
            project_method<&list_all_repos, retried, json_text>("listRepos"),
            async_method<R, &merge_repo<R>, S, S, S, arg::Bool, arg::Bool, arg::Bool, OS, OS>(
                "mergeRepo"),
            async_method<R, &push_worktree<R>, S, S, S, S, OS>("pushWorktree"),
            project_method<&repo_info_attempt, retried, json_text, S>("repoInfo"),
            project_method<&st::restore_repo, retried, trace_text, S>("restoreRepo"),
        },
        repository_rows::filesystem_rows()));

}  // namespace
}  // namespace cov::node
