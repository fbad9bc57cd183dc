// Content identity of native filesystem reads: the rule errors of the read
// path, the whole-file and leaf content-id checks, and the signed-URL rule.
#pragma once

#include <cstdint>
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

// As verify_content for one leaf (inline content or one part): both values
// must be present and a recipe-root algorithm is refused.
Result<void> verify_leaf_content(std::string_view content, std::uint64_t expected_len,
                                 const std::optional<std::string>& content_id,
                                 const std::optional<std::string>& hash_algorithm);

// An absolute http or https URL with a host.
Result<void> check_signed_blob_url(std::string_view url);

}  // namespace cov::sdk::storage
