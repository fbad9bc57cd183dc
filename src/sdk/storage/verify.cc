/*
 * Checks that bytes read from a native filesystem match their expected length and content id, and
 * that a signed blob URL has a usable form. verify_content hashes in one pass, while LandingCheck
 * spreads the hashing over the calls that report landed spans and compares the digest in finish;
 * verify_content_parallel drives a LandingCheck over slices of a buffer. Both routes choose the
 * algorithm through check_of and compare through digest_matches, so they give the same errors.
 * Spans given to landed must not overlap, must together cover the content, and must all have been
 * processed before finish is called.
 */
#include "sdk/storage/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "base/digest/digest.h"
#include "http/url.h"
#include "sdk/storage/data_parallel.h"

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

namespace {

Result<void> length_matches(std::uint64_t actual, std::uint64_t expected) {
  if (actual == expected) return {};
  return cov::unexpected(read_response_error(
      fmt::format("logical content is {} bytes, expected {}", actual, expected)));
}

// What the algorithm name asks: hash and compare, check nothing more, or
// refuse the name.
enum class Check { Blake3, Sha256, LengthOnly, Unsupported };
// Names match exactly, so "SHA256" is Unsupported.
Check check_of(std::string_view hash_algorithm) {
  if (hash_algorithm == "blake3") return Check::Blake3;
  if (hash_algorithm == "sha256") return Check::Sha256;
  if (hash_algorithm == "native-merkle-v1") return Check::LengthOnly;
  return Check::Unsupported;
}

Result<void> unsupported(std::string_view hash_algorithm) {
  return cov::unexpected(
      read_response_error(fmt::format("unsupported content hash algorithm {}", hash_algorithm)));
}

// A plain text comparison: the computed digest is lowercase hex, so the same id in upper case is a
// mismatch.
Result<void> digest_matches(std::string_view actual, std::string_view content_id) {
  if (actual == content_id) return {};
  return cov::unexpected(read_response_error("logical filesystem content checksum mismatch"));
}

}  // namespace

Result<void> verify_content(std::string_view content, std::uint64_t expected_len,
                            std::string_view content_id, std::string_view hash_algorithm) {
  // Length comes first, so content of the wrong size reports that even when the algorithm name is
  // unknown too.
  if (auto ok = length_matches(content.size(), expected_len); !ok) return ok;
  switch (check_of(hash_algorithm)) {
    case Check::Blake3:
      return digest_matches(blake3_content_id(content), content_id);
    case Check::Sha256:
      return digest_matches(digest::sha256_hex(content), content_id);
    case Check::LengthOnly:
      return {};
    case Check::Unsupported:
      break;
  }
  return unsupported(hash_algorithm);
}

// The content is borrowed, not copied. Of the two groups of hashing fields below, a check uses the
// one its algorithm needs, or neither.
struct LandingCheck::State {
  const unsigned char* content;
  std::uint64_t len;
  std::string content_id;
  std::string algorithm;
  Check check;

  // BLAKE3: the hashed input is the prefix and the content; unit u covers
  // content [u * kUnit - prefix, (u + 1) * kUnit - prefix), and counts down
  // the bytes it still waits for.
  std::optional<digest::Blake3Tree> tree;
  // One counter per whole unit of the tree. Bytes past the last whole unit have no counter; finish
  // hashes them.
  std::unique_ptr<std::atomic<std::uint64_t>[]> waiting;

  // SHA-256: landed spans past the hashed prefix, and whether a thread is
  // hashing it forward.
  std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> spans;  // start -> end
  // Content bytes already fed to sha, and so also the start the next span must have to be hashed.
  std::uint64_t hashed = 0;
  bool hashing = false;
  // Updated without holding mu; the hashing flag is what keeps it to one thread at a time.
  digest::Sha256 sha;

  static constexpr std::uint64_t kUnit = digest::Blake3Tree::kUnit;
  static constexpr std::uint64_t kPrefix = kBlake3ContentPrefix.size();

