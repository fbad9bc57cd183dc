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
COV_JSON_RECORD(BlobReference)
    .positional()
    .required("uri", &BlobReference::uri)
    .required("size_bytes", &BlobReference::size_bytes)
    .required("sha256", &BlobReference::sha256) COV_JSON_END

struct AgentReadPlan {
  std::string url;
  std::string method;
  // Ordered by name bytes; names keep their case.
  std::map<std::string, std::string> headers;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const AgentReadPlan&, const AgentReadPlan&) = default;
};
COV_JSON_RECORD(AgentReadPlan)
    .positional()
    .required("url", &AgentReadPlan::url)
    .required("method", &AgentReadPlan::method)
    .defaulted("headers", &AgentReadPlan::headers)
    .omit_empty()
    .required("expires_at_ms", &AgentReadPlan::expires_at_ms) COV_JSON_END

struct RequestHeader {
  std::string name;
  std::string value;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};
COV_JSON_RECORD(RequestHeader)
    .positional()
    .required("name", &RequestHeader::name)
    .required("value", &RequestHeader::value) COV_JSON_END

// The commit answer of an output write: the whole body, only white space
// after the value.
cov::expected<BlobReference, std::string> read_blob_reference(std::string_view body);

}  // namespace cov::agent
