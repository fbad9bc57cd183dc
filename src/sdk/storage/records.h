// Wire records of the artifact-storage service and the result texts the
// repository methods hand to JavaScript. Every record is also read from the
// positional-array form; writers keep the declared key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::storage {

// ---- Credentials -------------------------------------------------------------

// The storage-token answer; camelCase on the wire and handed to JavaScript
// unchanged by gitCredential.
struct GitCredential {
  std::string token;
  std::string tokenType;
  std::string expiresAt;
  std::string gitUsername;
  std::string repoPattern;
  std::vector<std::string> scopes;
};
COV_JSON_DECLARE_RECORD(GitCredential);

// ---- Repositories ------------------------------------------------------------

struct CreateRepoBody {
  std::string default_branch;
  std::optional<std::string> kind;
};
COV_JSON_DECLARE_RECORD(CreateRepoBody);

struct RepoMetaInfo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
  std::string kind = "repository";
};
COV_JSON_DECLARE_RECORD(RepoMetaInfo);

// One entry of the repository listing; the same shape as the metadata.
struct Repo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
  std::string kind = "repository";
};
COV_JSON_DECLARE_RECORD(Repo);

struct ListReposResponse {
  std::string project;
  std::vector<Repo> repos;
  std::optional<std::string> next_after;
};
COV_JSON_DECLARE_RECORD(ListReposResponse);

struct GitRef {
  std::string name;
  std::string oid;
};
COV_JSON_DECLARE_RECORD(GitRef);

struct ListRefsResponse {
  std::string repo;
  std::vector<GitRef> refs;
};
COV_JSON_DECLARE_RECORD(ListRefsResponse);

struct Branch {
  std::string name;
  std::string ref_name;
  std::string oid;
};
COV_JSON_DECLARE_RECORD(Branch);

struct ListBranchesResponse {
  std::string repo;
  std::vector<Branch> branches;
};
COV_JSON_DECLARE_RECORD(ListBranchesResponse);

// ---- Operations log ------------------------------------------------------------

struct OperationRef {
  std::string name;
  std::optional<std::string> old;
  std::optional<std::string> new_;
};
COV_JSON_DECLARE_RECORD(OperationRef);

struct Operation {
  std::string op_id;
  std::string repo;
  std::optional<std::string> network;
  std::optional<std::string> parent_op_id;
  std::string actor;
  std::uint64_t at_secs = 0;
  std::string kind;
  std::string result;
  std::vector<OperationRef> refs;
  std::vector<std::string> pack_ids;
  std::vector<std::string> old_pack_ids;
  std::optional<std::string> related_repo;
  std::optional<std::string> status;
  std::uint32_t old_pack_count = 0;
  std::uint32_t object_count = 0;
  std::uint64_t pack_bytes = 0;
  bool conflicted = false;
  std::optional<std::string> native_snapshot;
};
// The optional strings sit between required fields, so the array form must
// still hold them (nullable); only the last one may end the array.
COV_JSON_DECLARE_RECORD(Operation);

struct ListOperationsResponse {
  std::string repo;
  std::vector<Operation> operations;
  std::optional<std::string> next_after;
};
COV_JSON_DECLARE_RECORD(ListOperationsResponse);

// ---- Filesystems -----------------------------------------------------------------

struct TreeEntry {
  std::string name;
  std::string oid;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> size;
};
COV_JSON_DECLARE_RECORD(TreeEntry);

struct TreePage {
  std::vector<TreeEntry> entries;
  bool truncated = false;
  std::optional<std::string> next_after;
};
COV_JSON_DECLARE_RECORD(TreePage);

// The joined directory listing; written through the generic value, so
// each entry's keys come out sorted.
struct TreeListing {
  std::vector<TreeEntry> entries;
};
COV_JSON_DECLARE_RECORD(TreeListing);

struct NativeHeadResponse {
  std::uint64_t generation = 0;
  std::optional<std::string> snapshot_id;
};
COV_JSON_DECLARE_RECORD(NativeHeadResponse);

// filesystemRefStatus's result.
struct RefStatus {
  std::uint64_t generation = 0;
  std::optional<std::string> resolved_commit;
};
COV_JSON_DECLARE_RECORD(RefStatus);

struct NativeFilesystemSnapshot {
  std::string snapshot_id;
  std::uint64_t created_at_ms = 0;
  std::string message;
  std::string snapshot_class;
  std::uint64_t permanence_epoch = 0;
};
COV_JSON_DECLARE_RECORD(NativeFilesystemSnapshot);

struct NativeFilesystemSnapshotPage {
  std::vector<NativeFilesystemSnapshot> snapshots;
  std::optional<std::string> next_after;
};
COV_JSON_DECLARE_RECORD(NativeFilesystemSnapshotPage);

// The kept snapshots of a history listing; written with sorted keys.
struct SnapshotListing {
  std::vector<NativeFilesystemSnapshot> snapshots;
};
COV_JSON_DECLARE_RECORD(SnapshotListing);

struct RetainSnapshotBody {
  std::string message;
  std::string request_id;
};
COV_JSON_DECLARE_RECORD(RetainSnapshotBody);

struct NativeFilesystemSnapshotRetentionResponse {
  std::string snapshot_id;
  std::string snapshot_class;
  std::optional<std::string> message;
};
COV_JSON_DECLARE_RECORD(NativeFilesystemSnapshotRetentionResponse);

// ---- Result texts assembled by the methods ---------------------------------------
// Their members are declared in the order the results show them (sorted
// where the result is a free-form map).

struct CreatedRepo {
  std::string repo;
  std::string url;
};
COV_JSON_DECLARE_RECORD(CreatedRepo);

struct ForkedRepo {
  std::string base_repo;
  std::string repo;
  std::string url;
};
COV_JSON_DECLARE_RECORD(ForkedRepo);

struct RepoSummary {
  std::string repo;
  std::string url;
  std::vector<Branch> branches;
  std::vector<GitRef> refs;
};
COV_JSON_DECLARE_RECORD(RepoSummary);

struct ForkedFilesystem {
  std::string base;
  std::string default_branch;
  std::string name;
  std::optional<std::string> snapshot;
};
COV_JSON_DECLARE_RECORD(ForkedFilesystem);

struct CreatedFilesystem {
  std::string default_branch;
  std::string trace_id;
};
COV_JSON_DECLARE_RECORD(CreatedFilesystem);

}  // namespace cov::sdk::storage
