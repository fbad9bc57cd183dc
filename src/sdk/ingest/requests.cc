/*
 * Carries out the HTTP exchanges of an ingest push and turns each answer into a typed result or an
 * error. A call builds its request with ingest_request, sends it through send_on or send_bytes,
 * and hands the response to json_answer or status_answer. Errors travel as Result values, so a
 * failed build reaches the caller without a send. Where a call is retried, the lambda builds a new
 * request for each try, because sending uses up the builder. The session must be opened first,
 * since its path is part of the later upload requests, and a staged pack is stored before its
 * entries are announced.
 */
#include "sdk/ingest/requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.h"

namespace cov::sdk::ingest {
namespace {

using http::Method;
using namespace std::chrono_literals;

// Copies the options of the base client and changes only the timeout, so the other settings carry
// over to the new client.
Result<http::Client> timed(const http::Client& base, std::chrono::nanoseconds timeout) {
  http::ClientOptions o = base.options();
  o.timeout = timeout;
  auto c = http::Client::build(std::move(o));
  if (!c) return cov::unexpected(SdkError::http(std::move(c.error())));
  return std::move(*c);
}

// Takes the whole Result of a send so that calls can be nested: a failed send passes straight
// through, and only a real response is decoded as T.
template <class T>
Task<T> json_answer(Result<http::Response> sent) {
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return co_await read_ingest_answer<T>(std::move(*sent));
}

// The counterpart of json_answer for requests whose answer matters only as success or failure.
Task<void> status_answer(Result<http::Response> sent) {
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return co_await check_ingest_response(std::move(*sent));
}

// Accepts a request that may have failed to build, and returns that error without sending. The
// request is held by value, so it outlives the wait in send_on, which takes it by reference.
Task<http::Response> send_built(const IngestContext& c, const http::Client& http,
                                Result<storage::StorageRequest> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  co_return co_await send_on(http, *request);
}

// The shared bytes go into the request a piece at a time, so an attempt
// never holds a second copy of a whole pack.
rt::Task<void> feed_body(http::BodyWriter w, Bytes body) {
  // Pieces are 65536 bytes: a body of 150000 bytes goes out as 65536, 65536 and 18928, as substr
  // shortens the last one.
  constexpr std::size_t kPiece = 64 << 10;
  for (std::size_t at = 0; at < body->size(); at += kPiece) {
    // A refused write ends the feed without finish, so a body cut short is not marked as complete.
    if (!co_await w.write(body->substr(at, kPiece))) co_return;
  }
  co_await w.finish();
}

Task<http::Response> send_bytes(const http::Client& http, http::Request request, Bytes body) {
  // The size must be read before the next statement moves the body into the lambda.
  const std::uint64_t size = body->size();
  // The lambda keeps a reference to the bytes and gives each feed_body its own, so the body can be
  // produced again from offset 0 when a send has to be repeated.
  request.streamed_body = http::BodyWriter::resendable(
      size, [body = std::move(body)](http::BodyWriter w) { return feed_body(std::move(w), body); });
  http::Client client = http;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return cov::unexpected(SdkError::http(std::move(sent.error())));
  co_return std::move(*sent);
}

Task<http::Response> send_built_bytes(const http::Client& http,
                                      Result<storage::StorageRequest> request, Bytes body) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto built = request->builder.build();
  if (!built) co_return cov::unexpected(std::move(built.error()));
  co_return co_await send_bytes(http, std::move(*built), std::move(body));
}

// One try of a pack upload. The request is built here and the body is only shared, so
// upload_chunk_pack can call this repeatedly with the same arguments.
Task<void> put_pack_once(const IngestContext& c, const std::string& sub_path, const Bytes& body) {
  co_return co_await status_answer(co_await send_built_bytes(
      c.client.repo_http, ingest_request(c, Method::Put, sub_path), body));
}

Task<void> put_staged_once(const IngestContext& c, const std::string& url, const Bytes& pack) {
  // This request is filled in by hand and not by ingest_request, so the repository token is not
  // added to a URL that carries its own credential.
  http::Request r;
  r.method = Method::Put;
  r.url = url;
  r.sensitive_query = true;  // a presigned URL's query is its credential
  auto sent = co_await send_bytes(c.client.repo_http, std::move(r), pack);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  // The status is saved first because the response is moved away when the error text is read.
  const std::uint16_t status = sent->status();
  if (status >= 200 && status <= 299) co_return Result<void>{};
  co_return cov::unexpected(SdkError::server_error(
      status, "staged pack PUT: " + co_await ingest_error_text(std::move(*sent))));
}

Task<void> announce_once(const IngestContext& c, const std::string& sub_path,
                         const std::string& body) {
  auto request = ingest_request(c, Method::Post, sub_path);
  // A failed build is left as it is here; send_built returns its error.
  if (request) request->builder.json(body);
  co_return co_await status_answer(co_await send_built(c, c.client.repo_http, std::move(request)));
}

}  // namespace

