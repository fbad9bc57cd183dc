// The agent's P-256 workload credential and the signature over Secret
// Service resolution requests (ECDSA over SHA-256, RFC 6979 nonces).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace cov::agent {

class WorkloadCredential {
 public:
  // A fresh key from the operating system's random source.
  static cov::expected<std::shared_ptr<const WorkloadCredential>, std::string> generate();
  // A given secret scalar (32 bytes, big-endian); for tests and vectors.
  static cov::expected<std::shared_ptr<const WorkloadCredential>, std::string> from_scalar(
      const std::array<unsigned char, 32>& d);

  ~WorkloadCredential();
  WorkloadCredential(const WorkloadCredential&) = delete;
  WorkloadCredential& operator=(const WorkloadCredential&) = delete;

  // Uncompressed SEC1 point, base64url without padding: 87 characters.
  const std::string& public_key() const { return public_key_; }
  // "function-agent-p256:" + public_key.
  const std::string& identity() const { return identity_; }

  // r || s (64 bytes) over SHA-256 of `message`; deterministic nonce.
  std::string sign(std::string_view message) const;

  // The secret scalar sits in libgcrypt's secure memory.
  bool secret_in_secure_memory() const;

 private:
  WorkloadCredential() = default;
  static cov::expected<std::shared_ptr<const WorkloadCredential>, std::string> from_secure_scalar(
      const unsigned char* d);
  unsigned char* d_ = nullptr;  // 32 bytes, big-endian, in secure memory
  std::string point_;           // 65 bytes
  std::string public_key_;
  std::string identity_;
};

// The identity for a public key text, or the error chain (outermost first,
// joined by ": ").
cov::expected<std::string, std::string> validate_credential_public_key(std::string_view text);

// The canonical seven-line text that is signed.
std::string secret_resolve_signing_text(std::int64_t timestamp_ms, std::string_view attempt_id,
                                        std::string_view bearer_token);
// The x-covalmeric-workload-signature value: 86 characters of base64url.
std::string sign_secret_resolve_request(const WorkloadCredential& credential,
                                        std::int64_t timestamp_ms, std::string_view attempt_id,
                                        std::string_view bearer_token);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// Overwrites the whole buffer, capacity included, then clears it.
void wipe_string(std::string& s) noexcept;

}  // namespace cov::agent
