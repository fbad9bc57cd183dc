/*
 * Asks a repository for a merge or for a commit's conflict record and turns the reply into a typed
 * result. Both calls take the same path: get the credential, build the request, send it, decode
 * the answer; the first step that fails ends the call with its error. Each treats one error status
 * as a normal outcome, 409 for a merge and 404 for a conflict record. The trace id comes from the
 * request, not from the reply, and travels beside the result.
 */
#include "sdk/ingest/merge.h"

#include "base/text.h"
#include "http/limits.h"
#include "sdk/ingest/answers.h"
#include "sdk/ingest/requests.h"

namespace cov::sdk::ingest {

MergeRequest merge_request(const MergeInputs& in) {
  MergeRequest r;
  r.ours = in.ours;
  r.theirs = in.theirs;
  r.base = in.base;
  r.deep = in.deep;
  // no_commit shows up only as a mode that is not set; likewise the policy is set only for
  // materialize.
  if (!in.no_commit) r.mode = "commit";
  if (in.materialize) r.policy = "materialize";
  r.message = in.message;
  return r;
}

rt::Task<Result<MergeReport>> read_merge_report(http::Response response) {
  if (response.status() != 409)
    co_return co_await read_ingest_answer<MergeReport>(std::move(response));
  // A conflict report is decoded like any reply, under the same cap; the
  // error shows the start of a body that is not one.
  auto body = co_await http::read_prefix(response, http::limits::kReplyBytes);
  // If the body cannot be read, the status is still reported, with an empty text.
  if (!body) co_return cov::unexpected(SdkError::server_error(409, std::string()));
  // Only a body that fitted under the cap is decoded. A cut one, or one that is not a report,
  // falls through to the error below.
  if (body->whole) {
    auto report = decode_ingest_body<MergeReport>(utf8_lossy(body->bytes));
    if (report) co_return std::move(*report);
  }
  co_return cov::unexpected(
      SdkError::server_error(409, http::shown_error_body(body->bytes, !body->whole)));
}

rt::Task<Result<Traced<MergeReport>>> merge_repo(const storage::ArtifactStorageClient& c,
                                                 const std::string& project,
                                                 const std::string& repo, const MergeInputs& in) {
  auto cred = co_await storage::repo_credential(c, project, repo);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto request = storage::build_repo_request(c, http::Method::Post, project, repo, "merge",
                                             cred->gitUsername, cred->token);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  request->builder.json(json::write(merge_request(in)));
  auto sent = co_await send_on(c.repo_http, *request);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto report = co_await read_merge_report(std::move(*sent));
  if (!report) co_return cov::unexpected(std::move(report.error()));
  // The trace id is moved out last, since the request is still in use while it is being sent.
  co_return Traced<MergeReport>{std::move(*report), std::move(request->trace_id)};
}

rt::Task<Result<Traced<std::string>>> get_commit_conflicts(const storage::ArtifactStorageClient& c,
                                                           const std::string& project,
                                                           const std::string& repo,
                                                           const std::string& commit) {
  auto cred = co_await storage::repo_credential(c, project, repo);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // The commit becomes part of the request path, so it goes through segment first; a refusal ends
  // the call before the conflicts request is built.
  auto id = storage::segment("commit", commit);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  auto request =
      storage::build_repo_request(c, http::Method::Get, project, repo,
                                  "commits/" + *id + "/conflicts", cred->gitUsername, cred->token);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_on(c.repo_http, *request);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  // Tested before decoding, because here a 404 means there is no record and its body is not one.
  if (sent->status() == 404) co_return Traced<std::string>{"null", std::move(request->trace_id)};
  auto record = co_await read_ingest_answer<MergeConflictRecord>(std::move(*sent));
  if (!record) co_return cov::unexpected(std::move(record.error()));
  // The record is decoded and written again, so the text holds the fields of MergeConflictRecord
  // rather than the server's raw bytes.
  co_return Traced<std::string>{json::write(*record), std::move(request->trace_id)};
}

}  // namespace cov::sdk::ingest
