/*
 * Turns values into JSON text, compact or indented, by appending to a string the caller owns.
 * write_value walks a tree recursively and hands strings and numbers to their own writers, which
 * can also be called directly. The indented form handles only non-empty arrays and objects itself
 * and leaves the rest to write_value. Doubles are first reduced to their shortest digits and a
 * decimal point position, and the layout is chosen from these.
 */
#include "base/json/write.h"
#include "base/json/scan.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace cov::json {

namespace {

// 0: plain; otherwise the escape's second character ('u' for \u00xx).
struct EscapeTable {
  char esc[256] = {};
  constexpr EscapeTable() {
    // This must run before the lines below, which replace some of the 'u' entries with short
    // escapes.
    for (int i = 0; i < 0x20; ++i) esc[i] = 'u';
    esc[0x08] = 'b';
    esc[0x09] = 't';
    esc[0x0A] = 'n';
    esc[0x0C] = 'f';
    esc[0x0D] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void write_string(std::string& out, std::string_view s) { detail::write_string(out, {}, s); }

namespace detail {

// The prefix is copied as it is, without escaping, so it must already be valid output.
void write_string(std::string& out, std::string_view prefix, std::string_view s) {
  // Most strings need no escape: prefix, quotes and bytes in one append,
  // scanned while copied.
  std::size_t at = out.size();
  bool plain = true;
  // The size covers the prefix, the string and two quotes. What the callback returns becomes the
  // new length, so on failure the partly copied string is dropped while the prefix stays in place
  // for the slow path.
  out.resize_and_overwrite(at + prefix.size() + s.size() + 2, [&](char* d, std::size_t) {
    char* q = d + at;
    if (!prefix.empty()) std::memcpy(q, prefix.data(), prefix.size());
    q += prefix.size();
    *q = '"';
    if (!copy_plain(q + 1, s.data(), s.size())) {
      plain = false;
      return at + prefix.size();
    }
    q[s.size() + 1] = '"';
    return at + prefix.size() + s.size() + 2;
  });
  if (plain) return;
  const char* run = s.data();
  const char* end = run + s.size();
  const char* p = find_special(run, run, end);
  put(out, '"');
  // The test comes at the end because this path is taken only after the plain copy was refused, so
  // p is expected to stand on a byte to escape already.
  do {
    static constexpr char kHex[] = "0123456789abcdef";
    auto c = static_cast<unsigned char>(*p);
    char e = kEscape.esc[c];
    const char esc[6] = {'\\', e, '0', '0', kHex[c >> 4], kHex[c & 15]};
    append(out, std::string_view(run, static_cast<std::size_t>(p - run)));
    append(out, std::string_view(esc, e == 'u' ? 6 : 2));
    // Steps over the escaped byte, so the next unescaped run starts behind it.
    run = ++p;
  } while ((p = find_special(s.data(), p, end)) != end);
  append(out, std::string_view(run, static_cast<std::size_t>(end - run)));
  put(out, '"');
}

Digits shortest_digits(double d) {
  Digits g;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    g.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') g.digits[g.count++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  if (p != r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  g.point = exp + 1;
  return g;
}

}  // namespace detail

void write_double(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  detail::Digits g = detail::shortest_digits(d);
  if (g.negative) out += '-';
  int n = static_cast<int>(g.count);
  int kk = g.point;
  int k = kk - n;
  // Integral values up to 16 digits are spelled out: 1e15 has point 16 and gets 15 zeros, while
  // 1e16 has point 17 and becomes "1e16". The ".0" keeps them distinct from integers.
  if (k >= 0 && kk <= 16) {
    out.append(g.digits, g.count);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here kk is less than n, so at least one digit follows the point.
    out.append(g.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(g.digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values stay plain down to point -4: 0.00001 gets four zeros after "0.", while 0.000001
    // has point -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.digits, g.count);
  } else {
    out += g.digits[0];
    if (n > 1) {
      out += '.';
      out.append(g.digits + 1, g.count - 1);
    }
    out += 'e';
    char buf[8];
    // The digits have their point after the first one here, so the exponent is one less than kk.
    // It is written without a plus sign or padding.
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

void write_u64(std::string& out, std::uint64_t v) {
  // Enough for the 20 digits of the largest unsigned 64-bit value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::U64:
      write_u64(out, v.as_u64());
      return;
    case Value::Type::I64:
      write_i64(out, v.as_i64());
      return;
    case Value::Type::Double:
      write_double(out, v.as_double());
      return;
    case Value::Type::String:
      write_string(out, v.as_string());
      return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::Object: {
      out += '{';
      bool first = true;
      // Members are written in stored order, which is ascending key order for a sorted object.
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v);
  return out;
}

namespace {

void indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The opening bracket goes where the output stands; level sets only the indentation of the lines
// that follow, with the children one step deeper and the closing bracket back at level.
void write_pretty(std::string& out, const Value& v, int level) {
  if (v.is_array() && !v.as_array().empty()) {
    out += '[';
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) out += ',';
      first = false;
      indent(out, level + 1);
      write_pretty(out, e, level + 1);
    }
    indent(out, level);
    out += ']';
  } else if (v.is_object() && !v.as_object().empty()) {
    out += '{';
    bool first = true;
    for (const Member& m : v.as_object()) {
      if (!first) out += ',';
      first = false;
      indent(out, level + 1);
      write_string(out, m.key);
      out += ": ";
      write_pretty(out, m.value, level + 1);
    }
    indent(out, level);
    out += '}';
  } else {
    // Scalars end up here, and so do empty containers, which therefore stay on one line as [] or
    // {}.
    write_value(out, v);
  }
}

}  // namespace

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace cov::json
