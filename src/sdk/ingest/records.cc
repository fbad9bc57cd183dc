#include "sdk/ingest/records.h"

namespace cov::sdk::ingest {

// The wire tables of records.h.
COV_JSON_RECORD(IngestChunkItem)
    .positional()
    .required("hash", &IngestChunkItem::hash)
    .required("size", &IngestChunkItem::size) COV_JSON_END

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

COV_JSON_RECORD(MissingRequest).required("hashes", &MissingRequest::hashes) COV_JSON_END

COV_JSON_RECORD(MissingRespWire)
    .positional()
    .required("missing", &MissingRespWire::missing) COV_JSON_END

COV_JSON_RECORD(BatchFileRespWire)
    .positional()
    .required("token", &BatchFileRespWire::token)
    .required("oid", &BatchFileRespWire::oid)
    .defaulted("deduplicated", &BatchFileRespWire::deduplicated) COV_JSON_END

COV_JSON_RECORD(BatchUploadRespWire)
    .positional()
    .required("files", &BatchUploadRespWire::files) COV_JSON_END

COV_JSON_RECORD(IngestStagingWire)
    .positional()
    .required("pack_id", &IngestStagingWire::pack_id)
    .optional("url", &IngestStagingWire::url) COV_JSON_END

COV_JSON_RECORD(StagedEntryWire)
    .positional()
    .required("hash", &StagedEntryWire::hash)
    .required("offset", &StagedEntryWire::offset)
    .required("length", &StagedEntryWire::length)
    .required("size", &StagedEntryWire::size) COV_JSON_END

COV_JSON_RECORD(StagedAnnounceWire)
    .positional()
    .required("pack_id", &StagedAnnounceWire::pack_id)
    .required("entries", &StagedAnnounceWire::entries) COV_JSON_END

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

COV_JSON_RECORD(CommitJobReadBack)
    .positional()
    .required("done", &CommitJobReadBack::done)
    .required("total", &CommitJobReadBack::total) COV_JSON_END

COV_JSON_RECORD(CommitJobError)
    .positional()
    .defaulted_or_null("kind", &CommitJobError::kind, std::string())
    .defaulted_or_null("message", &CommitJobError::message, std::string())
    .defaulted_or_null("retryable", &CommitJobError::retryable, false) COV_JSON_END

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

COV_JSON_RECORD(MergeAuthor)
    .required("name", &MergeAuthor::name)
    .required("email", &MergeAuthor::email) COV_JSON_END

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

COV_JSON_RECORD(MergeEntry)
    .positional()
    .required("mode", &MergeEntry::mode)
    .required("oid", &MergeEntry::oid) COV_JSON_END

COV_JSON_RECORD(MergeConflict)
    .positional()
    .required("path", &MergeConflict::path)
    .required("kind", &MergeConflict::kind)
    .defaulted("potential", &MergeConflict::potential)
    .optional("ours", &MergeConflict::ours)
    .optional("base", &MergeConflict::base)
    .optional("theirs", &MergeConflict::theirs) COV_JSON_END

COV_JSON_RECORD(MergeStats)
    .positional()
    .required("trees_read", &MergeStats::trees_read)
    .required("entries_compared", &MergeStats::entries_compared)
    .required("blobs_merged", &MergeStats::blobs_merged)
    .required("wall_ms", &MergeStats::wall_ms) COV_JSON_END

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

COV_JSON_RECORD(ConflictTerm)
    .positional()
    .required("mode", &ConflictTerm::mode)
    .required("oid", &ConflictTerm::oid) COV_JSON_END

COV_JSON_RECORD(ConflictPath)
    .positional()
    .required("path", &ConflictPath::path)
    .required("kind", &ConflictPath::kind)
    .required("terms", &ConflictPath::terms) COV_JSON_END

COV_JSON_RECORD(MergeConflictRecord)
    .positional()
    .required("version", &MergeConflictRecord::version)
    .required("ours_commit", &MergeConflictRecord::ours_commit)
    .required("theirs_commit", &MergeConflictRecord::theirs_commit)
    .optional("base_commit", &MergeConflictRecord::base_commit)
    .required("paths", &MergeConflictRecord::paths)
    .defaulted("truncated_paths", &MergeConflictRecord::truncated_paths) COV_JSON_END

}  // namespace cov::sdk::ingest
