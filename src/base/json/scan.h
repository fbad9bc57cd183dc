// The byte scans the reader and the writer spend their time in: finding the
// next quote, backslash or control byte of a string, copying a string that
// has none, comparing short keys.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cov::json::detail {

inline bool special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// 0x80 in each byte of w that is '"', '\\' or below 0x20. For each test the
// lowest flagged byte is exact (a borrow only runs upwards), so the lowest
// flag of their union is the first special byte.
inline std::uint64_t special_flags(std::uint64_t w) {
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  std::uint64_t q = w ^ (k01 * '"');
  std::uint64_t b = w ^ (k01 * '\\');
  std::uint64_t t = ((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w);
  return t & 0x8080808080808080ull;
}

inline const char* first_flagged(const char* p, std::uint64_t t) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    return p + (__builtin_ctzll(t) >> 3);
  } else {
    return p + (__builtin_clzll(t) >> 3);
  }
}

// find_special eight bytes at a time, for any target.
[[gnu::always_inline]] inline const char* find_special_words(const char* floor, const char* p,
                                                             const char* end, std::uint64_t& high) {
  constexpr std::uint64_t k80 = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w & k80;
    if (std::uint64_t t = special_flags(w)) return first_flagged(p, t);
    p += 8;
  }
  if (p == end) return p;
  if (end - floor >= 8) {
    const char* base = end - 8;
    auto skipped = static_cast<unsigned>(p - base) * 8;  // 8..56 bits
    std::uint64_t w;
    std::memcpy(&w, base, 8);
    std::uint64_t keep;
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
      keep = ~std::uint64_t{0} << skipped;
    } else {
      keep = ~std::uint64_t{0} >> skipped;
    }
    // The bytes before p become 'a': a special one there could flag a
    // plain byte above it.
    w = (w & keep) | (0x6161616161616161ull & ~keep);
    high |= w & k80;
    if (std::uint64_t t = special_flags(w)) return first_flagged(base, t);
    return end;
  }
  if (end - p >= 4) {
    // Four to seven bytes: the first four and the last four, as one word.
    // Below the lowest flag nothing is special, so that flag is exact.
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, end - 4, 4);
    std::uint64_t w;
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
      w = lo | (std::uint64_t{hi} << 32);
    } else {
      w = (std::uint64_t{lo} << 32) | hi;
    }
    high |= w & k80;
    std::uint64_t t = special_flags(w);
    if (t == 0) return end;
    const char* at = first_flagged(p, t);
    return at < p + 4 ? at : at - (p + 4) + (end - 4);
  }
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    high |= c & 0x80u;
    if (special_byte(c)) return p;
  }
  return p;
}

#if defined(__SSE2__)
// A bit per byte of v that is special. Each comparison is exact per byte, so
// the lowest bit is the first special byte in the order the bytes were laid
// out.
inline unsigned special_mask(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1F
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// find_special sixteen bytes at a time.
[[gnu::always_inline]] inline const char* find_special_sse(const char* floor, const char* p,
                                                           const char* end, std::uint64_t& high) {
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (unsigned t = special_mask(v)) return p + __builtin_ctz(t);
    p += 16;
  }
  auto n = static_cast<unsigned>(end - p);
  if (n == 0) return end;
  if (end - floor >= 16) {
    const char* base = end - 16;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    unsigned t = special_mask(v) & (~0u << (16 - n));
    return t != 0 ? base + __builtin_ctz(t) : end;
  }
  if (n < 4) {
    for (; p != end; ++p) {
      auto c = static_cast<unsigned char>(*p);
      high |= c & 0x80u;
      if (special_byte(c)) return p;
    }
    return end;
  }
  // Four to fifteen bytes in all: the first k and the last k side by side.
  unsigned k = n >= 8 ? 8 : 4;
  __m128i v;
  if (k == 8) {
    v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8)));
  } else {
    std::int32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, end - 4, 4);
    v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
  }
  high |= static_cast<unsigned>(_mm_movemask_epi8(v));
  unsigned t = special_mask(v) & ((1u << (2 * k)) - 1);  // zero bytes above 2k
  if (t == 0) return end;
  auto i = static_cast<unsigned>(__builtin_ctz(t));
  return i < k ? p + i : end - k + (i - k);
}
#endif

// The first byte in [p, end) that is '"', '\\' or below 0x20, or end.
// floor (<= p) is where the readable bytes start, so a short last block is
// read as the block that ends at end, its bytes before p left out. `high`
// becomes nonzero when a scanned byte (or one near it) is 0x80 or above:
// zero means all were ASCII.
[[gnu::always_inline]] inline const char* find_special(const char* floor, const char* p,
                                                       const char* end, std::uint64_t& high) {
#if defined(__SSE2__)
  return find_special_sse(floor, p, end, high);
#else
  return find_special_words(floor, p, end, high);
#endif
}

[[gnu::always_inline]] inline const char* find_special(const char* floor, const char* p,
                                                       const char* end) {
  std::uint64_t high = 0;
  return find_special(floor, p, end, high);
}

// a[0, n) == b[0, n); short keys compare as two overlapping words, without a
// call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto eq = [&](std::size_t at, auto word) {
    decltype(word) x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return eq(0, std::uint64_t{}) && eq(n - 8, std::uint64_t{});
  }
  if (n >= 4) return eq(0, std::uint32_t{}) && eq(n - 4, std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Copies n bytes from s to d while looking for one that is special; false
// when there is one (d then holds some of the bytes). The writer's one pass
// over a string that needs no escape.
[[gnu::always_inline]] inline bool copy_plain(char* d, const char* s, std::size_t n) {
#if defined(__SSE2__)
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    if (special_mask(v) != 0) return false;
  }
  if (i == n) return true;
  if (n >= 16) {
    // The last sixteen, overlapping bytes already found plain.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return special_mask(v) == 0;
  }
  if (n >= 8) {
    __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 8), b);
    return special_mask(_mm_unpacklo_epi64(a, b)) == 0;
  }
  if (n >= 4) {
    std::int32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
    __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
    return (special_mask(v) & 0xFF) == 0;  // the zero bytes above are no text
  }
  for (std::size_t k = 0; k < n; ++k) {
    d[k] = s[k];
    if (special_byte(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
#else
  if (n != 0) std::memcpy(d, s, n);
  return find_special(s, s, s + n) == s + n;
#endif
}

}  // namespace cov::json::detail
