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
COV_JSON_DECLARE_RECORD(PrepareWriteRequest);

struct AgentUploadPart {
  std::uint32_t part_number = 0;  // 1-based
  std::string url;
  friend bool operator==(const AgentUploadPart&, const AgentUploadPart&) = default;
};
COV_JSON_DECLARE_RECORD(AgentUploadPart);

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
COV_JSON_DECLARE_RECORD(SinglePutUpload);

struct MultipartUpload {
  std::uint64_t part_size_bytes = 0;
  std::vector<AgentUploadPart> parts;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const MultipartUpload&, const MultipartUpload&) = default;
};
COV_JSON_DECLARE_RECORD(MultipartUpload);

using AgentUploadPlan = std::variant<CommittedUpload, SinglePutUpload, MultipartUpload>;
COV_JSON_DECLARE_VARIANT(AgentUploadPlan);

struct PrepareWriteResponse {
  std::string write_id;
  BlobReference blob;  // validated, not used further
  AgentUploadPlan upload;
  friend bool operator==(const PrepareWriteResponse&, const PrepareWriteResponse&) = default;
};
COV_JSON_DECLARE_RECORD(PrepareWriteResponse);

struct CommitWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::vector<std::string> part_etags;  // in part order; [] unless multipart
  friend bool operator==(const CommitWriteRequest&, const CommitWriteRequest&) = default;
};
COV_JSON_DECLARE_RECORD(CommitWriteRequest);

std::string write_prepare_write_request(const PrepareWriteRequest& request);
std::string write_commit_write_request(const CommitWriteRequest& request);
// Whole answer bodies; only white space may follow the value.
cov::expected<PrepareWriteResponse, std::string> read_prepare_write_response(std::string_view body);

}  // namespace cov::agent
