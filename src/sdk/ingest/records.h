// Wire records of ingest, commit jobs, workspace checkpoints, merges and
// conflict records: each declared once as a table; readers and writers come
// from the tables. Readers also take a record as an array in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::ingest {

// ---- Files of a commit or checkpoint ------------------------------------

struct IngestChunkItem {
  std::string hash;  // SHA-256, 64 lowercase hex digits
  std::uint32_t size = 0;
};
COV_JSON_RECORD(IngestChunkItem)
    .positional()
    .required("hash", &IngestChunkItem::hash)
    .required("size", &IngestChunkItem::size) COV_JSON_END

struct IngestFileEntry {
  std::string path;
  std::vector<IngestChunkItem> chunks;
  std::optional<std::string> content;
  std::optional<std::string> file_token;
  std::optional<std::string> oid;
  bool remove = false;              // "delete"
  std::optional<std::string> mode;  // octal digits
};
COV_JSON_RECORD(IngestFileEntry)
    .positional()
    .required("path", &IngestFileEntry::path)
    .defaulted("chunks", &IngestFileEntry::chunks)
    .omit_empty()
    .optional("content", &IngestFileEntry::content)
    .omit_absent()
    .optional("file_token", &IngestFileEntry::file_token)
    .omit_absent()
    .optional("oid", &IngestFileEntry::oid)
    .omit_absent()
    .defaulted("delete", &IngestFileEntry::remove)
    .omit_default()
    .optional("mode", &IngestFileEntry::mode)
    .omit_absent() COV_JSON_END

// ---- Session and missing-chunk query --------------------------------------

struct IngestSessionWire {
  std::string session_id;
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  std::uint64_t max_hashes_per_query = 0;
  std::uint64_t max_chunk_bytes = 0;
  std::vector<std::string> features;
  std::uint64_t small_file_max_bytes = 0;
  std::uint64_t max_batch_files = 0;
};
COV_JSON_RECORD(IngestSessionWire)
    .positional()
    .required("session_id", &IngestSessionWire::session_id)
    .required("cdc_min_bytes", &IngestSessionWire::cdc_min_bytes)
    .required("cdc_avg_bytes", &IngestSessionWire::cdc_avg_bytes)
    .required("cdc_max_bytes", &IngestSessionWire::cdc_max_bytes)
    .required("max_hashes_per_query", &IngestSessionWire::max_hashes_per_query)
    .required("max_chunk_bytes", &IngestSessionWire::max_chunk_bytes)
    .defaulted("features", &IngestSessionWire::features)
    .defaulted("small_file_max_bytes", &IngestSessionWire::small_file_max_bytes)
    .defaulted("max_batch_files", &IngestSessionWire::max_batch_files) COV_JSON_END

struct MissingRequest {
  std::vector<std::string> hashes;
};
COV_JSON_RECORD(MissingRequest).required("hashes", &MissingRequest::hashes) COV_JSON_END

struct MissingRespWire {
  std::vector<std::string> missing;
};
COV_JSON_RECORD(MissingRespWire)
    .positional()
    .required("missing", &MissingRespWire::missing) COV_JSON_END

// ---- Small-file batches ---------------------------------------------------

struct BatchFileRespWire {
  std::string token;
  std::string oid;
  bool deduplicated = false;
};
COV_JSON_RECORD(BatchFileRespWire)
    .positional()
    .required("token", &BatchFileRespWire::token)
    .required("oid", &BatchFileRespWire::oid)
    .defaulted("deduplicated", &BatchFileRespWire::deduplicated) COV_JSON_END

struct BatchUploadRespWire {
  std::vector<BatchFileRespWire> files;
};
COV_JSON_RECORD(BatchUploadRespWire)
    .positional()
    .required("files", &BatchUploadRespWire::files) COV_JSON_END

// ---- Staged packs ---------------------------------------------------------

struct IngestStagingWire {
  std::string pack_id;
  std::optional<std::string> url;
};
COV_JSON_RECORD(IngestStagingWire)
    .positional()
    .required("pack_id", &IngestStagingWire::pack_id)
    .optional("url", &IngestStagingWire::url) COV_JSON_END

struct StagedEntryWire {
  std::string hash;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t size = 0;
};
COV_JSON_RECORD(StagedEntryWire)
    .positional()
    .required("hash", &StagedEntryWire::hash)
    .required("offset", &StagedEntryWire::offset)
    .required("length", &StagedEntryWire::length)
    .required("size", &StagedEntryWire::size) COV_JSON_END

struct StagedAnnounceWire {
  std::string pack_id;
  std::vector<StagedEntryWire> entries;
};
COV_JSON_RECORD(StagedAnnounceWire)
    .positional()
    .required("pack_id", &StagedAnnounceWire::pack_id)
    .required("entries", &StagedAnnounceWire::entries) COV_JSON_END

// ---- Commits and commit jobs ----------------------------------------------

