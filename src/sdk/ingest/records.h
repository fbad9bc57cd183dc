// Wire records of ingest, commit jobs, workspace checkpoints, merges and
// conflict records: each declared once as a table (in records.cc, where its
// reader and writer are compiled). Readers also take a record as an array in
// declared order.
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
  // Held in 32 bits, so one chunk can describe at most 4294967295 bytes.
  std::uint32_t size = 0;
};
// The struct must be complete before this declaration; its field table sits in records.cc, so a
// new member reaches the wire only once it is added there too.
COV_JSON_DECLARE_RECORD(IngestChunkItem);

// Only path is required. The writer drops whatever is unset, so a removal of "a.txt" goes out as
// {"path":"a.txt","delete":true}.
struct IngestFileEntry {
  std::string path;
  // An empty list is left out when written, and a missing key reads back as an empty list, so the
  // two cannot be told apart.
  std::vector<IngestChunkItem> chunks;
  // Absent and empty differ: an empty string is still written, while nullopt drops the key.
  std::optional<std::string> content;
  std::optional<std::string> file_token;
  std::optional<std::string> oid;
  // The wire key is a C++ keyword, hence the different member name. False is not written, and a
  // missing key reads as false.
  bool remove = false;              // "delete"
  std::optional<std::string> mode;  // octal digits
};
COV_JSON_DECLARE_RECORD(IngestFileEntry);

// ---- Session and missing-chunk query --------------------------------------

struct IngestSessionWire {
  std::string session_id;
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  std::uint64_t max_hashes_per_query = 0;
  std::uint64_t max_chunk_bytes = 0;
  // From here on the keys may be missing. A zero in the two limits below can therefore mean that
  // the reply did not state them.
  std::vector<std::string> features;
  std::uint64_t small_file_max_bytes = 0;
  std::uint64_t max_batch_files = 0;
};
COV_JSON_DECLARE_RECORD(IngestSessionWire);

// Unlike MissingRespWire, this table is not marked positional.
struct MissingRequest {
  std::vector<std::string> hashes;
};
COV_JSON_DECLARE_RECORD(MissingRequest);

struct MissingRespWire {
  std::vector<std::string> missing;
};
COV_JSON_DECLARE_RECORD(MissingRespWire);

// ---- Small-file batches ---------------------------------------------------

struct BatchFileRespWire {
  std::string token;
  std::string oid;
  // Last in the table and defaulted, so a reply without it reads as false.
  bool deduplicated = false;
};
COV_JSON_DECLARE_RECORD(BatchFileRespWire);

struct BatchUploadRespWire {
  std::vector<BatchFileRespWire> files;
};
COV_JSON_DECLARE_RECORD(BatchUploadRespWire);

// ---- Staged packs ---------------------------------------------------------

struct IngestStagingWire {
  std::string pack_id;
  std::optional<std::string> url;
};
COV_JSON_DECLARE_RECORD(IngestStagingWire);

struct StagedEntryWire {
  std::string hash;
  // Offsets are 64-bit while length and size are 32-bit: an entry may start beyond 4 GiB but
  // cannot itself be that long.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t size = 0;
};
COV_JSON_DECLARE_RECORD(StagedEntryWire);

struct StagedAnnounceWire {
  std::string pack_id;
  std::vector<StagedEntryWire> entries;
};
COV_JSON_DECLARE_RECORD(StagedAnnounceWire);

// ---- Commits and commit jobs ----------------------------------------------

struct CommitRequest {
  std::optional<std::string> branch;  // absent for a workspace snapshot
  std::string message;
  std::string session_id;
  std::vector<IngestFileEntry> files;
  // Like branch and expect_oid, left out of the JSON when unset rather than sent as null.
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
};
COV_JSON_DECLARE_RECORD(CommitRequest);

struct CommitJobReadBack {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
COV_JSON_DECLARE_RECORD(CommitJobReadBack);

// Each field tolerates both a missing key and an explicit null, giving an empty string or false,
// so a sparse error object still reads.
struct CommitJobError {
  std::string kind;
  std::string message;
  bool retryable = false;
};
COV_JSON_DECLARE_RECORD(CommitJobError);

// Only job_id and state are required; test every other field before use. The table is positional,
// so inserting a field midway shifts the array form.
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
COV_JSON_DECLARE_RECORD(CommitJobStatus);

// ---- Workspace checkpoints ------------------------------------------------

struct WorkspaceCheckpointRequest {
  // Starts at 1 so that a newly built request carries a version without being assigned one; the
  // response starts at 0 and must read its own.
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
COV_JSON_DECLARE_RECORD(WorkspaceCheckpointRequest);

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
COV_JSON_DECLARE_RECORD(WorkspaceCheckpointResponse);

// ---- Merge ----------------------------------------------------------------

struct MergeAuthor {
  std::string name;
  std::string email;
};
COV_JSON_DECLARE_RECORD(MergeAuthor);

struct MergeRequest {
  std::string ours;
  std::string theirs;
  std::optional<std::string> base;
  // Written only when true.
  bool deep = false;
  std::optional<std::string> mode;
  std::optional<std::string> policy;
  std::optional<std::string> message;
  // May be absent as a whole, but once present it needs both name and email.
  std::optional<MergeAuthor> author;
};
COV_JSON_DECLARE_RECORD(MergeRequest);

struct MergeEntry {
  // A number, unlike the octal text in IngestFileEntry: octal 100644 is 33188 here.
  std::uint32_t mode = 0;
  std::string oid;
};
COV_JSON_DECLARE_RECORD(MergeEntry);

struct MergeConflict {
  std::string path;
  std::string kind;
  // Sits between kind and ours in the array form; a missing value reads as false.
  bool potential = false;
  std::optional<MergeEntry> ours;
  std::optional<MergeEntry> base;
  std::optional<MergeEntry> theirs;
};
COV_JSON_DECLARE_RECORD(MergeConflict);

struct MergeStats {
  std::uint64_t trees_read = 0;
  std::uint64_t entries_compared = 0;
  std::uint64_t blobs_merged = 0;
  double wall_ms = 0;
};
COV_JSON_DECLARE_RECORD(MergeStats);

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
  // Separate from fast_forward, which is required; this one falls back to false when missing.
  bool fast_forwarded = false;
};
COV_JSON_DECLARE_RECORD(MergeReport);

// ---- Commit conflict records ----------------------------------------------

struct ConflictTerm {
  std::uint32_t mode = 0;
  std::string oid;
};
COV_JSON_DECLARE_RECORD(ConflictTerm);

struct ConflictPath {
  std::string path;
  std::string kind;
  // An empty optional keeps its slot, so the terms after it retain their index.
  std::vector<std::optional<ConflictTerm>> terms;
};
COV_JSON_DECLARE_RECORD(ConflictPath);

struct MergeConflictRecord {
  std::uint32_t version = 0;
  std::string ours_commit;
  std::string theirs_commit;
  std::optional<std::string> base_commit;
  std::vector<ConflictPath> paths;
  // Zero when the key is missing.
  std::uint32_t truncated_paths = 0;
};
COV_JSON_DECLARE_RECORD(MergeConflictRecord);

}  // namespace cov::sdk::ingest
