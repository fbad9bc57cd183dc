// Stored payloads and how to fetch them: the blob reference, the presigned
// read plan and the request-header pair that assignments carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

struct BlobReference {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lowercase hexadecimal
  friend bool operator==(const BlobReference&, const BlobReference&) = default;
};
COV_JSON_DECLARE_RECORD(BlobReference);

struct AgentReadPlan {
  std::string url;
  std::string method;
  // Ordered by name bytes; names keep their case.
  std::map<std::string, std::string> headers;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const AgentReadPlan&, const AgentReadPlan&) = default;
};
COV_JSON_DECLARE_RECORD(AgentReadPlan);

struct RequestHeader {
  std::string name;
  std::string value;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};
COV_JSON_DECLARE_RECORD(RequestHeader);

// The commit answer of an output write: the whole body, only white space
// after the value.
cov::expected<BlobReference, std::string> read_blob_reference(std::string_view body);

}  // namespace cov::agent
