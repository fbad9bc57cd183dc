/*
 * Pushes a Git worktree, looks up a commit job, merges, and reads a commit's conflicts for the
 * binding. Each public body keeps the arguments in its own coroutine frame and gives in_project a
 * lambda that starts one attempt. in_project resolves the project, repeats the attempt as the
 * retry decides, and passes the last outcome to settle. Since the lambda borrows from the frame, a
 * body must await in_project itself and not return its task.
 */
#include "node/repository_ingest.h"

#include "sdk/client/method_policy.h"
#include "sdk/ingest/merge.h"
#include "sdk/ingest/push.h"
#include "sdk/ingest/worktree.h"

namespace cov::node {
namespace {

namespace st = sdk::storage;
namespace ig = sdk::ingest;
using Rendered = sdk::Result<sdk::Traced<std::string>>;

// Errors are translated only here, after the retry, which needs the SDK's own error to judge
// whether to try again.
binding::JsResult<binding::JsonResult> settle(Rendered r) {
  if (!r) return cov::unexpected(binding::to_js_error(r.error()));
  return binding::JsonResult{std::move(r->trace_id), std::move(r->value)};
}

// Resolves the project (a failure is final), then runs the attempt under the
// binding retry.
template <class Attempt>
IngestCall in_project(const st::ArtifactStorageClient& c, Attempt attempt) {
  // `c` is borrowed from the calling body, and `project` stays in this frame for as long as
  // attempts run.
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  const std::string& p = *project;
  co_return settle(co_await sdk::retry_sdk_call([&] { return attempt(p); }));
}

// Filled by position in push_worktree_body, where five of the six values are plain strings or
// convert from one, so a change of order here must be made there too.
struct WorktreeInputs {
  std::string name, path, branch, message;
  std::optional<std::string> expect_oid;
  std::string idempotency_key;  // one for the whole call, reused by every attempt
};

// A plain function (g++ 12: see rt::Task).
rt::Task<sdk::Result<std::vector<ig::PushSource>>> collect_blocking(std::string path) {
  // Collecting files blocks, so it goes to the runtime's blocking work. The closure owns the path
  // and does not depend on the caller's string.
  return rt::Runtime::get().blocking(
      [path = std::move(path)] { return ig::collect_worktree_sources(path); });
}

// One attempt of the push. Credential, sources and context are obtained anew each time, because
// the sources and the context are moved into the push and gone afterwards.
rt::Task<Rendered> push_worktree_attempt(st::ArtifactStorageClient c, std::string project,
                                         WorktreeInputs in) {
  auto cred = co_await st::repo_credential(c, project, in.name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto sources = co_await collect_blocking(in.path);
  if (!sources) co_return cov::unexpected(std::move(sources.error()));
  // Ends the attempt with an error before a context is made, so an empty worktree is not pushed as
  // an empty change.
  if (sources->empty()) {
    co_return cov::unexpected(sdk::SdkError::client_error("no files found under the Git worktree"));
  }
  auto ctx = ig::make_ingest_context(c, project, in.name, *cred);
  if (!ctx) co_return cov::unexpected(std::move(ctx.error()));
  ig::PushOptions options;
  options.sources = std::move(*sources);
  options.branch = in.branch;
  options.message = in.message;
  options.expect_oid = in.expect_oid;
  options.idempotency_key = in.idempotency_key;
  // 48 MiB, that is 48 * 1,048,576 = 50,331,648 bytes.
  options.pack_target_bytes = 48ull << 20;
  auto report = co_await ig::push_to_repository(std::move(*ctx), std::move(options));
  if (!report) co_return cov::unexpected(std::move(report.error()));
  // Braced values are evaluated from left to right, so the report is written out before its trace
  // id is moved away.
  co_return sdk::Traced<std::string>{ig::write_push_report(*report), std::move(report->trace_id)};
}

// One lookup of the job, returned as JSON; the credential is asked for again on a retry.
rt::Task<Rendered> commit_status_attempt(st::ArtifactStorageClient c, std::string project,
                                         std::string name, std::string job_id) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto ctx = ig::make_ingest_context(c, project, name, *cred);
  if (!ctx) co_return cov::unexpected(std::move(ctx.error()));
  auto job = co_await ig::get_commit_job(*ctx, job_id, std::nullopt);
  if (!job) co_return cov::unexpected(std::move(job.error()));
  co_return sdk::Traced<std::string>{json::write(job->value), std::move(job->trace_id)};
}

// Needs no credential of its own: merge_repo is given the client and the project. `in` is this
// attempt's copy and lives until the merge has ended.
rt::Task<Rendered> merge_attempt(st::ArtifactStorageClient c, std::string project, std::string name,
                                 ig::MergeInputs in) {
  auto report = co_await ig::merge_repo(c, project, name, in);
  if (!report) co_return cov::unexpected(std::move(report.error()));
  co_return sdk::Traced<std::string>{json::write(report->value), std::move(report->trace_id)};
}

// The conflicts already arrive as traced text, so nothing is rendered here.
rt::Task<Rendered> conflicts_attempt(st::ArtifactStorageClient c, std::string project,
                                     std::string name, std::string commit) {
  co_return co_await ig::get_commit_conflicts(c, project, name, commit);
}

}  // namespace

IngestCall push_worktree_body(st::ArtifactStorageClient c, std::string name,
                              std::string worktree_path, std::string branch, std::string message,
                              std::optional<std::string> expect_oid) {
  // The key is made before the first attempt. If a push went through but its answer was lost, the
  // next attempt carries the same key and can be recognised as the same push.
  WorktreeInputs in{std::move(name),    std::move(worktree_path), std::move(branch),
                    std::move(message), std::move(expect_oid),    ig::new_idempotency_key()};
  co_return co_await in_project(
      c, [&](const std::string& project) { return push_worktree_attempt(c, project, in); });
}

IngestCall commit_status_body(st::ArtifactStorageClient c, std::string name, std::string job_id) {
  co_return co_await in_project(c, [&](const std::string& project) {
    return commit_status_attempt(c, project, name, job_id);
  });
}

IngestCall merge_repo_body(st::ArtifactStorageClient c, std::string name, std::string ours,
                           std::string theirs, bool no_commit, bool deep, bool materialize,
                           std::optional<std::string> message, std::optional<std::string> base) {
  // Filled by position, with three flags side by side: no_commit, deep, materialize. The compiler
  // would not notice two of them swapped.
  ig::MergeInputs in{std::move(ours), std::move(theirs),  no_commit,      deep,
                     materialize,     std::move(message), std::move(base)};
  co_return co_await in_project(
      c, [&](const std::string& project) { return merge_attempt(c, project, name, in); });
}

IngestCall commit_conflicts_body(st::ArtifactStorageClient c, std::string name,
                                 std::string commit) {
  // Each attempt copies `name` and `commit`, so the originals stay intact for the next one.
  co_return co_await in_project(
      c, [&](const std::string& project) { return conflicts_attempt(c, project, name, commit); });
}

}  // namespace cov::node
