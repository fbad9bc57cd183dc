/*
 * Appends two hex digits per byte to a string, growing it once.
 */
#include "base/hex.h"

namespace cov {

void append_hex_lower(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (unsigned char b : bytes) {
    // High four bits first, so 0x3A gives "3a" after the existing text.
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0xF];
  }
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace cov
