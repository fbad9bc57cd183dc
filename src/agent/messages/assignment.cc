/*
 * Maps the input and assignment structs to JSON through one table per struct, used for both
 * reading and writing. Row order matters twice: it is the order of written keys and the place of
 * each value in the array form, so moving or inserting a row changes both. An omit rule applies to
 * the row just before it. Optional rows accept null as absent, while defaulted rows may be missing
 * but reject null.
 */
#include "agent/messages/assignment.h"

namespace cov::agent {

// The wire tables of assignment.h.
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

}  // namespace cov::agent

namespace cov::agent {

// The table decides what appears: an assignment with an empty project_id goes straight from
// request_id to namespace, while empty inputs, having no omit rule, are still written as [].
// Runner input therefore changes with the table, not here.
void serialize_agent_assignment(const AgentAssignment& assignment, std::string& out) {
  json::Codec<AgentAssignment>::write(out, assignment);
}

}  // namespace cov::agent
