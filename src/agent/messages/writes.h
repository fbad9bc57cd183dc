// Storing an output as a durable blob: the prepare request and its answer
// with the upload plan, and the commit request (answered by a BlobReference).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/messages/blobs.h"
#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

struct PrepareWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  friend bool operator==(const PrepareWriteRequest&, const PrepareWriteRequest&) = default;
};
COV_JSON_RECORD(PrepareWriteRequest)
    .required("incarnation", &PrepareWriteRequest::incarnation)
    .required("fence_token", &PrepareWriteRequest::fence_token)
    .required("size_bytes", &PrepareWriteRequest::size_bytes)
    .required("sha256", &PrepareWriteRequest::sha256) COV_JSON_END

struct AgentUploadPart {
  std::uint32_t part_number = 0;  // 1-based
  std::string url;
  friend bool operator==(const AgentUploadPart&, const AgentUploadPart&) = default;
};
COV_JSON_RECORD(AgentUploadPart)
    .positional()
    .required("part_number", &AgentUploadPart::part_number)
    .required("url", &AgentUploadPart::url) COV_JSON_END

struct CommittedUpload {
  friend bool operator==(const CommittedUpload&, const CommittedUpload&) = default;
};

struct SinglePutUpload {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;  // iterated in name byte order
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const SinglePutUpload&, const SinglePutUpload&) = default;
};
COV_JSON_RECORD(SinglePutUpload)
    .required("url", &SinglePutUpload::url)
    .required("method", &SinglePutUpload::method)
    .defaulted("headers", &SinglePutUpload::headers)
    .required("expires_at_ms", &SinglePutUpload::expires_at_ms) COV_JSON_END

struct MultipartUpload {
  std::uint64_t part_size_bytes = 0;
  std::vector<AgentUploadPart> parts;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const MultipartUpload&, const MultipartUpload&) = default;
};
COV_JSON_RECORD(MultipartUpload)
    .required("part_size_bytes", &MultipartUpload::part_size_bytes)
    .required("parts", &MultipartUpload::parts)
    .required("expires_at_ms", &MultipartUpload::expires_at_ms) COV_JSON_END

using AgentUploadPlan = std::variant<CommittedUpload, SinglePutUpload, MultipartUpload>;
COV_JSON_VARIANT(AgentUploadPlan)
    .tag("kind")
    .unit<CommittedUpload>("committed", "Committed")
    .alt<SinglePutUpload>("single_put", "SinglePut")
    .alt<MultipartUpload>("multipart", "Multipart") COV_JSON_END

struct PrepareWriteResponse {
  std::string write_id;
  BlobReference blob;  // validated, not used further
  AgentUploadPlan upload;
  friend bool operator==(const PrepareWriteResponse&, const PrepareWriteResponse&) = default;
};
COV_JSON_RECORD(PrepareWriteResponse)
    .positional()
    .required("write_id", &PrepareWriteResponse::write_id)
    .required("blob", &PrepareWriteResponse::blob)
    .required("upload", &PrepareWriteResponse::upload) COV_JSON_END

struct CommitWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::vector<std::string> part_etags;  // in part order; [] unless multipart
  friend bool operator==(const CommitWriteRequest&, const CommitWriteRequest&) = default;
};
COV_JSON_RECORD(CommitWriteRequest)
    .required("incarnation", &CommitWriteRequest::incarnation)
    .required("fence_token", &CommitWriteRequest::fence_token)
    .required("part_etags", &CommitWriteRequest::part_etags) COV_JSON_END

std::string write_prepare_write_request(const PrepareWriteRequest& request);
std::string write_commit_write_request(const CommitWriteRequest& request);
// Whole answer bodies; only white space may follow the value.
cov::expected<PrepareWriteResponse, std::string> read_prepare_write_response(std::string_view body);

}  // namespace cov::agent
