// The writer's primitives: compact text, strings with the fixed escaping
// table, doubles in shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace cov::json {

// A JSON string: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20
// as \u00xx (lowercase hex); everything else, 0x7F and non-ASCII included,
// unchanged.
void write_string(std::string& out, std::string_view s);
// Shortest text that reads back as the same double; ".0" for integral
// values; plain decimal for 1e-5 <= |x| < 1e16, else exponent form ("1e16",
// "1e-7", "1.2345678901234568e17"); null for NaN and infinities.
void write_double(std::string& out, double d);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

// Compact; every object's keys in ascending byte order; numbers in their
// parsed form.
void write_value(std::string& out, const Value& v);
std::string write(const Value& v);
// Two-space indentation, ": " after keys, empty containers as [] and {}.
std::string write_pretty(const Value& v);

namespace detail {
// Appends n bytes that fill(char* at) writes: one capacity check and no call
// into the library, which std::string's append and push_back make each time.
template <class F>
inline void append_with(std::string& out, std::size_t n, F&& fill) {
  std::size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    fill(p + at);
    return at + n;
  });
}
inline void append(std::string& out, std::string_view s) {
  append_with(out, s.size(), [&](char* p) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
  });
}
inline void put(std::string& out, char c) {
  append_with(out, 1, [&](char* p) { *p = c; });
}
// out = s (which is not in out), keeping out's capacity when it suffices.
inline void assign_bytes(std::string& out, std::string_view s) {
  if (s.size() > out.capacity()) out.clear();  // nothing to carry over
  out.resize_and_overwrite(s.size(), [&](char* p, std::size_t) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return s.size();
  });
}

// prefix as is, then s as write_string writes it.
void write_string(std::string& out, std::string_view prefix, std::string_view s);

// Shortest round-trip digits: value = 0.digits × 10^point.
struct Digits {
  bool negative = false;
  char digits[24];
  std::size_t count = 0;
  int point = 0;
};
Digits shortest_digits(double d);
}  // namespace detail

}  // namespace cov::json
