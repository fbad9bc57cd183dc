#include "sdk/storage/records.h"

namespace cov::sdk::storage {

// The wire tables of records.h.
COV_JSON_RECORD(GitCredential)
    .positional()
    .exact_length()
    .required("token", &GitCredential::token)
    .required("tokenType", &GitCredential::tokenType)
    .required("expiresAt", &GitCredential::expiresAt)
    .required("gitUsername", &GitCredential::gitUsername)
    .required("repoPattern", &GitCredential::repoPattern)
    .required("scopes", &GitCredential::scopes) COV_JSON_END

COV_JSON_RECORD(CreateRepoBody)
    .required("default_branch", &CreateRepoBody::default_branch)
    .optional("kind", &CreateRepoBody::kind)
    .omit_absent() COV_JSON_END

COV_JSON_RECORD(RepoMetaInfo)
    .positional()
    .exact_length()
    .required("name", &RepoMetaInfo::name)
    .required("full_name", &RepoMetaInfo::full_name)
    .required("default_branch", &RepoMetaInfo::default_branch)
    .required("status", &RepoMetaInfo::status)
    .defaulted("kind", &RepoMetaInfo::kind, std::string("repository")) COV_JSON_END

COV_JSON_RECORD(Repo)
    .positional()
    .exact_length()
    .required("name", &Repo::name)
    .required("full_name", &Repo::full_name)
    .required("default_branch", &Repo::default_branch)
    .required("status", &Repo::status)
    .defaulted("kind", &Repo::kind, std::string("repository")) COV_JSON_END

COV_JSON_RECORD(ListReposResponse)
    .positional()
    .exact_length()
    .required("project", &ListReposResponse::project)
    .required("repos", &ListReposResponse::repos)
    .optional("next_after", &ListReposResponse::next_after) COV_JSON_END

COV_JSON_RECORD(GitRef)
    .positional()
    .exact_length()
    .required("name", &GitRef::name)
    .required("oid", &GitRef::oid) COV_JSON_END

COV_JSON_RECORD(ListRefsResponse)
    .positional()
    .exact_length()
    .required("repo", &ListRefsResponse::repo)
    .required("refs", &ListRefsResponse::refs) COV_JSON_END

COV_JSON_RECORD(Branch)
    .positional()
    .exact_length()
    .required("name", &Branch::name)
    .required("ref_name", &Branch::ref_name)
    .required("oid", &Branch::oid) COV_JSON_END

COV_JSON_RECORD(ListBranchesResponse)
    .positional()
    .exact_length()
    .required("repo", &ListBranchesResponse::repo)
    .required("branches", &ListBranchesResponse::branches) COV_JSON_END

COV_JSON_RECORD(OperationRef)
    .positional()
    .exact_length()
    .required("name", &OperationRef::name)
    .optional("old", &OperationRef::old)
    .optional("new", &OperationRef::new_) COV_JSON_END

COV_JSON_RECORD(Operation)
    .positional()
    .exact_length()
    .required("op_id", &Operation::op_id)
    .required("repo", &Operation::repo)
    .nullable("network", &Operation::network)
    .nullable("parent_op_id", &Operation::parent_op_id)
    .required("actor", &Operation::actor)
    .required("at_secs", &Operation::at_secs)
    .required("kind", &Operation::kind)
    .required("result", &Operation::result)
    .required("refs", &Operation::refs)
    .required("pack_ids", &Operation::pack_ids)
    .required("old_pack_ids", &Operation::old_pack_ids)
    .nullable("related_repo", &Operation::related_repo)
    .nullable("status", &Operation::status)
    .required("old_pack_count", &Operation::old_pack_count)
    .required("object_count", &Operation::object_count)
    .required("pack_bytes", &Operation::pack_bytes)
    .defaulted("conflicted", &Operation::conflicted)
    .optional("native_snapshot", &Operation::native_snapshot) COV_JSON_END

COV_JSON_RECORD(ListOperationsResponse)
    .positional()
    .exact_length()
    .required("repo", &ListOperationsResponse::repo)
    .required("operations", &ListOperationsResponse::operations)
    .optional("next_after", &ListOperationsResponse::next_after) COV_JSON_END

COV_JSON_RECORD(TreeEntry)
    .positional()
    .exact_length()
    .required("name", &TreeEntry::name)
    .required("oid", &TreeEntry::oid)
    .required("mode", &TreeEntry::mode)
    .optional("size", &TreeEntry::size) COV_JSON_END

COV_JSON_RECORD(TreePage)
    .positional()
    .exact_length()
    .required("entries", &TreePage::entries)
    .required("truncated", &TreePage::truncated)
    .optional("next_after", &TreePage::next_after) COV_JSON_END

COV_JSON_RECORD(TreeListing).required("entries", &TreeListing::entries) COV_JSON_END

COV_JSON_RECORD(NativeHeadResponse)
    .positional()
    .exact_length()
    .required("generation", &NativeHeadResponse::generation)
    .optional("snapshot_id", &NativeHeadResponse::snapshot_id) COV_JSON_END

COV_JSON_RECORD(RefStatus)
    .required("generation", &RefStatus::generation)
    .optional("resolved_commit", &RefStatus::resolved_commit) COV_JSON_END

COV_JSON_RECORD(NativeFilesystemSnapshot)
    .positional()
    .exact_length()
    .required("snapshot_id", &NativeFilesystemSnapshot::snapshot_id)
    .required("created_at_ms", &NativeFilesystemSnapshot::created_at_ms)
    .required("message", &NativeFilesystemSnapshot::message)
    .required("snapshot_class", &NativeFilesystemSnapshot::snapshot_class)
    .defaulted("permanence_epoch", &NativeFilesystemSnapshot::permanence_epoch) COV_JSON_END

COV_JSON_RECORD(NativeFilesystemSnapshotPage)
    .positional()
    .exact_length()
    .required("snapshots", &NativeFilesystemSnapshotPage::snapshots)
    .optional("next_after", &NativeFilesystemSnapshotPage::next_after) COV_JSON_END

COV_JSON_RECORD(SnapshotListing).required("snapshots", &SnapshotListing::snapshots) COV_JSON_END

COV_JSON_RECORD(RetainSnapshotBody)
    .required("message", &RetainSnapshotBody::message)
    .required("request_id", &RetainSnapshotBody::request_id) COV_JSON_END

COV_JSON_RECORD(NativeFilesystemSnapshotRetentionResponse)
    .positional()
    .exact_length()
    .required("snapshot_id", &NativeFilesystemSnapshotRetentionResponse::snapshot_id)
    .required("snapshot_class", &NativeFilesystemSnapshotRetentionResponse::snapshot_class)
    .optional("message", &NativeFilesystemSnapshotRetentionResponse::message) COV_JSON_END

COV_JSON_RECORD(CreatedRepo)
    .required("repo", &CreatedRepo::repo)
    .required("url", &CreatedRepo::url) COV_JSON_END

COV_JSON_RECORD(ForkedRepo)
    .required("base_repo", &ForkedRepo::base_repo)
    .required("repo", &ForkedRepo::repo)
    .required("url", &ForkedRepo::url) COV_JSON_END

COV_JSON_RECORD(RepoSummary)
    .required("repo", &RepoSummary::repo)
    .required("url", &RepoSummary::url)
    .required("branches", &RepoSummary::branches)
    .required("refs", &RepoSummary::refs) COV_JSON_END

COV_JSON_RECORD(ForkedFilesystem)
    .required("base", &ForkedFilesystem::base)
    .required("default_branch", &ForkedFilesystem::default_branch)
    .required("name", &ForkedFilesystem::name)
    .optional("snapshot", &ForkedFilesystem::snapshot) COV_JSON_END

COV_JSON_RECORD(CreatedFilesystem)
    .required("default_branch", &CreatedFilesystem::default_branch)
    .required("trace_id", &CreatedFilesystem::trace_id) COV_JSON_END

}  // namespace cov::sdk::storage
