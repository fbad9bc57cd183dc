/*
 * Runs one push from end to end and stops at the first failure. push_to_repository fills a shared
 * PushState step by step, each step feeding the next: the session steers the hashing, the hashed
 * records give the digests to ask about, the missing set shapes the upload plan, and the plan's
 * tokens go into the commit's entries. commit_push then sends either a checkpoint, whose answer is
 * the result, or a commit or snapshot, which the server may carry on as a job that wait_for_job
 * reads until it is final.
 */
#include "sdk/ingest/push.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.h"
#include "sdk/ingest/hashing.h"

namespace cov::sdk::ingest {
namespace {

using http::Method;

// The HTTP status alone decides whether commit_push waits. An answer other than 202 goes straight
// to check_final_job, even if its job says "running".
struct CommitAnswer {
  CommitJobStatus job;
  bool accepted = false;  // 202: the job runs on
  std::string trace_id;
};

// Makes a single attempt. The request and its trace id are built anew on each call, while key and
// body come from the caller, so that retries repeat the same commit.
Task<CommitAnswer> send_commit_once(const IngestContext& c, const std::string& sub_path,
                                    const std::string& key, const std::string& body) {
  auto request = ingest_request(c, Method::Post, sub_path);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  request->builder.header("x-commit-async", "1");
  request->builder.header("idempotency-key", key);
  request->builder.json(body);
  std::string trace = request->trace_id;
  auto sent = co_await send_on(c.commit_http, *request);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  // The status has to be read before the answer is moved into read_ingest_answer on the next line.
  const bool accepted = sent->status() == 202;
  auto job = co_await read_ingest_answer<CommitJobStatus>(std::move(*sent));
  if (!job) co_return cov::unexpected(std::move(job.error()));
  co_return CommitAnswer{std::move(*job), accepted, std::move(trace)};
}

// Reads the job until it is final: a long poll once a generation is known,
// short pauses while it advances, backing off to 2 s while it does not.
Task<CommitJobStatus> wait_for_job(const IngestContext& c, CommitJobStatus job,
                                   const std::function<void(IngestProgress)>& on_progress) {
  const std::string job_id = job.job_id;
  JobWait wait(job.generation);
  for (;;) {
    // Taken once per reading, so retries of one reading poll for the same generation.
    const auto generation = wait.generation();
    auto read = co_await retry_ingest_request([&]() -> Task<Traced<CommitJobStatus>> {
      co_return co_await get_commit_job(c, job_id, generation);
    });
    if (!read) co_return cov::unexpected(std::move(read.error()));
    CommitJobStatus& now = read->value;
    // Returned without asking whether the job succeeded; commit_push finds that out through
    // check_final_job.
    if (job_is_final(now)) co_return std::move(now);
    // A job without read_back figures is reported as 0 of 0, and one without a phase by its state.
    const CommitJobReadBack rb = now.read_back.value_or(CommitJobReadBack{});
    emit_ingest_progress(on_progress,
                         progress::CommitWaiting{now.phase.value_or(now.state), rb.done, rb.total});
    // The pause comes after a reading, so the first one is made at once. after_reading also moves
    // the generation that the next turn polls for.
    co_await rt::sleep_for(wait.after_reading(now.generation));
  }
}

}  // namespace

Task<CommitOutcome> commit_push(const PushState& s, const PushOptions& o) {
  const IngestContext& c = s.ctx;
  std::vector<IngestFileEntry> entries =
      file_entries(s.records, s.plan.tokens, has_feature(s.session, "token_commits"),
                   s.session.small_file_max_bytes);

  // Both workspace options cannot be set here: check_push_options has refused that.
  if (const auto& cp = o.workspace_checkpoint) {
    auto ws = storage::segment("workspace id", cp->workspace_id);
    if (!ws) co_return cov::unexpected(std::move(ws.error()));
    const std::string sub_path = fmt::format("workspaces/{}/checkpoint", *ws);
    const WorkspaceCheckpointRequest body{1,
                                          cp->generation,
                                          cp->checkpoint_id,
                                          o.base.value_or(""),
                                          cp->base_ref,
                                          cp->publish_target,
                                          cp->mount_id,
                                          cp->mounted_on,
                                          s.session.session_id,
                                          std::move(entries)};
    // No idempotency key is made on this route; each attempt repeats the same body, with its
    // checkpoint id and generation.
    auto answer = co_await retry_ingest_request([&]() -> Task<Traced<WorkspaceCheckpointResponse>> {
      co_return co_await create_workspace_checkpoint(c, sub_path, body);
    });
    if (!answer) co_return cov::unexpected(std::move(answer.error()));
    // Braced initialisers run from left to right, so tip, tree and ref name are copied before the
    // whole answer is moved into the checkpoint field. Moving that field forward would leave them
    // empty.
    CommitOutcome out{answer->value.snapshot_tip, answer->value.tree,
                      answer->value.ref_name,     false,
                      std::move(answer->value),   std::move(answer->trace_id)};
    co_return out;
  }

  std::string sub_path = "commits";
  if (o.workspace_snapshot) {
    auto ws = storage::segment("workspace id", *o.workspace_snapshot);
    if (!ws) co_return cov::unexpected(std::move(ws.error()));
    sub_path = fmt::format("workspaces/{}/snapshots", *ws);
  }
  // Chosen outside the retried lambda: a key made per attempt would make a repeated commit look
  // like a new one.
  const std::string key = o.idempotency_key.value_or(new_idempotency_key());
  // Counted now because the entries are moved into the body below.
  const std::size_t file_count = entries.size();
  // A snapshot is sent without a branch, whatever the options hold.
  const std::string body = json::write(
      CommitRequest{o.workspace_snapshot ? std::nullopt : std::optional<std::string>(o.branch),
                    o.message, s.session.session_id, std::move(entries), o.base, o.expect_oid});
  emit_ingest_progress(o.on_progress, progress::CommitStarted{file_count});
  auto answer = co_await retry_ingest_request(
      [&]() -> Task<CommitAnswer> { co_return co_await send_commit_once(c, sub_path, key, body); });
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  CommitJobStatus job = std::move(answer->job);
  if (answer->accepted) {
    emit_ingest_progress(o.on_progress, progress::CommitQueued{job.job_id});
    auto final_job = co_await wait_for_job(c, std::move(job), o.on_progress);
    if (!final_job) co_return cov::unexpected(std::move(final_job.error()));
    job = std::move(*final_job);
  }
  // This check is what allows the plain dereferences of commit, tree and ref name below, for
  // waited and immediate answers alike.
  if (auto ok = check_final_job(job); !ok) co_return cov::unexpected(std::move(ok.error()));
  emit_ingest_progress(o.on_progress, progress::Committed{*job.commit, *job.ref_name});
  // The trace id is that of the commit attempt that was answered, not of a later job reading.
  co_return CommitOutcome{*job.commit,   *job.tree,
                          *job.ref_name, job.created.value_or(false),
                          std::nullopt,  std::move(answer->trace_id)};
}

Task<PushReport> push_to_repository(IngestContext ctx, PushOptions o) {
  // Must run before the hashing, since it also puts the prefix in front of the source paths.
  if (auto ok = check_push_options(o); !ok) co_return cov::unexpected(std::move(ok.error()));
  auto s = std::make_shared<PushState>(std::move(ctx));
  s->pack_target = o.pack_target_bytes;
  auto session = co_await open_ingest_session(s->ctx);
  if (!session) co_return cov::unexpected(std::move(session.error()));
  s->session = std::move(*session);
  if (auto ok = check_session_chunk_sizes(s->session); !ok) {
    co_return cov::unexpected(std::move(ok.error()));
  }
  // Paths need the encoded form and bodies the plain one: an id "s 1" becomes "s%201" in a path.
  auto session_path = storage::segment("ingest session id", s->session.session_id);
  if (!session_path) co_return cov::unexpected(std::move(session_path.error()));
  s->session_path = std::move(*session_path);

  const std::size_t source_count = o.sources.size();
  auto records =
      co_await hash_push_sources(std::move(o.sources), s->session, o.on_progress, hashing_width());
  if (!records) co_return cov::unexpected(std::move(records.error()));
  s->records = std::move(*records);

  // Known oids are visible only on the hashed records, so this waits for the hashing but still
  // comes before any query or upload.
  const bool any_known =
      std::any_of(s->records.begin(), s->records.end(), [](const auto& r) { return r.known_oid; });
  if (any_known && !has_feature(s->session, "oid_files")) {
    co_return cov::unexpected(SdkError::client_error(
        "this artifact-storage server does not support known-oid file references "
        "(`oid_files` capability missing); re-push the content instead"));
  }
  if (o.on_hashed) o.on_hashed(file_summaries(s->records));
  std::uint64_t chunk_count = 0;
  // Repeated chunks are counted each time here, so this number can exceed the distinct count put
  // into chunks_total.
  for (const ChunkedSource& r : s->records) chunk_count += r.chunks.size();
  PushReport report;
  report.files = source_count;
  report.bytes_total = total_chunk_bytes(s->records);
  emit_ingest_progress(o.on_progress,
                       progress::HashDone{s->records.size(), chunk_count, report.bytes_total});
  const std::vector<Sha256Digest> query =
      collect_query_digests(s->records, s->session.small_file_max_bytes);
  report.chunks_total = count_unique_digests(s->records);

  // A limit of 0 is raised to 1; otherwise the loop would never move on. With 2500 digests and a
  // limit of 1000 the slices hold 1000, 1000 and 500.
  const std::size_t slice = std::max<std::uint64_t>(s->session.max_hashes_per_query, 1);
  for (std::size_t at = 0; at < query.size(); at += slice) {
    std::vector<std::string> hashes;
    for (std::size_t i = at; i < std::min(query.size(), at + slice); ++i) {
      hashes.push_back(hex_lower(query[i]));
    }
    auto answer = co_await retry_ingest_request([&]() -> Task<MissingRespWire> {
      co_return co_await query_missing(s->ctx, s->session_path, hashes);
    });
    if (!answer) co_return cov::unexpected(std::move(answer.error()));
    for (const std::string& text : answer->missing) {
      auto d = decode_missing_hash(text);
      if (!d) co_return cov::unexpected(std::move(d.error()));
      s->missing.insert(*d);
    }
  }
  emit_ingest_progress(o.on_progress, progress::MissingChecked{s->missing.size(), query.size()});

  // Planning needs the answers to all slices, because whole-file choices weigh a file's missing
  // bytes against its size.
  s->plan = plan_uploads(s->records, s->missing, s->session);
  if (auto up = co_await upload_missing(s, o.on_progress); !up) {
    co_return cov::unexpected(std::move(up.error()));
  }
  auto outcome = co_await commit_push(*s, o);
  if (!outcome) co_return cov::unexpected(std::move(outcome.error()));

  report.commit = std::move(outcome->commit);
  report.tree = std::move(outcome->tree);
  report.ref_name = std::move(outcome->ref_name);
  report.created = outcome->created;
  report.checkpoint = std::move(outcome->checkpoint);
  report.trace_id = std::move(outcome->trace_id);
  report.chunks_uploaded = s->chunks_uploaded;
  report.bytes_uploaded = s->bytes_uploaded;
  // Has to come before the records are moved away for the blob oids below.
  if (o.collect_file_chunks) report.file_chunks = file_chunk_lists(s->records);
  // Every upload has ended: nothing else reads the records any more.
  report.file_blob_oids = collect_file_blob_oids(std::move(s->records));
  co_return report;
}

}  // namespace cov::sdk::ingest
