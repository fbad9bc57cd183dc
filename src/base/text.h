// Text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cov {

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
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace cov
