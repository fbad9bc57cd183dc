// The writer's primitives: compact text, strings with the fixed escaping
// table, doubles in shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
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
