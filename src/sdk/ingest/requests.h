// The requests of an ingest push, one try each unless named otherwise: the
// session, the missing-chunk query, small-file batches, chunk packs, staging
// and staged packs, commit jobs and workspace checkpoints. Every one goes to
// the repository service through the storage client's request builder; ids
// the server hands out go into paths as one encoded segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/ingest/answers.h"
#include "sdk/ingest/packs.h"
#include "sdk/ingest/records.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::ingest {

template <class T>
using Task = rt::Task<Result<T>>;

// What every request of one push (or one commit-job read) is sent with.
struct IngestContext {
  storage::ArtifactStorageClient client;
  std::string project, repo, git_username, token;
  http::Client commit_http;  // 60 s: commits, snapshots, checkpoints
  http::Client job_http;     // 30 s: a commit job read at once
  http::Client poll_http;    // 35 s: a long poll, 10 s past the server's 25 s
};

Result<IngestContext> make_ingest_context(const storage::ArtifactStorageClient& client,
                                          std::string project, std::string repo,
                                          const storage::GitCredential& cred);

// A request of the repository service at `sub_path` (already encoded).
Result<storage::StorageRequest> ingest_request(const IngestContext& c, http::Method method,
                                               std::string_view sub_path);
// Sends on `http` (the request's builder is used up); a failed send is Http.
Task<http::Response> send_on(const http::Client& http, storage::StorageRequest& request);

// POST ingest/sessions, under the ingest retry.
Task<IngestSessionWire> open_ingest_session(const IngestContext& c);
// One missing-chunk query of `hashes` (64 lowercase hex digits each).
Task<MissingRespWire> query_missing(const IngestContext& c, std::string_view session_path,
                                    const std::vector<std::string>& hashes);
// PUT of a built batch under the ingest retry, then the per-file oid checks.
Task<void> upload_file_batch(const IngestContext& c, std::string_view session_path,
                             const FileBatch& batch);
// Plain form under the ingest retry; the file form exactly once.
Task<void> upload_chunk_pack(const IngestContext& c, std::string_view session_path, Bytes body,
                             std::optional<FilePart> part);
// POST ingest/sessions/{}/staging under the ingest retry.
Task<IngestStagingWire> request_staging_url(const IngestContext& c, std::string_view session_path);
// PUT of the pack to its presigned URL, then the announcements, each at most
// 4096 entries.
Task<void> upload_staged_pack(const IngestContext& c, std::string_view session_path,
                              const IngestStagingWire& staging, Bytes pack,
                              std::vector<StagedEntryWire> entries);

// One read of a commit job, a long poll past `generation` when one is given.
Task<Traced<CommitJobStatus>> get_commit_job(const IngestContext& c, std::string_view job_id,
                                             std::optional<std::uint64_t> generation);
// One checkpoint request at `sub_path` ("workspaces/{}/checkpoint").
Task<Traced<WorkspaceCheckpointResponse>> create_workspace_checkpoint(
    const IngestContext& c, std::string_view sub_path, const WorkspaceCheckpointRequest& body);

}  // namespace cov::sdk::ingest