  // With 1 MiB units, unit 1 starts at content byte 1048576 - 30 = 1048546. Unit 0 is a special
  // case because its first 30 bytes are the prefix, and the subtraction would wrap below zero.
  std::uint64_t unit_start(std::size_t u) const { return u == 0 ? 0 : u * kUnit - kPrefix; }
  std::uint64_t unit_end(std::size_t u) const { return (u + 1) * kUnit - kPrefix; }

  // Called by the thread whose span completes the unit, when all of its bytes are final.
  void hash_unit(std::size_t u) {
    const auto* p = reinterpret_cast<const char*>(content);
    if (u > 0) {
      tree->hash_unit(u, std::string_view(p + unit_start(u), kUnit));
      return;
    }
    // Prefix and content are not adjacent in memory, so the first unit is put together in a copy.
    // Later units are hashed in place.
    std::string first(kBlake3ContentPrefix);
    first.append(p, kUnit - kPrefix);
    tree->hash_unit(0, first);
  }

  void landed_blake3(std::uint64_t at, std::uint64_t end) {
    const std::size_t units = tree->units();
    // Adding the prefix length turns a content offset into a hashed-input offset: byte 1048545
    // still falls in unit 0, byte 1048546 in unit 1. The loop ends at the last whole unit, leaving
    // the tail to finish.
    for (std::size_t u = static_cast<std::size_t>((at + kPrefix) / kUnit);
         u < units && unit_start(u) < end; ++u) {
      const std::uint64_t from = std::max(at, unit_start(u));
      const std::uint64_t to = std::min(end, unit_end(u));
      // fetch_sub returns the value before the subtraction, so just the thread that brings the
      // counter to zero sees its own amount. With 1048546 bytes waiting, a span of 1000000 leaves
      // 48546, and the span with those last 48546 triggers the hash. The default memory order also
      // makes the bytes written by the other threads visible here. A span reported twice would
      // upset the count.
      if (waiting[u].fetch_sub(to - from) == to - from) hash_unit(u);
    }
  }

  void landed_sha256(std::uint64_t at, std::uint64_t end) {
    std::unique_lock l(mu);
    // Recorded before looking at the flag, so a thread already hashing finds it at its next
    // lookup.
    spans.emplace(at, end);
    if (hashing) return;  // the thread that is hashing takes this span too
    hashing = true;
    // Spans ahead of the hashed prefix wait in the map. If [10, 20) lands first, nothing starts at
    // 0 and it stays; when [0, 10) lands, that thread hashes it, finds the span at 10 and goes on
    // to 20.
    for (auto it = spans.find(hashed); it != spans.end(); it = spans.find(hashed)) {
      const std::uint64_t from = it->first, to = it->second;
      spans.erase(it);
      // Hashing runs outside the lock so that other threads can record their spans and return
      // meanwhile.
      l.unlock();
      sha.update(std::string_view(reinterpret_cast<const char*>(content) + from, to - from));
      l.lock();
      hashed = to;
    }
    // The lock has been held since the lookup that found nothing, so no span can slip in between
    // and be left without a thread to hash it.
    hashing = false;
  }
};

LandingCheck::LandingCheck(const unsigned char* content, std::uint64_t len, std::string content_id,
                           std::string hash_algorithm)
    : s_(std::make_unique<State>()) {
  s_->content = content;
  s_->len = len;
  s_->content_id = std::move(content_id);
  s_->algorithm = std::move(hash_algorithm);
  // Reads the stored copy, since the parameter was moved from on the line above.
  s_->check = check_of(s_->algorithm);
  if (s_->check == Check::Blake3) {
    // The tree is sized for the hashed input, which is 30 bytes longer than the content.
    s_->tree.emplace(State::kPrefix + len);
    const std::size_t units = s_->tree->units();
    s_->waiting = std::make_unique<std::atomic<std::uint64_t>[]>(units);
    for (std::size_t u = 0; u < units; ++u) {
      // Unit 0 waits for 1048546 bytes, every other unit for the full 1048576.
      s_->waiting[u] = s_->unit_end(u) - s_->unit_start(u);
    }
  }
}

