#include "agent/messages/secrets.h"

#include "agent/messages/wire.h"

namespace cov::agent {

// The wire tables of secrets.h.
COV_JSON_RECORD(AgentCredentialGrant)
    .positional()
    .strict()
    .required("grant_id", &AgentCredentialGrant::grant_id)
    .required("bearer_token", &AgentCredentialGrant::bearer_token)
    .required("expires_at_ms", &AgentCredentialGrant::expires_at_ms) COV_JSON_END

COV_JSON_RECORD(PinnedVersion).required("version_id", &PinnedVersion::version_id) COV_JSON_END

COV_JSON_VARIANT(SecretVersionPolicy)
    .external()
    .unit<ActiveVersion>("active", "Active")
    .alt<PinnedVersion>("pinned", "Pinned") COV_JSON_END

COV_JSON_RECORD(FunctionSecretReference)
    .positional()
    .strict()
    .required("secret_id", &FunctionSecretReference::secret_id)
    .required("target", &FunctionSecretReference::target)
    .defaulted("version_policy", &FunctionSecretReference::version_policy) COV_JSON_END

COV_JSON_RECORD(ResolvedEnvironmentVariable)
    .positional()
    .strict()
    .required("target", &ResolvedEnvironmentVariable::target)
    .required("value", &ResolvedEnvironmentVariable::value) COV_JSON_END

COV_JSON_RECORD(ResolvedValue)
    .positional()
    .strict()
    .required("secret_id", &ResolvedValue::secret_id)
    .required("version_id", &ResolvedValue::version_id)
    .required("purpose", &ResolvedValue::purpose)
    .required("target", &ResolvedValue::target)
    .required("value", &ResolvedValue::value) COV_JSON_END

COV_JSON_RECORD(ResolveResponse)
    .positional()
    .strict()
    .required("grant_id", &ResolveResponse::grant_id)
    .required("values", &ResolveResponse::values) COV_JSON_END

}  // namespace cov::agent

namespace cov::agent {

void SecretString::wipe() noexcept {
  // Zero the whole allocation, not only the text: a shorter secret may sit
  // over the remains of a longer one.
  value_.resize(value_.capacity());
  volatile char* p = value_.data();
  for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
  value_.clear();
}

cov::expected<ResolveResponse, std::string> read_resolve_response(std::string_view body) {
  return detail::read_whole<ResolveResponse>(body);
}

}  // namespace cov::agent

namespace cov::json {

// Copied straight from the token into the wiped buffer, with no plain
// std::string in between.
bool Codec<cov::agent::SecretString>::read(detail::Reader& r, cov::agent::SecretString& out) {
  detail::Kind k;
  if (!r.peek(k)) return false;
  if (k != detail::Kind::String) return r.wrong_kind(k, "a string");
  detail::Scalar s;
  if (!r.scalar(s)) return false;
  out.assign(s.s);
  // An escaped token was unescaped into the reader's scratch buffer.
  r.wipe_scratch();
  return true;
}

}  // namespace cov::json
