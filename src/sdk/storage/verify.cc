#include "sdk/storage/verify.h"

#include <fmt/format.h>

#include "base/digest/digest.h"
#include "http/url.h"

namespace cov::sdk::storage {

SdkError read_response_error(std::string_view rule) {
  return SdkError::client_error(fmt::format("invalid native filesystem read response: {}", rule));
}

std::string blake3_content_id(std::string_view content) {
  digest::Blake3 h;
  h.update(kBlake3ContentPrefix);
  h.update(content);
  return digest::hex(h.finish());
}

Result<void> verify_content(std::string_view content, std::uint64_t expected_len,
                            std::string_view content_id, std::string_view hash_algorithm) {
  if (content.size() != expected_len) {
    return cov::unexpected(read_response_error(
        fmt::format("logical content is {} bytes, expected {}", content.size(), expected_len)));
  }
  std::string actual;
  if (hash_algorithm == "blake3") {
    actual = blake3_content_id(content);
  } else if (hash_algorithm == "sha256") {
    actual = digest::sha256_hex(content);
  } else if (hash_algorithm == "native-merkle-v1") {
    return {};
  } else {
    return cov::unexpected(
        read_response_error(fmt::format("unsupported content hash algorithm {}", hash_algorithm)));
  }
  if (actual != content_id) {
    return cov::unexpected(read_response_error("logical filesystem content checksum mismatch"));
  }
  return {};
}

Result<void> verify_leaf_content(std::string_view content, std::uint64_t expected_len,
                                 const std::optional<std::string>& content_id,
                                 const std::optional<std::string>& hash_algorithm) {
  if (!content_id) return cov::unexpected(read_response_error("content ID is missing"));
  if (!hash_algorithm) return cov::unexpected(read_response_error("hash algorithm is missing"));
  if (*hash_algorithm == "native-merkle-v1") {
    return cov::unexpected(
        read_response_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  }
  return verify_content(content, expected_len, *content_id, *hash_algorithm);
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute URL as the URL parser would read it, lower-cased;
// nothing when the text has none.
std::optional<std::string> url_scheme(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
  std::string scheme;
  for (char c : s) {
    if (c == ':') return scheme;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_signed_blob_url(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!scheme)
    return cov::unexpected(read_response_error("server returned an invalid signed blob URL"));
  // Our parser takes only http and https; any other absolute URL parses in
  // the URL rules and is merely of the wrong kind.
  if (*scheme != "http" && *scheme != "https") {
    return cov::unexpected(read_response_error("server returned an unsupported signed blob URL"));
  }
  auto parsed = http::parse_url(url);
  if (!parsed)
    return cov::unexpected(read_response_error("server returned an invalid signed blob URL"));
  if (parsed->host().empty()) {
    return cov::unexpected(read_response_error("server returned an unsupported signed blob URL"));
  }
  return {};
}

}  // namespace cov::sdk::storage