// Defined here because destroying the unique_ptr needs the complete State.
LandingCheck::~LandingCheck() = default;

void LandingCheck::landed(std::uint64_t at, std::uint64_t n) {
  // An empty span must not get through. For BLAKE3 it would subtract 0 from a counter that may
  // already be 0 and hash the unit again; for SHA-256 it could take the map key of a real span
  // with the same start, which emplace would then drop.
  if (n == 0) return;
  if (s_->check == Check::Blake3) s_->landed_blake3(at, at + n);
  if (s_->check == Check::Sha256) s_->landed_sha256(at, at + n);
}

Result<void> LandingCheck::finish() {
  State& s = *s_;
  const auto* p = reinterpret_cast<const char*>(s.content);
  switch (s.check) {
    case Check::Blake3: {
      // The input past the last whole unit: the prefix too when the file is
      // shorter than one unit.
      const std::size_t units = s.tree->units();
      std::string tail;
      if (units == 0) tail = kBlake3ContentPrefix;
      // For 3145733 bytes of content and 3 units, the units end at 3145698, so the tail holds the
      // last 35 bytes.
      const std::uint64_t from = units == 0 ? 0 : s.unit_end(units - 1);
      tail.append(p + from, s.len - from);
      return digest_matches(digest::hex(s.tree->finish(tail)), s.content_id);
    }
    case Check::Sha256: {
      std::lock_guard l(s.mu);
      // A gap in the landed spans stops the hashed prefix short of the length. That is reported as
      // a mismatch without finishing the partial digest.
      if (s.hashed != s.len) {
        return cov::unexpected(read_response_error("logical filesystem content checksum mismatch"));
      }
      return digest_matches(digest::hex(s.sha.finish()), s.content_id);
    }
    case Check::LengthOnly:
      return {};
    case Check::Unsupported:
      break;
  }
  return unsupported(s.algorithm);
}

Result<void> verify_content_parallel(std::string_view content, std::uint64_t expected_len,
                                     std::string_view content_id, std::string_view hash_algorithm) {
  if (auto ok = length_matches(content.size(), expected_len); !ok) return ok;
  LandingCheck check(reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     std::string(content_id), std::string(hash_algorithm));
  // SHA-256 cannot split: the first slice hashes the whole content then.
  constexpr std::uint64_t kSlice = std::uint64_t{8} << 20;
  // Rounded up: 20 MiB gives slices of 8, 8 and 4 MiB. Empty content gives no slices, and finish
  // alone produces the digest.
  const std::size_t slices = static_cast<std::size_t>((content.size() + kSlice - 1) / kSlice);
  parallel_for(slices, [&](std::size_t i) {
    const std::uint64_t at = i * kSlice;
    check.landed(at, std::min<std::uint64_t>(kSlice, content.size() - at));
  });
  return check.finish();
}

Result<void> verify_leaf_content(std::string_view content, std::uint64_t expected_len,
                                 const std::optional<std::string>& content_id,
                                 const std::optional<std::string>& hash_algorithm) {
  if (!content_id) return cov::unexpected(read_response_error("content ID is missing"));
  if (!hash_algorithm) return cov::unexpected(read_response_error("hash algorithm is missing"));
  // verify_content would accept this name after a length check alone, so it has to be refused
  // before the call.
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
    // URL parsers drop tabs and line breaks anywhere in the text, so they do not end or spoil the
    // scheme.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // The text ran out without a colon, so there is no scheme.
  return std::nullopt;
}

}  // namespace

// The scheme is examined first so that an absolute URL of another kind, such as "ftp:" or "data:",
// is called unsupported, while text without a scheme or that fails to parse is called invalid.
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
