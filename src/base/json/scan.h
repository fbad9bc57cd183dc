// The one byte scan both the reader and the writer spend their time in:
// finding the next quote, backslash or control byte of a string.
#pragma once

#include <cstdint>
#include <cstring>

namespace cov::json::detail {

inline bool special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte in [p, end) that is '"', '\\' or below 0x20, or end. Eight
// bytes at a time: for each test the lowest flagged byte is exact, so the
// lowest bit of their union is the first special byte.
inline const char* find_special(const char* p, const char* end) {
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  constexpr std::uint64_t k80 = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t q = w ^ (k01 * '"');
    std::uint64_t b = w ^ (k01 * '\\');
    std::uint64_t t = ((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w);
    t &= k80;
    if (t != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return p + (__builtin_ctzll(t) >> 3);
      } else {
        return p + (__builtin_clzll(t) >> 3);
      }
    }
    p += 8;
  }
  while (p != end && !special_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace cov::json::detail
