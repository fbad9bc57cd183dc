// The ingest push: options checked, a session opened, every source hashed,
// the missing chunks asked for, the uploads planned and sent (small-file
// batches, whole files in file-form packs, the rest in staged or plain
// packs), then a commit, a workspace snapshot or checkpoint, and the wait for
// its commit job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/ingest/plan.h"
#include "sdk/ingest/requests.h"

namespace cov::sdk::ingest {

// Uploads in flight at most, per phase.
inline constexpr std::size_t kBatchesInFlight = 4, kFilesInFlight = 4, kPacksInFlight = 3;

// The working state of one push from the hashing on. Uploads share it; one
// abandoned after a failure keeps it alive until it ends.
struct PushState {
  explicit PushState(IngestContext c) : ctx(std::move(c)) {}
  IngestContext ctx;
  IngestSession session;
  std::string session_path;  // the session id as one path segment
  std::vector<ChunkedSource> records;
  std::set<Sha256Digest> missing;
  UploadPlan plan;
  std::uint64_t pack_target = 0;
  std::uint64_t chunks_uploaded = 0, bytes_uploaded = 0;
};

// Step 7: every missing byte, in three phases one after the other.
Task<void> upload_missing(std::shared_ptr<PushState> s,
                          const std::function<void(IngestProgress)>& on_progress);

struct CommitOutcome {
  std::string commit, tree, ref_name;
  bool created = false;
  std::optional<WorkspaceCheckpointResponse> checkpoint;
  std::string trace_id;
};
// Step 8: the commit (or snapshot, or checkpoint) and the job wait.
Task<CommitOutcome> commit_push(const PushState& s, const PushOptions& options);

Task<PushReport> push_to_repository(IngestContext ctx, PushOptions options);

}  // namespace cov::sdk::ingest
