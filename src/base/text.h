// Text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace cov {

// UTF-8 by the Unicode rules: no overlong forms, no surrogates, nothing
// above U+10FFFF. Every reader of outside text classifies its sequences
// here, so they agree on what is valid and on how much a broken one spans.
enum class Utf8Status : std::uint8_t { Valid, Truncated, Invalid };

struct Utf8Sequence {
  Utf8Status status;
  // Valid: the sequence's length. Truncated: the rest of the text, a valid
  // but unfinished sequence. Invalid: its maximal subpart, the bytes up to
  // (not including) the first that cannot continue it, at least one.
  std::size_t len;
};

// The sequence that starts at s[i] (i < s.size()).
inline Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {Utf8Status::Valid, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Status::Invalid, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return {Utf8Status::Truncated, n - i};
    const unsigned char b = p[i + k];
    if (b < lo || b > hi) return {Utf8Status::Invalid, k};
    lo = 0x80;
    hi = 0xBF;
  }
  return {Utf8Status::Valid, need + 1};
}

// Where the run of ASCII bytes from s[i] ends; eight bytes at a time, as
// this runs over whole streams.
inline std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline bool is_ascii(std::string_view s) { return ascii_run_end(s, 0) == s.size(); }

// ASCII lower case, whatever the locale: names on the wire compare this way.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// The whole of `s` is valid UTF-8.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    i = ascii_run_end(s, i);
    if (i == s.size()) return true;
    const Utf8Sequence q = utf8_sequence(s, i);
    if (q.status != Utf8Status::Valid) return false;
    i += q.len;
  }
}

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD the
// way WHATWG's decoder (and Node's Buffer.toString) does.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `s` of at most `max` bytes that does not end inside
// a UTF-8 sequence: where a long text is cut for showing.
inline std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  return s.substr(0, max);
}

// The reason phrase of an HTTP status from the IANA registry, or "" when the
// code has none.
// A run of ASCII digits and nothing else (no sign, no space) that fits in
// 64 bits; nullopt otherwise. The one reader of decimal header values.
std::optional<std::uint64_t> decimal_u64(std::string_view s);

std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace cov
