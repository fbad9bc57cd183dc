// The registration exchange with the Function Service: the request body the
// agent writes and the answer it reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent {

struct RegisterAgentRequest {
  std::string agent_id;
  std::string incarnation;
  std::string registration_token;
  std::string credential_public_key;  // base64url, no padding
  friend bool operator==(const RegisterAgentRequest&, const RegisterAgentRequest&) = default;
};
COV_JSON_RECORD(RegisterAgentRequest)
    .required("agent_id", &RegisterAgentRequest::agent_id)
    .required("incarnation", &RegisterAgentRequest::incarnation)
    .required("registration_token", &RegisterAgentRequest::registration_token)
    .required("credential_public_key", &RegisterAgentRequest::credential_public_key) COV_JSON_END

struct RegisterAgentResponse {
  std::uint32_t protocol_version = 0;
  std::string agent_id;
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t next_event_sequence = 0;
  std::string sandbox_id;
  std::string application;
  std::string application_version;
  std::string function;
  std::string namespace_;  // "namespace"
  std::uint32_t max_concurrency = 0;
  friend bool operator==(const RegisterAgentResponse&, const RegisterAgentResponse&) = default;
};
COV_JSON_RECORD(RegisterAgentResponse)
    .positional()
    .required("protocol_version", &RegisterAgentResponse::protocol_version)
    .required("agent_id", &RegisterAgentResponse::agent_id)
    .required("lease_expires_at_ms", &RegisterAgentResponse::lease_expires_at_ms)
    .required("next_event_sequence", &RegisterAgentResponse::next_event_sequence)
    .required("sandbox_id", &RegisterAgentResponse::sandbox_id)
    .required("application", &RegisterAgentResponse::application)
    .required("application_version", &RegisterAgentResponse::application_version)
    .required("function", &RegisterAgentResponse::function)
    .required("namespace", &RegisterAgentResponse::namespace_)
    .required("max_concurrency", &RegisterAgentResponse::max_concurrency) COV_JSON_END

std::string write_register_agent_request(const RegisterAgentRequest& request);
// The whole answer body; only white space may follow the value.
cov::expected<RegisterAgentResponse, std::string> read_register_agent_response(
    std::string_view body);

}  // namespace cov::agent
