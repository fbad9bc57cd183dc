// What the Function Service hands the agent for one attempt, and the form
// the runner receives it in (serialize_agent_assignment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/messages/blobs.h"
#include "agent/messages/call_graph.h"
#include "agent/messages/history.h"
#include "agent/messages/secrets.h"
#include "base/json/json.h"

namespace cov::agent {

struct AgentInput {
  std::optional<std::string> source_function_call_id;
  std::string data_base64;  // text, passed through
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};
COV_JSON_DECLARE_RECORD(AgentInput);

struct AgentAssignment {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string function_run_id;
  std::string request_id;
  std::string project_id;
  std::string namespace_;  // "namespace"
  std::string application;
  std::string application_version;
  std::string function;
  std::uint64_t timeout_ms = 0;
  std::uint64_t initialization_timeout_ms = 0;
  std::vector<AgentInput> inputs;
  std::vector<RequestHeader> request_headers;
  std::string call_metadata_base64;     // text, passed through
  std::string application_code_base64;  // filled by preparation
  std::optional<BlobReference> application_code_blob;
  std::optional<AgentReadPlan> application_code_read;
  std::string application_code_sha256;
  std::vector<ExecutionHistoryEntry> execution_history;
  std::vector<FunctionSecretReference> secret_references;
  std::string credential_transport_identity;
  std::optional<AgentCredentialGrant> credential_grant;
  std::vector<ResolvedEnvironmentVariable> resolved_environment;
  friend bool operator==(const AgentAssignment&, const AgentAssignment&) = default;
};
COV_JSON_DECLARE_RECORD(AgentAssignment);

// Appends the assignment as one object, in the form the runner receives.
void serialize_agent_assignment(const AgentAssignment& assignment, std::string& out);

}  // namespace cov::agent
