// Merges of two revisions and the conflict record of a commit: one request
// each, no retry of their own (their JavaScript methods rerun them).
#pragma once

#include <optional>
#include <string>

#include "sdk/ingest/records.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::ingest {

struct MergeInputs {
  std::string ours, theirs;
  bool no_commit = false, deep = false, materialize = false;
  std::optional<std::string> message, base;
};

MergeRequest merge_request(const MergeInputs& in);

// 2xx as the ingest answer step; a 409 whose body is a merge report is a
// merge too; any other status is ServerError with the body text.
rt::Task<Result<MergeReport>> read_merge_report(http::Response response);

// Takes the repository credential itself.
rt::Task<Result<Traced<MergeReport>>> merge_repo(const storage::ArtifactStorageClient& c,
                                                 const std::string& project,
                                                 const std::string& repo, const MergeInputs& in);

// The record as JSON text, "null" when the commit has none (a 404 answer).
// Takes the repository credential itself.
rt::Task<Result<Traced<std::string>>> get_commit_conflicts(const storage::ArtifactStorageClient& c,
                                                           const std::string& project,
                                                           const std::string& repo,
                                                           const std::string& commit);

}  // namespace cov::sdk::ingest