// Builds the three clients before anything is assembled, so a failure in one of them yields an
// error and no partly filled context.
Result<IngestContext> make_ingest_context(const storage::ArtifactStorageClient& client,
                                          std::string project, std::string repo,
                                          const storage::GitCredential& cred) {
  auto commit = timed(client.repo_http, 60s);
  if (!commit) return cov::unexpected(std::move(commit.error()));
  auto job = timed(client.repo_http, 30s);
  if (!job) return cov::unexpected(std::move(job.error()));
  auto poll = timed(client.repo_http, 35s);
  if (!poll) return cov::unexpected(std::move(poll.error()));
  // The values are matched to the fields of IngestContext by position. The three clients share one
  // type, as do the four strings, so a swapped pair would still compile.
  return IngestContext{client,     std::move(project), std::move(repo), cred.gitUsername,
                       cred.token, std::move(*commit), std::move(*job), std::move(*poll)};
}

Result<storage::StorageRequest> ingest_request(const IngestContext& c, http::Method method,
                                               std::string_view sub_path) {
  return storage::build_repo_request(c.client, method, c.project, c.repo, sub_path, c.git_username,
                                     c.token);
}

// Only a failed build or a failed send is an error here. The status of a response is left to
// whoever decodes it.
Task<http::Response> send_on(const http::Client& http, storage::StorageRequest& request) {
  auto built = request.builder.build();
  if (!built) co_return cov::unexpected(std::move(built.error()));
  http::Client client = http;
  auto sent = co_await client.send(std::move(*built));
  if (!sent) co_return cov::unexpected(SdkError::http(std::move(sent.error())));
  co_return std::move(*sent);
}

Task<IngestSessionWire> open_ingest_session(const IngestContext& c) {
  // The request is built inside the lambda, so each try starts with an unused builder.
  co_return co_await retry_ingest_request([&]() -> Task<IngestSessionWire> {
    co_return co_await json_answer<IngestSessionWire>(co_await send_built(
        c, c.client.repo_http, ingest_request(c, Method::Post, "ingest/sessions")));
  });
}

Task<MissingRespWire> query_missing(const IngestContext& c, std::string_view session_path,
                                    const std::vector<std::string>& hashes) {
  auto request =
      ingest_request(c, Method::Post, fmt::format("ingest/sessions/{}/missing", session_path));
  // The hashes are written as JSON only when the request was built; otherwise send_built reports
  // the build error. There is no retry here, so repeating the query is up to the caller.
  if (request) request->builder.json(json::write(MissingRequest{hashes}));
  co_return co_await json_answer<MissingRespWire>(
      co_await send_built(c, c.client.repo_http, std::move(request)));
}

Task<void> upload_file_batch(const IngestContext& c, std::string_view session_path,
                             const FileBatch& batch) {
  const std::string sub_path = fmt::format("ingest/sessions/{}/files", session_path);
  auto answer = co_await retry_ingest_request([&]() -> Task<BatchUploadRespWire> {
    co_return co_await json_answer<BatchUploadRespWire>(co_await send_built_bytes(
        c.client.repo_http, ingest_request(c, Method::Put, sub_path), batch.body));
  });
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  // The check stands outside the retry, so an answer that was read but does not match the batch is
  // reported and not uploaded again.
  co_return check_batch_answer(batch, *answer);
}

Task<void> upload_chunk_pack(const IngestContext& c, std::string_view session_path, Bytes body,
                             std::optional<FilePart> part) {
  const std::string sub_path = chunk_pack_sub_path(session_path, part);
  // With a part given, the result of the single try goes back to the caller whatever it is; only
  // the plain form below enters the retry.
  if (part) co_return co_await put_pack_once(c, sub_path, body);
  co_return co_await retry_ingest_request(
      [&]() -> Task<void> { co_return co_await put_pack_once(c, sub_path, body); });
}

