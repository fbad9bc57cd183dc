// Secrets of an assignment (references, the credential grant, the resolved
// variables) and the Secret Service's answer. Every record here refuses keys
// it does not declare; secret texts are wiped before their memory goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/json/json.h"
#include "base/uuid.h"

namespace cov::agent {

// A text that is overwritten with zeros, over its whole capacity, before its
// memory is released or reused.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : value_(s) {}
  SecretString(const SecretString& o) : value_(o.value_) {}
  SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) assign(o.value_);
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      value_ = std::move(o.value_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  void assign(std::string_view s) {
    wipe();
    value_.assign(s);
  }
  std::string_view view() const { return value_; }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // Clears the text, zeroing what it held.
  void wipe() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.value_ == b.value_;
  }

 private:
  std::string value_;
};

}  // namespace cov::agent

namespace cov::json {
template <>
struct Codec<cov::agent::SecretString> {
  static bool read(detail::Reader& r, cov::agent::SecretString& out);
  static void write(std::string& out, const cov::agent::SecretString& v) {
    write_string(out, v.view());
  }
};
}  // namespace cov::json

namespace cov::agent {

struct AgentCredentialGrant {
  Uuid grant_id;
  SecretString bearer_token;
  std::int64_t expires_at_ms = 0;  // carried unchanged
  friend bool operator==(const AgentCredentialGrant&, const AgentCredentialGrant&) = default;
};
COV_JSON_DECLARE_RECORD(AgentCredentialGrant);

// SecretVersionPolicy: "active", or {"pinned":{"version_id":…}}.
struct ActiveVersion {
  friend bool operator==(const ActiveVersion&, const ActiveVersion&) = default;
};
struct PinnedVersion {
  Uuid version_id;
  friend bool operator==(const PinnedVersion&, const PinnedVersion&) = default;
};
// The inner object alone skips unknown keys.
COV_JSON_DECLARE_RECORD(PinnedVersion);

using SecretVersionPolicy = std::variant<ActiveVersion, PinnedVersion>;
COV_JSON_DECLARE_VARIANT(SecretVersionPolicy);

struct FunctionSecretReference {
  std::string secret_id;
  std::string target;
  SecretVersionPolicy version_policy;  // absent: active
  friend bool operator==(const FunctionSecretReference&, const FunctionSecretReference&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionSecretReference);

struct ResolvedEnvironmentVariable {
  std::string target;
  SecretString value;
  friend bool operator==(const ResolvedEnvironmentVariable&,
                         const ResolvedEnvironmentVariable&) = default;
};
COV_JSON_DECLARE_RECORD(ResolvedEnvironmentVariable);

struct ResolvedValue {
  std::string secret_id;
  Uuid version_id;
  std::string purpose;  // the agent accepts only "env"
  std::string target;
  SecretString value;
  friend bool operator==(const ResolvedValue&, const ResolvedValue&) = default;
};
COV_JSON_DECLARE_RECORD(ResolvedValue);

struct ResolveResponse {
  Uuid grant_id;
  std::vector<ResolvedValue> values;
  friend bool operator==(const ResolveResponse&, const ResolveResponse&) = default;
};
COV_JSON_DECLARE_RECORD(ResolveResponse);

// A Secret Service answer body; only white space may follow the value.
cov::expected<ResolveResponse, std::string> read_resolve_response(std::string_view body);

}  // namespace cov::agent
