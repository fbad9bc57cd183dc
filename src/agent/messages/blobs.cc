#include "agent/messages/blobs.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of blobs.h.
COV_JSON_RECORD(BlobReference)
    .positional()
    .required("uri", &BlobReference::uri)
    .required("size_bytes", &BlobReference::size_bytes)
    .required("sha256", &BlobReference::sha256) COV_JSON_END

COV_JSON_RECORD(AgentReadPlan)
    .positional()
    .required("url", &AgentReadPlan::url)
    .required("method", &AgentReadPlan::method)
    .defaulted("headers", &AgentReadPlan::headers)
    .omit_empty()
    .required("expires_at_ms", &AgentReadPlan::expires_at_ms) COV_JSON_END

COV_JSON_RECORD(RequestHeader)
    .positional()
    .required("name", &RequestHeader::name)
    .required("value", &RequestHeader::value) COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

cov::expected<BlobReference, std::string> read_blob_reference(std::string_view body) {
  return detail::read_whole<BlobReference>(body);
}

}  // namespace cov::agent