Task<IngestStagingWire> request_staging_url(const IngestContext& c, std::string_view session_path) {
  const std::string sub_path = fmt::format("ingest/sessions/{}/staging", session_path);
  co_return co_await retry_ingest_request([&]() -> Task<IngestStagingWire> {
    co_return co_await json_answer<IngestStagingWire>(
        co_await send_built(c, c.client.repo_http, ingest_request(c, Method::Post, sub_path)));
  });
}

Task<void> upload_staged_pack(const IngestContext& c, std::string_view session_path,
                              const IngestStagingWire& staging, Bytes pack,
                              std::vector<StagedEntryWire> entries) {
  // The url is optional in the record, so it must be tested before the reference below is taken
  // from it.
  if (!staging.url) {
    co_return cov::unexpected(SdkError::client_error("staged upload requires a presigned url"));
  }
  const std::string& url = *staging.url;
  // Storage failures are judged by their own rule, is_staged_put_retryable, where the
  // announcements below use the default one.
  auto put = co_await retry_ingest_request(
      [&]() -> Task<void> { co_return co_await put_staged_once(c, url, pack); },
      is_staged_put_retryable);
  // Without a stored pack there is nothing to announce, so a failed PUT ends the call here.
  if (!put) co_return cov::unexpected(std::move(put.error()));
  const std::string sub_path = fmt::format("ingest/sessions/{}/staged", session_path);
  constexpr std::size_t kAnnounce = 4096;
  // Goes through the entries in order: 10000 of them make announcements of 4096, 4096 and 1808.
  // With no entries the loop does not run, and the call succeeds after the PUT alone.
  for (std::size_t at = 0; at < entries.size(); at += kAnnounce) {
    const std::size_t end = std::min(entries.size(), at + kAnnounce);
    StagedAnnounceWire announce{staging.pack_id, {}};
    // The entries are moved out, which is fine because each index falls in exactly one batch and
    // is not read again.
    announce.entries.assign(std::make_move_iterator(entries.begin() + at),
                            std::make_move_iterator(entries.begin() + end));
    // The text is made once, outside the retry, so that each try sends the same announcement even
    // though the entries have been moved.
    const std::string body = json::write(announce);
    auto sent = co_await retry_ingest_request(
        [&]() -> Task<void> { co_return co_await announce_once(c, sub_path, body); });
    // Stops at the first batch that fails; the batches before it have already been announced.
    if (!sent) co_return cov::unexpected(std::move(sent.error()));
  }
  co_return Result<void>{};
}

Task<Traced<CommitJobStatus>> get_commit_job(const IngestContext& c, std::string_view job_id,
                                             std::optional<std::uint64_t> generation) {
  // The id is checked and encoded as a single path segment before it is joined to the path, and a
  // bad one is refused without a request.
  auto id = storage::segment("commit job id", job_id);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  std::string sub_path = "commits/jobs/" + *id;
  // With job id "j" and generation 7 the path becomes
  // commits/jobs/j?wait_generation=7&timeout_ms=25000. The test is whether a generation was given,
  // so 0 also asks for a long poll.
  if (generation) sub_path += fmt::format("?wait_generation={}&timeout_ms=25000", *generation);
  auto request = ingest_request(c, Method::Get, sub_path);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  std::string trace = request->trace_id;
  // The client must match the path: a long poll may take the full 25 seconds to answer, which the
  // 30 second client would leave little room for.
  auto job = co_await json_answer<CommitJobStatus>(
      co_await send_on(generation ? c.poll_http : c.job_http, *request));
  if (!job) co_return cov::unexpected(std::move(job.error()));
  co_return Traced<CommitJobStatus>{std::move(*job), std::move(trace)};
}

Task<Traced<WorkspaceCheckpointResponse>> create_workspace_checkpoint(
    const IngestContext& c, std::string_view sub_path, const WorkspaceCheckpointRequest& body) {
  // Makes a single try on the 60 second client and leaves any repeat to the caller.
  auto request = ingest_request(c, Method::Put, sub_path);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  request->builder.json(json::write(body));
  // The trace id is copied out so that it can be returned with the decoded answer; a failure
  // returns only the error.
  std::string trace = request->trace_id;
  auto answer =
      co_await json_answer<WorkspaceCheckpointResponse>(co_await send_on(c.commit_http, *request));
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  co_return Traced<WorkspaceCheckpointResponse>{std::move(*answer), std::move(trace)};
}

}  // namespace cov::sdk::ingest
