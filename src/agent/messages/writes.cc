/*
 * Converts the messages of a blob write to and from JSON text. One table per record ties its
 * members to their keys, and the plan's variant table picks the alternative by its `kind` tag. The
 * order of entries is also the order of the written members and, in positional records, of the
 * array elements, so moving an entry changes the wire format. Requests are only written here and
 * the prepare answer is only read.
 */
#include "agent/messages/writes.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of writes.h.
COV_JSON_RECORD(PrepareWriteRequest)
    .required("incarnation", &PrepareWriteRequest::incarnation)
    .required("fence_token", &PrepareWriteRequest::fence_token)
    .required("size_bytes", &PrepareWriteRequest::size_bytes)
    .required("sha256", &PrepareWriteRequest::sha256) COV_JSON_END

COV_JSON_RECORD(AgentUploadPart)
    .positional()
    .required("part_number", &AgentUploadPart::part_number)
    .required("url", &AgentUploadPart::url) COV_JSON_END

COV_JSON_RECORD(SinglePutUpload)
    .required("url", &SinglePutUpload::url)
    .required("method", &SinglePutUpload::method)
    .defaulted("headers", &SinglePutUpload::headers)
    .required("expires_at_ms", &SinglePutUpload::expires_at_ms) COV_JSON_END

COV_JSON_RECORD(MultipartUpload)
    .required("part_size_bytes", &MultipartUpload::part_size_bytes)
    .required("parts", &MultipartUpload::parts)
    .required("expires_at_ms", &MultipartUpload::expires_at_ms) COV_JSON_END

COV_JSON_VARIANT(AgentUploadPlan)
    .tag("kind")
    .unit<CommittedUpload>("committed", "Committed")
    .alt<SinglePutUpload>("single_put", "SinglePut")
    .alt<MultipartUpload>("multipart", "Multipart") COV_JSON_END

COV_JSON_RECORD(PrepareWriteResponse)
    .positional()
    .required("write_id", &PrepareWriteResponse::write_id)
    .required("blob", &PrepareWriteResponse::blob)
    .required("upload", &PrepareWriteResponse::upload) COV_JSON_END

COV_JSON_RECORD(CommitWriteRequest)
    .required("incarnation", &CommitWriteRequest::incarnation)
    .required("fence_token", &CommitWriteRequest::fence_token)
    .required("part_etags", &CommitWriteRequest::part_etags) COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

std::string write_prepare_write_request(const PrepareWriteRequest& request) {
  return json::write(request);
}

// ETags travel without part numbers, so the place in the list is all that ties one to its part.
std::string write_commit_write_request(const CommitWriteRequest& request) {
  return json::write(request);
}

// A missing required member, a wrong type or text after the value yields the error side; `headers`
// is the one member that may be absent.
cov::expected<PrepareWriteResponse, std::string> read_prepare_write_response(
    std::string_view body) {
  return detail::read_whole<PrepareWriteResponse>(body);
}

}  // namespace cov::agent
