// The texts the readers put into errors: what was found, what was
// expected, and the quoted form of outside strings.
#include "base/json/texts.h"

#include <charconv>
#include <cmath>

#include "base/json/write.h"

namespace cov::json {
namespace detail {

// Lays out the digits of shortest_digits, where the value is 0.DIGITS times ten to the power of
// g.point. No exponent form is ever used, so 1e300 is written with all its zeros. Zero gives "0.0"
// and negative zero "-0.0", because the sign comes from the digits and not from a comparison.
std::string float_text(double d) {
  // NaN has to be asked for first: it compares false with 0 and would otherwise be shown as "inf".
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  Digits g = shortest_digits(d);
  std::string out;
  if (g.negative) out += '-';
  int n = static_cast<int>(g.count);
  int kk = g.point;
  // The point lies at or before the first digit: 0.05 has digits "5" and point -1, so one zero
  // goes between "0." and the 5.
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.digits, g.count);
  } else if (kk >= n) {
    // The point lies at or after the last digit: 1000 has digits "1" and point 4, which gives
    // three zeros and then ".0".
    out.append(g.digits, g.count);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, so two digits go
    // before it and one after.
    out.append(g.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(g.digits + kk, static_cast<std::size_t>(n - kk));
  }
  return out;
}

// Numbers and booleans stand in backticks, while a string goes through quoted_form, so control
// characters in it show up as escapes.
std::string found_text(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Null:
      return "null";
    case Scalar::Type::Bool:
      return s.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::U64:
      return "integer `" + std::to_string(s.u) + "`";
    case Scalar::Type::I64:
      return "integer `" + std::to_string(s.i) + "`";
    case Scalar::Type::Double:
      return "floating point `" + float_text(s.d) + "`";
    case Scalar::Type::String:
      return "string " + quoted_form(s.s);
  }
  return {};
}

// Arrays and objects are named by kind alone and return at once. Every other type is copied into a
// Scalar and passed to the overload above, so parsed values and freshly read scalars get the same
// wording.
std::string found_text(const Value& v) {
  Scalar s;
  switch (v.type()) {
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
    case Value::Type::Null:
      s.type = Scalar::Type::Null;
      break;
    case Value::Type::Bool:
      s.type = Scalar::Type::Bool;
      s.b = v.as_bool();
      break;
    case Value::Type::U64:
      s.type = Scalar::Type::U64;
      s.u = v.as_u64();
      break;
    case Value::Type::I64:
      s.type = Scalar::Type::I64;
      s.i = v.as_i64();
      break;
    case Value::Type::Double:
      s.type = Scalar::Type::Double;
      s.d = v.as_double();
      break;
    case Value::Type::String:
      s.type = Scalar::Type::String;
      s.s = v.as_string();
      break;
  }
  return found_text(s);
}

// An empty list would leave a bare "one of ", so both callers below handle that case before they
// call.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string d = "unknown field `" + std::string(key) + "`";
  if (expected.empty()) return d + ", there are no fields";
  return d + ", expected " + name_list(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string d = "unknown variant `" + std::string(name) + "`";
  if (expected.empty()) return d + ", there are no variants";
  return d + ", expected " + name_list(expected);
}

}  // namespace detail

namespace {

// Characters a debug rendering shows escaped: controls, separators other
// than the space, format characters, private use and non-characters.
bool printable(std::uint32_t c) {
  // Rules out the C0 controls, DEL and the C1 controls before the table is searched.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Pairs of first and last code point, both inclusive. The search looks at each pair until one
  // matches, so it does not depend on their order.
  static constexpr std::uint32_t kRanges[][2] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  for (const auto& r : kRanges) {
    if (c >= r[0] && c <= r[1]) return false;
  }
  // The last two code points of each plane are non-characters. Masking with 0xFFFE drops the
  // lowest bit and the plane number, so 0x1FFFE and 0x1FFFF both give 0xFFFE and are refused.
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

// Decodes one UTF-8 character per round just to classify it. A printable one is copied as its
// original bytes and is not encoded again.
std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: with a signed char the lead byte tests against 0xC0 and above
  // would not hold.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::uint32_t c = *p;
    int len = 1;
    // The lead byte selects the sequence length, longest first, and the remaining length is tested
    // so that no continuation byte is read past the end.
    if (c >= 0xF0 && end - p >= 4) {
      c = ((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && end - p >= 3) {
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && end - p >= 2) {
      c = ((c & 0x1F) << 6) | (p[1] & 0x3Fu);
      len = 2;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(c)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
    p += len;
  }
  out += '"';
  return out;
}

}  // namespace cov::json
