// The push, merge and commit methods of NativeRepositoryClient: pushWorktree,
// commitStatus, mergeRepo and commitConflicts. Each resolves the object's
// storage project once, then runs its operation under the binding retry,
// every attempt from fresh copies of the client and the arguments.
#pragma once

#include <optional>
#include <string>

#include "binding/result_text.h"
#include "sdk/storage/storage.h"

namespace cov::node {

using IngestCall = rt::Task<binding::JsResult<binding::JsonResult>>;

IngestCall push_worktree_body(sdk::storage::ArtifactStorageClient c, std::string name,
                              std::string worktree_path, std::string branch, std::string message,
                              std::optional<std::string> expect_oid);
IngestCall commit_status_body(sdk::storage::ArtifactStorageClient c, std::string name,
                              std::string job_id);
IngestCall merge_repo_body(sdk::storage::ArtifactStorageClient c, std::string name,
                           std::string ours, std::string theirs, bool no_commit, bool deep,
                           bool materialize, std::optional<std::string> message,
                           std::optional<std::string> base);
IngestCall commit_conflicts_body(sdk::storage::ArtifactStorageClient c, std::string name,
                                 std::string commit);

// The rows' functions: each copies the object's client at once and reads
// nothing more of the object.
template <class Self>
IngestCall push_worktree(const Self& self, std::string name, std::string worktree_path,
                         std::string branch, std::string message,
                         std::optional<std::string> expect_oid) {
  return push_worktree_body(self.storage, std::move(name), std::move(worktree_path),
                            std::move(branch), std::move(message), std::move(expect_oid));
}
template <class Self>
IngestCall commit_status(const Self& self, std::string name, std::string job_id) {
  return commit_status_body(self.storage, std::move(name), std::move(job_id));
}
template <class Self>
IngestCall merge_repo(const Self& self, std::string name, std::string ours, std::string theirs,
                      bool no_commit, bool deep, bool materialize,
                      std::optional<std::string> message, std::optional<std::string> base) {
  return merge_repo_body(self.storage, std::move(name), std::move(ours), std::move(theirs),
                         no_commit, deep, materialize, std::move(message), std::move(base));
}
template <class Self>
IngestCall commit_conflicts(const Self& self, std::string name, std::string commit) {
  return commit_conflicts_body(self.storage, std::move(name), std::move(commit));
}

}  // namespace cov::node
