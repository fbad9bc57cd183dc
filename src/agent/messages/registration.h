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
COV_JSON_DECLARE_RECORD(RegisterAgentRequest);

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
COV_JSON_DECLARE_RECORD(RegisterAgentResponse);

std::string write_register_agent_request(const RegisterAgentRequest& request);
// The whole answer body; only white space may follow the value.
cov::expected<RegisterAgentResponse, std::string> read_register_agent_response(
    std::string_view body);

}  // namespace cov::agent
