/*
 * Maps the registration request and answer to JSON by table and exposes one function to write the
 * first and one to read the second. The order of table rows is the order of written keys and, for
 * the answer, which is marked positional, the order of elements in its array form. Moving a row
 * therefore changes the wire format.
 */
#include "agent/messages/registration.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of registration.h.
COV_JSON_RECORD(RegisterAgentRequest)
    .required("agent_id", &RegisterAgentRequest::agent_id)
    .required("incarnation", &RegisterAgentRequest::incarnation)
    .required("registration_token", &RegisterAgentRequest::registration_token)
    .required("credential_public_key", &RegisterAgentRequest::credential_public_key) COV_JSON_END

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

}  // namespace cov::agent

namespace cov::agent {

std::string write_register_agent_request(const RegisterAgentRequest& request) {
  return json::write(request);
}

cov::expected<RegisterAgentResponse, std::string> read_register_agent_response(
    std::string_view body) {
  // Failures come back as text with a position, and anything but white space after the value is
  // one of them. Every row of the answer's table is required, so a partly filled record is not
  // returned.
  return detail::read_whole<RegisterAgentResponse>(body);
}

}  // namespace cov::agent
