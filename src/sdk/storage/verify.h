// Content identity of native filesystem reads: the rule errors of the read
// path, the whole-file and leaf content-id checks, and the signed-URL rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client/sdk_error.h"

namespace cov::sdk::storage {

// "covalmeric.fs.file-content.v1" and one zero byte, hashed before the content.
inline constexpr std::string_view kBlake3ContentPrefix{"covalmeric.fs.file-content.v1\0", 30};

// ClientError "invalid native filesystem read response: {rule}".
SdkError read_response_error(std::string_view rule);

// The BLAKE3 content id of `content` (prefix, then content), lowercase hex.
std::string blake3_content_id(std::string_view content);

// Length, then the digest the algorithm names ("blake3", "sha256"); a
// "native-merkle-v1" root is checked for length only.
Result<void> verify_content(std::string_view content, std::uint64_t expected_len,
                            std::string_view content_id, std::string_view hash_algorithm);

// The check verify_content makes of a whole file, made while the file's
// bytes land in place, in any order and on any threads: each part reports
// its span once its bytes are final. BLAKE3 hashes as a tree over 1 MiB
// units as soon as each unit is complete; SHA-256 runs in file order, taken
// on by whichever part extends the landed prefix. `content` must stay alive
// and unchanged until finish() has returned.
class LandingCheck {
 public:
  LandingCheck(const unsigned char* content, std::uint64_t len, std::string content_id,
               std::string hash_algorithm);
  ~LandingCheck();
  LandingCheck(const LandingCheck&) = delete;
  LandingCheck& operator=(const LandingCheck&) = delete;
  // Bytes [at, at + n) of the content have their final value. Blocking: it
  // may hash.
  void landed(std::uint64_t at, std::uint64_t n);
  // Once every byte has landed: what verify_content says of the content.
  Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// verify_content of a whole file in memory, hashed on every core; blocking.
Result<void> verify_content_parallel(std::string_view content, std::uint64_t expected_len,
                                     std::string_view content_id, std::string_view hash_algorithm);

// As verify_content for one leaf (inline content or one part): both values
// must be present and a recipe-root algorithm is refused.
Result<void> verify_leaf_content(std::string_view content, std::uint64_t expected_len,
                                 const std::optional<std::string>& content_id,
                                 const std::optional<std::string>& hash_algorithm);

// An absolute http or https URL with a host.
Result<void> check_signed_blob_url(std::string_view url);

}  // namespace cov::sdk::storage
