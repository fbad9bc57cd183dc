/*
 * Encodes and decodes Base64 for both alphabets through one shared encoder and one shared decoder;
 * the public functions only choose the alphabet and the padding rule. Encoding turns three bytes
 * into four symbols and treats the last one or two bytes apart. Decoding looks symbols up in
 * tables built at compile time, runs through the full quads quickly and leaves padding and unused
 * bits to the final group.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace cov {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Maps a byte to its 6-bit value. With 256 entries any byte can be an index without a range check,
// and kInvalid lies outside 0 to 63. `=` is in neither alphabet, so it also maps to kInvalid.
struct Table {
  std::array<std::uint8_t, 256> v{};
  constexpr explicit Table(const char* alphabet) {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr Table kStdTable(kStd);
constexpr Table kUrlTable(kUrl);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into 6-bit indexes: "foo" is 0x666F6F, giving
    // 25, 38, 61, 47 and so "Zm9v".
    std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  // Eight bits need two symbols, the second ending in four zero bits: "f" gives 25 and 32, "Zg".
  if (rest == 1) {
    std::uint32_t n = p[i] << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(std::size_t offset, unsigned char b) {
  return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

// The checks and their order follow the decoder whose texts the system
// reports: a stray last byte first, then every full quad but the last, then
// the final quad with its padding and unused bits.
cov::expected<std::string, std::string> decode(std::string_view in, const Table& t,
                                               bool require_padding) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t len = in.size();
  std::size_t rem = len % 4;
  if (rem == 1) {
    unsigned char last = p[len - 1];
    if (last != '=' && t.v[last] == kInvalid) return cov::unexpected(invalid_symbol(len - 1, last));
  }
  // Start of the final group, which alone may hold padding: length 8 gives 4, length 5 gives 4,
  // and lengths 4 and 0 give 0.
  std::size_t body = len - rem - (rem == 0 ? std::min<std::size_t>(len, 4) : 0);
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = t.v[p[i + k]];
      // A `=` before the final group is refused here too, as in "AAA=AAAA" at offset 3.
      if (v == kInvalid) return cov::unexpected(invalid_symbol(i + k, p[i + k]));
      n = (n << 6) | v;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    unsigned char b = p[body + k];
    if (b == '=') {
      // A byte needs at least two symbols, so padding cannot start earlier than the third place.
      if (k < 2) return cov::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // Something other than `=` follows padding; the first `=` is blamed, so "AA=A" reports offset
    // 2.
    if (pads > 0) return cov::unexpected(invalid_symbol(body + first_pad, '='));
    last_symbol = b;
    std::uint8_t v = t.v[b];
    if (v == kInvalid) return cov::unexpected(invalid_symbol(body + k, b));
    morsels[count++] = v;
  }
  // A single symbol carries 6 bits, less than a byte. Empty input passes and decodes to an empty
  // string.
  if (len != 0 && count < 2) {
    return cov::unexpected("Invalid input length: " + std::to_string(body + count));
  }
  if (require_padding ? (pads + count) % 4 != 0 : pads > 0) {
    return cov::unexpected(std::string("Invalid padding"));
  }
  // Two, three or four symbols give one, two or three whole bytes.
  std::size_t bytes = count * 6 / 8;
  std::uint32_t n = (static_cast<std::uint32_t>(morsels[0]) << 26) |
                    (static_cast<std::uint32_t>(morsels[1]) << 20) |
                    (static_cast<std::uint32_t>(morsels[2]) << 14) |
                    (static_cast<std::uint32_t>(morsels[3]) << 8);
  // Symbols sit at the top of `n`, and the mask covers what lies below the whole bytes. For "AB=="
  // one byte is kept, the mask is 0x00FFFFFF, and B (value 1, at bit 20) falls under it, so the
  // text is refused. Otherwise several texts would decode to the same bytes.
  std::uint32_t mask = bytes >= 4 ? 0 : ~0u >> (bytes * 8);
  if (count != 0 && (n & mask) != 0) {
    return cov::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + count - 1) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

cov::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode(text, kStdTable, true);
}
cov::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, false);
}

}  // namespace cov
