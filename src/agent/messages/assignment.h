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
COV_JSON_RECORD(AgentInput)
    .positional()
    .optional("source_function_call_id", &AgentInput::source_function_call_id)
    .omit_absent()
    .defaulted("data_base64", &AgentInput::data_base64)
    .omit_empty()
    .optional("blob", &AgentInput::blob)
    .omit_absent()
    .optional("read", &AgentInput::read)
    .omit_absent()
    .defaulted("metadata_base64", &AgentInput::metadata_base64)
    // Written even when it is the default, unlike the call-graph records.
    .defaulted("content_type", &AgentInput::content_type, kDefaultContentType) COV_JSON_END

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
COV_JSON_RECORD(AgentAssignment)
    .positional()
    .required("attempt_id", &AgentAssignment::attempt_id)
    .required("fence_token", &AgentAssignment::fence_token)
    .required("function_run_id", &AgentAssignment::function_run_id)
    .required("request_id", &AgentAssignment::request_id)
    .defaulted("project_id", &AgentAssignment::project_id)
    .omit_empty()
    .required("namespace", &AgentAssignment::namespace_)
    .required("application", &AgentAssignment::application)
    .required("application_version", &AgentAssignment::application_version)
    .required("function", &AgentAssignment::function)
    .required("timeout_ms", &AgentAssignment::timeout_ms)
    .required("initialization_timeout_ms", &AgentAssignment::initialization_timeout_ms)
    .required("inputs", &AgentAssignment::inputs)
    .defaulted("request_headers", &AgentAssignment::request_headers)
    .omit_empty()
    .required("call_metadata_base64", &AgentAssignment::call_metadata_base64)
    .defaulted("application_code_base64", &AgentAssignment::application_code_base64)
    .omit_empty()
    .optional("application_code_blob", &AgentAssignment::application_code_blob)
    .omit_absent()
    .optional("application_code_read", &AgentAssignment::application_code_read)
    .omit_absent()
    .required("application_code_sha256", &AgentAssignment::application_code_sha256)
    .defaulted("execution_history", &AgentAssignment::execution_history)
    .omit_empty()
    .defaulted("secret_references", &AgentAssignment::secret_references)
    .omit_empty()
    .defaulted("credential_transport_identity", &AgentAssignment::credential_transport_identity)
    .omit_empty()
    .optional("credential_grant", &AgentAssignment::credential_grant)
    .omit_absent()
    .defaulted("resolved_environment", &AgentAssignment::resolved_environment)
    .omit_empty() COV_JSON_END

// Appends the assignment as one object, in the form the runner receives.
void serialize_agent_assignment(const AgentAssignment& assignment, std::string& out);

}  // namespace cov::agent
