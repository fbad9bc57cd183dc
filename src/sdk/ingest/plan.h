// The ingest push's settings, progress events and report, and the parts of
// its planning that need no server: the option checks, the decoding of the
// missing-chunk answer, file tokens, small-file batches and whole-file
// choices, the commit's file entries and body, the checks of a final job
// and the job wait's pacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/ingest/records.h"
#include "sdk/ingest/sources.h"

namespace cov::sdk::ingest {

struct WorkspaceCheckpoint {
  std::string workspace_id;   // 40 lowercase hex digits
  std::string checkpoint_id;  // 1..128 bytes
  std::uint64_t generation = 0;
  std::optional<std::string> base_ref, publish_target, mount_id, mounted_on;
};

struct PushSource {
  std::string path;
  SourceContent content;
  std::optional<std::uint32_t> mode;
  bool remove = false;  // the entry deletes its path; content is ignored
};

namespace progress {
struct HashProgress {
  std::uint64_t files_done = 0, files_total = 0, bytes_done = 0;
};
struct HashDone {
  std::uint64_t files = 0, chunks = 0, bytes = 0;
};
struct MissingChecked {
  std::uint64_t missing = 0, queried = 0;
};
struct UploadProgress {
  std::uint64_t chunks = 0, bytes = 0;
};
struct CommitStarted {
  std::uint64_t files = 0;
};
struct CommitQueued {
  std::string job_id;
};
struct CommitWaiting {
  std::string phase;
  std::uint64_t done = 0, total = 0;
};
struct Committed {
  std::string commit, ref_name;
};
}  // namespace progress
using IngestProgress =
    std::variant<progress::HashProgress, progress::HashDone, progress::MissingChecked,
                 progress::UploadProgress, progress::CommitStarted, progress::CommitQueued,
                 progress::CommitWaiting, progress::Committed>;

struct PushOptions {
  std::vector<PushSource> sources;
  std::string branch;
  std::string message;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
  std::optional<std::string> workspace_snapshot;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> path_prefix;
  std::uint64_t pack_target_bytes = 48ull << 20;
  std::function<void(IngestProgress)> on_progress;
  std::function<void(std::vector<FileSummary>)> on_hashed;
  bool collect_file_chunks = false;
  std::optional<WorkspaceCheckpoint> workspace_checkpoint;
};

using IngestSession = IngestSessionWire;

void emit_ingest_progress(const std::function<void(IngestProgress)>& cb, IngestProgress event);
bool has_feature(const IngestSession& s, std::string_view name);

// Step 1: the checks made before anything is sent; a prefix is put in front
// of every source path here.
Result<void> check_push_options(PushOptions& options);

// The session's chunk sizes: 0 < min <= avg <= max. Others would cut the same
// bytes one way from a file and another from memory, and a commit could name
// a chunk that was never uploaded.
Result<void> check_session_chunk_sizes(const IngestSession& session);

// A known oid lowercased, or the "not a 40-hex git oid" error.
Result<std::string> known_oid_text(std::string_view path, std::string_view oid);

// One entry of the missing-chunk answer as a digest, or "bad hash from server: {}".
Result<Sha256Digest> decode_missing_hash(std::string_view text);

struct UploadPlan {
  std::vector<bool> whole;                         // uploaded whole under a file token
  std::vector<std::optional<std::string>> tokens;  // per record
  std::vector<std::vector<std::size_t>> batches;   // small files, by record index
  std::vector<std::size_t> per_file;               // whole files in file-form packs
};
UploadPlan plan_uploads(const std::vector<ChunkedSource>& records,
                        const std::set<Sha256Digest>& missing, const IngestSession& session);

// The commit's file entries, one per record in order.
std::vector<IngestFileEntry> file_entries(const std::vector<ChunkedSource>& records,
                                          const std::vector<std::optional<std::string>>& tokens,
                                          bool token_commits, std::uint64_t small_file_limit);

// 32 lowercase hex digits from 16 random bytes.
std::string new_idempotency_key();

// The final checks of a job: "commit job failed (...)" or the missing field.
Result<void> check_final_job(const CommitJobStatus& job);
bool job_is_final(const CommitJobStatus& job);

// Pacing of the commit-job wait: after each unfinished reading, how long to
// sleep before the next and which generation to long-poll for.
class JobWait {
 public:
  explicit JobWait(std::optional<std::uint64_t> generation) : generation_(generation) {}
  std::chrono::milliseconds after_reading(std::optional<std::uint64_t> generation);
  std::optional<std::uint64_t> generation() const { return generation_; }

 private:
  std::optional<std::uint64_t> generation_;
  std::chrono::milliseconds interval_{500};
};

struct PushReport {
  std::string commit, tree, ref_name;
  bool created = false;
  std::uint64_t files = 0, bytes_total = 0, chunks_total = 0, chunks_uploaded = 0,
                bytes_uploaded = 0;
  std::vector<std::pair<std::string, std::string>> file_blob_oids;
  std::optional<WorkspaceCheckpointResponse> checkpoint;
  std::vector<std::pair<std::string, std::vector<ChunkRef>>> file_chunks;
  std::string trace_id;
};
// file_chunks and trace_id are never written.
COV_JSON_DECLARE_RECORD(PushReport);
// The report as JavaScript gets it: compact, "checkpoint" only when present,
// never file_chunks or trace_id.
std::string write_push_report(const PushReport& report);

}  // namespace cov::sdk::ingest
