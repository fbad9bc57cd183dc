/*
 * Converts UUIDs between text and sixteen bytes and makes random ones. Parsing strips a recognised
 * wrapper, then picks a reader by the remaining length: 32 bare digits or 36 characters with
 * hyphens. It stops at the first fault and returns a message for it. Only random generation
 * reaches outside, drawing its bytes from random_bytes.
 */
#include "base/uuid.h"

#include "base/random.h"

namespace cov {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The index counts from zero in the caller's whole text and the message from one, so index 35
// reads "at 36". A lone non-ASCII byte would make the message invalid UTF-8, hence the "?".
std::string bad_char(char c, std::size_t index) {
  std::string shown = static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("?");
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `" +
         shown + "` at " + std::to_string(index + 1);
}

}  // namespace

cov::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::size_t offset = 0;
  std::string_view s = text;
  // Wrappers come off only around a 36-character body (9 + 36 = 45, 1 + 36 + 1 = 38). Bare digits
  // in braces make 34 characters, keep their braces and fail the length check.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    offset = 1;
  }
  Uuid u;
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      int v = hex(s[i]);
      if (v < 0) return cov::unexpected(bad_char(s[i], offset + i));
      // The first digit of a pair moves up when the second arrives: "67" gives 0x06, then 0x67.
      // This relies on the bytes starting at zero.
      u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] << 4 | v);
    }
    return u;
  }
  if (s.size() != 36) {
    return cov::unexpected("invalid length: expected length 32 for simple format, found " +
                           std::to_string(text.size()));
  }
  static constexpr std::size_t kGroupEnd[5] = {8, 13, 18, 23, 36};
  std::size_t byte = 0, group = 0, group_start = 0;
  bool high = true;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (c == '-') {
      if (i != kGroupEnd[group] || group == 4) {
        return cov::unexpected("invalid group length in group " + std::to_string(group) +
                               ": expected " + std::to_string(kGroupEnd[group] - group_start) +
                               ", found " + std::to_string(i - group_start));
      }
      ++group;
      group_start = i + 1;
      continue;
    }
    // Demanding a hyphen here leaves exactly 32 digits among the 36 characters, so byte cannot run
    // past the array.
    if (i == kGroupEnd[group] && group < 4) {
      return cov::unexpected(bad_char(c, offset + i));
    }
    int v = hex(c);
    if (v < 0) return cov::unexpected(bad_char(c, offset + i));
    if (high) {
      u.bytes[byte] = static_cast<std::uint8_t>(v << 4);
    } else {
      u.bytes[byte++] |= static_cast<std::uint8_t>(v);
    }
    high = !high;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

Uuid Uuid::random_v4() {
  Uuid u;
  random_bytes(u.bytes);
  // The top four bits become 0100, version 4; below, the top two bits of byte 8 become 10, the
  // variant. 122 bits stay random.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

}  // namespace cov