struct CommitRequest {
  std::optional<std::string> branch;  // absent for a workspace snapshot
  std::string message;
  std::string session_id;
  std::vector<IngestFileEntry> files;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
};
COV_JSON_RECORD(CommitRequest)
    .optional("branch", &CommitRequest::branch)
    .omit_absent()
    .required("message", &CommitRequest::message)
    .required("session_id", &CommitRequest::session_id)
    .required("files", &CommitRequest::files)
    .optional("base", &CommitRequest::base)
    .omit_absent()
    .optional("expect_oid", &CommitRequest::expect_oid)
    .omit_absent() COV_JSON_END

struct CommitJobReadBack {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
COV_JSON_RECORD(CommitJobReadBack)
    .positional()
    .required("done", &CommitJobReadBack::done)
    .required("total", &CommitJobReadBack::total) COV_JSON_END

struct CommitJobError {
  std::string kind;
  std::string message;
  bool retryable = false;
};
COV_JSON_RECORD(CommitJobError)
    .positional()
    .defaulted_or_null("kind", &CommitJobError::kind, std::string())
    .defaulted_or_null("message", &CommitJobError::message, std::string())
    .defaulted_or_null("retryable", &CommitJobError::retryable, false) COV_JSON_END

struct CommitJobStatus {
  std::string job_id;
  std::string state;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> poll_url;
  std::optional<std::string> phase;
  std::optional<CommitJobReadBack> read_back;
  std::optional<std::string> commit;
  std::optional<std::string> tree;
  std::optional<std::string> ref_name;
  std::optional<std::string> parent;
  std::optional<bool> created;
  std::optional<CommitJobError> error;
};
COV_JSON_RECORD(CommitJobStatus)
    .positional()
    .required("job_id", &CommitJobStatus::job_id)
    .required("state", &CommitJobStatus::state)
    .optional("generation", &CommitJobStatus::generation)
    .optional("poll_url", &CommitJobStatus::poll_url)
    .optional("phase", &CommitJobStatus::phase)
    .optional("read_back", &CommitJobStatus::read_back)
    .optional("commit", &CommitJobStatus::commit)
    .optional("tree", &CommitJobStatus::tree)
    .optional("ref_name", &CommitJobStatus::ref_name)
    .optional("parent", &CommitJobStatus::parent)
    .optional("created", &CommitJobStatus::created)
    .optional("error", &CommitJobStatus::error) COV_JSON_END

// ---- Workspace checkpoints ------------------------------------------------

struct WorkspaceCheckpointRequest {
  std::uint16_t format_ver = 1;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::optional<std::string> base_ref;
  std::optional<std::string> publish_target;
  std::optional<std::string> mount_id;
  std::optional<std::string> mounted_on;
  std::string session_id;
  std::vector<IngestFileEntry> files;
};
COV_JSON_RECORD(WorkspaceCheckpointRequest)
    .omit_absent_optionals()
    .required("format_ver", &WorkspaceCheckpointRequest::format_ver)
    .required("generation", &WorkspaceCheckpointRequest::generation)
    .required("checkpoint_id", &WorkspaceCheckpointRequest::checkpoint_id)
    .required("base", &WorkspaceCheckpointRequest::base)
    .optional("base_ref", &WorkspaceCheckpointRequest::base_ref)
    .optional("publish_target", &WorkspaceCheckpointRequest::publish_target)
    .optional("mount_id", &WorkspaceCheckpointRequest::mount_id)
    .optional("mounted_on", &WorkspaceCheckpointRequest::mounted_on)
    .required("session_id", &WorkspaceCheckpointRequest::session_id)
    .required("files", &WorkspaceCheckpointRequest::files) COV_JSON_END

struct WorkspaceCheckpointResponse {
  std::uint16_t format_ver = 0;
  std::string workspace_id;
  std::string ref_name;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::string snapshot_tip;
  std::string tree;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> materialized_generation;
};
COV_JSON_RECORD(WorkspaceCheckpointResponse)
    .positional()
    .required("format_ver", &WorkspaceCheckpointResponse::format_ver)
    .required("workspace_id", &WorkspaceCheckpointResponse::workspace_id)
    .required("ref_name", &WorkspaceCheckpointResponse::ref_name)
    .required("generation", &WorkspaceCheckpointResponse::generation)
    .required("checkpoint_id", &WorkspaceCheckpointResponse::checkpoint_id)
    .required("base", &WorkspaceCheckpointResponse::base)
    .required("snapshot_tip", &WorkspaceCheckpointResponse::snapshot_tip)
    .required("tree", &WorkspaceCheckpointResponse::tree)
    .required("created_at_ms", &WorkspaceCheckpointResponse::created_at_ms)
    .required("updated_at_ms", &WorkspaceCheckpointResponse::updated_at_ms)
    .optional("materialized_generation",
              &WorkspaceCheckpointResponse::materialized_generation) COV_JSON_END

// ---- Merge ----------------------------------------------------------------

struct MergeAuthor {
  std::string name;
  std::string email;
};
COV_JSON_RECORD(MergeAuthor)
    .required("name", &MergeAuthor::name)
    .required("email", &MergeAuthor::email) COV_JSON_END

struct MergeRequest {
  std::string ours;
  std::string theirs;
  std::optional<std::string> base;
  bool deep = false;
  std::optional<std::string> mode;
  std::optional<std::string> policy;
  std::optional<std::string> message;
  std::optional<MergeAuthor> author;
};
COV_JSON_RECORD(MergeRequest)
    .omit_absent_optionals()
    .required("ours", &MergeRequest::ours)
    .required("theirs", &MergeRequest::theirs)
    .optional("base", &MergeRequest::base)
    .defaulted("deep", &MergeRequest::deep)
    .omit_default()
    .optional("mode", &MergeRequest::mode)
    .optional("policy", &MergeRequest::policy)
    .optional("message", &MergeRequest::message)
    .optional("author", &MergeRequest::author) COV_JSON_END

struct MergeEntry {
  std::uint32_t mode = 0;
  std::string oid;
};
COV_JSON_RECORD(MergeEntry)
    .positional()
    .required("mode", &MergeEntry::mode)
    .required("oid", &MergeEntry::oid) COV_JSON_END

struct MergeConflict {
  std::string path;
  std::string kind;
  bool potential = false;
  std::optional<MergeEntry> ours;
  std::optional<MergeEntry> base;
  std::optional<MergeEntry> theirs;
};
COV_JSON_RECORD(MergeConflict)
    .positional()
    .required("path", &MergeConflict::path)
    .required("kind", &MergeConflict::kind)
    .defaulted("potential", &MergeConflict::potential)
    .optional("ours", &MergeConflict::ours)
    .optional("base", &MergeConflict::base)
    .optional("theirs", &MergeConflict::theirs) COV_JSON_END

struct MergeStats {
  std::uint64_t trees_read = 0;
  std::uint64_t entries_compared = 0;
  std::uint64_t blobs_merged = 0;
  double wall_ms = 0;
};
COV_JSON_RECORD(MergeStats)
    .positional()
    .required("trees_read", &MergeStats::trees_read)
    .required("entries_compared", &MergeStats::entries_compared)
    .required("blobs_merged", &MergeStats::blobs_merged)
    .required("wall_ms", &MergeStats::wall_ms) COV_JSON_END

struct MergeReport {
  std::string ours;
  std::string theirs;
  std::optional<std::string> merge_base;
  bool clean = false;
  bool fast_forward = false;
  bool already_merged = false;
  std::uint64_t changed_paths = 0;
  std::vector<MergeConflict> conflicts;
  MergeStats stats;
  std::optional<std::string> commit;
  bool fast_forwarded = false;
};
COV_JSON_RECORD(MergeReport)
    .positional()
    .required("ours", &MergeReport::ours)
    .required("theirs", &MergeReport::theirs)
    .optional("merge_base", &MergeReport::merge_base)
    .required("clean", &MergeReport::clean)
    .required("fast_forward", &MergeReport::fast_forward)
    .required("already_merged", &MergeReport::already_merged)
    .required("changed_paths", &MergeReport::changed_paths)
    .required("conflicts", &MergeReport::conflicts)
    .required("stats", &MergeReport::stats)
    .optional("commit", &MergeReport::commit)
    .defaulted("fast_forwarded", &MergeReport::fast_forwarded) COV_JSON_END

// ---- Commit conflict records ----------------------------------------------

struct ConflictTerm {
  std::uint32_t mode = 0;
  std::string oid;
};
COV_JSON_RECORD(ConflictTerm)
    .positional()
    .required("mode", &ConflictTerm::mode)
    .required("oid", &ConflictTerm::oid) COV_JSON_END

struct ConflictPath {
  std::string path;
  std::string kind;
  std::vector<std::optional<ConflictTerm>> terms;
};
COV_JSON_RECORD(ConflictPath)
    .positional()
    .required("path", &ConflictPath::path)
    .required("kind", &ConflictPath::kind)
    .required("terms", &ConflictPath::terms) COV_JSON_END

struct MergeConflictRecord {
  std::uint32_t version = 0;
  std::string ours_commit;
  std::string theirs_commit;
  std::optional<std::string> base_commit;
  std::vector<ConflictPath> paths;
  std::uint32_t truncated_paths = 0;
};
COV_JSON_RECORD(MergeConflictRecord)
    .positional()
    .required("version", &MergeConflictRecord::version)
    .required("ours_commit", &MergeConflictRecord::ours_commit)
    .required("theirs_commit", &MergeConflictRecord::theirs_commit)
    .optional("base_commit", &MergeConflictRecord::base_commit)
    .required("paths", &MergeConflictRecord::paths)
    .defaulted("truncated_paths", &MergeConflictRecord::truncated_paths) COV_JSON_END

}  // namespace cov::sdk::ingest
