#include "base/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/write.h"

namespace cov::json::detail {

namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofObject[] = "EOF while parsing an object";
constexpr const char kEofList[] = "EOF while parsing a list";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kExpectedColon[] = "expected `:`";
constexpr const char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
constexpr const char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
constexpr const char kExpectedIdent[] = "expected ident";
constexpr const char kExpectedValue[] = "expected value";
constexpr const char kInvalidEscape[] = "invalid escape";
constexpr const char kInvalidNumber[] = "invalid number";
constexpr const char kNumberOutOfRange[] = "number out of range";
constexpr const char kInvalidCodePoint[] = "invalid unicode code point";
constexpr const char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char kKeyMustBeString[] = "key must be a string";
constexpr const char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr const char kTrailingComma[] = "trailing comma";
constexpr const char kTrailingCharacters[] = "trailing characters";
constexpr const char kEndOfHexEscape[] = "unexpected end of hex escape";
constexpr const char kRecursionLimit[] = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Error Context::take() {
  Error e = std::move(error);
  e.path.assign(reversed_path.rbegin(), reversed_path.rend());
  reversed_path.clear();
  return e;
}

// ---------------------------------------------------------------------------
// Reader

bool Reader::fail_here(std::string description) {
  ctx_.error = Error{std::move(description), 0, 0, {}};
  position_here(ctx_.error);
  return false;
}

bool Reader::fail_peek(std::string description) {
  ctx_.error = Error{std::move(description), 0, 0, {}};
  return false;
}

bool Reader::fail(std::string description) {
  ctx_.error = Error{std::move(description), 0, 0, {}};
  return false;
}

bool Reader::invalid_type(std::string_view found, std::string_view expected) {
  std::string d = "invalid type: ";
  d += found;
  d += ", expected ";
  d += expected;
  return fail_here(std::move(d));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  std::string d = "invalid value: ";
  d += found;
  d += ", expected ";
  d += expected;
  return fail_here(std::move(d));
}

bool Reader::wrong_kind(Kind kind, std::string_view expected) {
  if (kind == Kind::Array) return invalid_type("sequence", expected);
  if (kind == Kind::Object) return invalid_type("map", expected);
  Scalar s;
  if (!scalar(s)) return false;
  return invalid_type(found_text(s), expected);
}

bool Reader::take(Value& out, bool sorted) {
  if (const Value* n = node(); n && (sorted ? mode_ == Mode::Generic : true)) {
    // Already in the wanted form: copy it.
    out = *n;
    return true;
  }
  return read_any(*this, out, sorted);
}

void set_string(Value& out, std::string_view s) {
  if (out.is_string()) {
    assign_bytes(out.as_string(), s);
  } else {
    out = Value(std::string(s));
  }
}

bool read_any(Reader& r, Value& out, bool sorted) {
  Kind k;
  if (!r.peek(k)) return false;
  switch (k) {
    case Kind::Array: {
      if (!r.begin_array()) return false;
      Array a;
      bool ok = true;
      for (std::size_t i = 0;; ++i) {
        bool has;
        if (!r.next_element(has)) {
          ok = false;
          break;
        }
        if (!has) break;
        a.emplace_back();
        if (!read_any(r, a.back(), sorted)) {
          r.note_index(i);
          ok = false;
          break;
        }
      }
      if (!r.end_array(ok)) return false;
      out = Value(std::move(a));
      return true;
    }
    case Kind::Object: {
      if (!r.begin_object()) return false;
      Object o;
      bool ok = true;
      for (;;) {
        bool has;
        std::string_view key;
        if (!r.next_key(has, key)) {
          ok = false;
          break;
        }
        if (!has) break;
        Member m{std::string(key), Value()};
        if (!r.begin_value()) {
          ok = false;
          break;
        }
        if (!read_any(r, m.value, sorted)) {
          r.note_key(m.key);
          ok = false;
          break;
        }
        o.push_back_unsorted(std::move(m));
      }
      if (!r.end_object(ok)) return false;
      if (sorted) o.sort_keep_last();
      out = Value(std::move(o));
      return true;
    }
    default: {
      Scalar s;
      if (!r.scalar(s)) return false;
      switch (s.type) {
        case Scalar::Type::Null:
          out = Value();
          break;
        case Scalar::Type::Bool:
          out = Value(s.b);
          break;
        case Scalar::Type::U64:
          out = Value(s.u);
          break;
        case Scalar::Type::I64:
          out = Value(s.i);
          break;
        case Scalar::Type::Double:
          out = Value(s.d);
          break;
        case Scalar::Type::String:
          set_string(out, s.s);
          break;
      }
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// TextReader

TextReader::TextReader(Context& ctx, std::string_view text, const ReadOptions& options,
                       bool record_path)
    : Reader(ctx, Mode::Text),
      begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      remaining_depth_(options.max_depth),
      ignore_trailing_(options.ignore_trailing),
      record_path_(record_path) {
  text_ = this;
}

void TextReader::locate(Error& e, std::size_t i) const {
  // Line of byte index i, and the 1-based column of the byte before it.
  std::string_view before(begin_, i);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::uint64_t>(std::count(begin_, begin_ + start_of_line, '\n'));
  e.column = i - start_of_line;
}

bool TextReader::error_at(std::size_t i, const char* description) {
  ctx_.error = Error{description, 0, 0, {}};
  locate(ctx_.error, i);
  return false;
}

void TextReader::position_here(Error& e) {
  if (e.line == 0) locate(e, index());
}

bool TextReader::fail_peek(std::string description) {
  ctx_.error = Error{std::move(description), 0, 0, {}};
  locate(ctx_.error, peek_index());
  return false;
}

void TextReader::note_key(std::string_view key) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Key, 0, std::string(key)});
}
void TextReader::note_index(std::size_t index) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Index, index, {}});
}
void TextReader::note_variant(std::string_view name) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Variant, 0, std::string(name)});
}

bool TextReader::enter() {
  if (--remaining_depth_ <= 0) {
    ++remaining_depth_;
    return err_peek(kRecursionLimit);
  }
  return true;
}

bool TextReader::peek(Kind& kind) {
  skip_ws();
  if (at_end()) return err_peek(kEofValue);
  switch (*p_) {
    case 'n':
      kind = Kind::Null;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '{':
      kind = Kind::Object;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        kind = Kind::Number;
        return true;
      }
      return err_peek(kExpectedValue);
  }
}

bool TextReader::ident(const char* rest) {
  for (const char* q = rest; *q; ++q) {
    if (at_end()) return err_here(kEofValue);
    char c = *p_++;
    if (c != *q) return err_here(kExpectedIdent);
  }
  return true;
}

bool TextReader::scalar(Scalar& out) {
  skip_ws();
  if (at_end()) return err_peek(kEofValue);
  char c = *p_;
  switch (c) {
    case 'n':
      ++p_;
      out.type = Scalar::Type::Null;
      return ident("ull");
    case 't':
      ++p_;
      out.type = Scalar::Type::Bool;
      out.b = true;
      return ident("rue");
    case 'f':
      ++p_;
      out.type = Scalar::Type::Bool;
      out.b = false;
      return ident("alse");
    case '"':
      ++p_;
      out.type = Scalar::Type::String;
      return string(out.s, false);
    case '-':
      ++p_;
      return number(out, false);
    default:
      if (is_digit(c)) return number(out, true);
      return err_peek(kExpectedValue);
  }
}

// Grammar and error points follow the JSON reader this system mirrors; the
// value itself is converted by from_chars so doubles are correctly rounded.
bool TextReader::number(Scalar& out, bool positive) {
  const char* start = positive ? p_ : p_ - 1;
  if (at_end()) return err_here(kEofValue);
  char c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return err_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        is_float = true;  // beyond 64 bits: read as a double
        while (p_ != end_ && is_digit(*p_)) ++p_;
        break;
      }
      sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return err_here(kInvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return err_peek(kEofValue);
    if (!is_digit(*p_)) return err_peek(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return err_here(kEofValue);
    char e = *p_++;
    if (!is_digit(e)) return err_here(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (positive) {
      out.type = Scalar::Type::U64;
      out.u = sig;
      return true;
    }
    if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.type = Scalar::Type::I64;
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // -0 and integers below -2^63 are doubles.
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the token.
    const char* q = start;
    if (*q == '-') ++q;
    long mag = 0;
    bool seen_nonzero = false;
    for (; q != p_ && is_digit(*q); ++q) {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (q != p_ && *q == '.') {
      for (++q; q != p_ && is_digit(*q); ++q) {
        if (seen_nonzero) break;
        if (*q != '0') {
          seen_nonzero = true;
          break;
        }
        --mag;
      }
      while (q != p_ && is_digit(*q)) ++q;
    }
    long exp = 0;
    if (q != p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != p_; ++q) exp = std::min(exp * 10 + (*q - '0'), 1000000000L);
      if (neg) exp = -exp;
    }
    if (mag + exp > 0) return err_here(kNumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    return err_here(kNumberOutOfRange);
  }
  out.type = Scalar::Type::Double;
  out.d = d;
  return true;
}

bool TextReader::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return err_here(kEofString);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(*p_++);
    if (v < 0) return err_here(kInvalidEscape);
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// After a backslash; appends the unescaped text to scratch_.
bool TextReader::escape() {
  if (at_end()) return err_here(kEofString);
  char c = *p_++;
  switch (c) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u': {
      std::uint32_t n;
      if (!hex4(n)) return false;
      if (n >= 0xDC00 && n <= 0xDFFF) return err_here(kLoneSurrogate);
      if (n < 0xD800 || n > 0xDBFF) {
        put_utf8(scratch_, n);
        return true;
      }
      if (at_end()) return err_here(kEofString);
      if (*p_ != '\\') {
        ++p_;
        return err_here(kEndOfHexEscape);
      }
      ++p_;
      if (at_end()) return err_here(kEofString);
      if (*p_ != 'u') {
        ++p_;
        return err_here(kEndOfHexEscape);
      }
      ++p_;
      std::uint32_t n2;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return err_here(kLoneSurrogate);
      put_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return true;
    }
    default:
      return err_here(kInvalidEscape);
  }
}

// After the opening quote. The view points into the text, or into scratch_
// (or a stable key buffer) when the string holds escapes. Most strings are
// plain ASCII and end at the first special byte.
bool TextReader::string(std::string_view& out, bool key) {
  std::uint64_t high = 0;
  const char* at = find_special(begin_, p_, end_, high);
  if (at != end_ && *at == '"' && high == 0) {
    out = std::string_view(p_, static_cast<std::size_t>(at - p_));
    p_ = at + 1;
    return true;
  }
  return string_rest(out, key, at, high);
}

// The rest of string() from its first special byte (or the end) at `at`;
// `high` says whether the raw bytes so far held any above 0x7F.
bool TextReader::string_rest(std::string_view& out, bool key, const char* at, std::uint64_t high) {
  const char* start = p_;
  p_ = at;
  bool copied = false;
  for (;;) {
    if (at_end()) return err_here(kEofString);
    char c = *p_;
    if (c == '"') {
      if (!copied) {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else {
        scratch_.append(start, p_);
        out = scratch_;
      }
      ++p_;
      // Escapes only add whole UTF-8 sequences, so a string whose raw bytes
      // are all ASCII needs no UTF-8 check.
      if (high != 0 && !valid_utf8(out)) return err_here(kInvalidCodePoint);
      if (copied && key) {
        keys_.emplace_front(scratch_);
        out = keys_.front();
      }
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!escape()) return false;
      start = p_;
      p_ = find_special(begin_, p_, end_, high);
      continue;
    }
    ++p_;
    return err_here(kControlCharacter);
  }
}

bool TextReader::begin_object() {
  if (!enter()) return false;
  ++p_;  // '{'
  first_ = true;
  return true;
}

bool TextReader::next_key(bool& has, std::string_view& key) {
  skip_ws();
  if (at_end()) return err_peek(kEofObject);
  char c = *p_;
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first_) {
    ++p_;
    skip_ws();
    if (at_end()) return err_peek(kEofValue);
    c = *p_;
  } else if (first_) {
    first_ = false;
  } else {
    return err_peek(kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    ++p_;
    has = true;
    return string(key, true);
  }
  if (c == '}') return err_peek(kTrailingComma);
  return err_peek(kKeyMustBeString);
}

bool TextReader::begin_value() {
  skip_ws();
  if (at_end()) return err_peek(kEofObject);
  if (*p_ != ':') return err_peek(kExpectedColon);
  ++p_;
  return true;
}

bool TextReader::end_object(bool ok) {
  first_ = false;
  leave();
  skip_ws();
  if (!ok) {
    if (!at_end() && *p_ == '}') ++p_;
    position_here(ctx_.error);
    return false;
  }
  if (at_end()) return err_peek(kEofObject);
  if (*p_ == '}') {
    ++p_;
    return true;
  }
  return err_peek(*p_ == ',' ? kTrailingComma : kTrailingCharacters);
}

bool TextReader::begin_array() {
  if (!enter()) return false;
  ++p_;  // '['
  first_ = true;
  return true;
}

bool TextReader::next_element(bool& has) {
  skip_ws();
  if (at_end()) return err_peek(kEofList);
  char c = *p_;
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first_) {
    ++p_;
    skip_ws();
    if (at_end()) return err_peek(kEofValue);
    c = *p_;
  } else if (first_) {
    first_ = false;
  } else {
    return err_peek(kExpectedListCommaOrEnd);
  }
  if (c == ']') return err_peek(kTrailingComma);
  has = true;
  return true;
}

bool TextReader::end_array(bool ok) {
  first_ = false;
  leave();
  skip_ws();
  if (!ok) {
    if (!at_end() && *p_ == ']') {
      ++p_;
    } else if (!at_end() && *p_ == ',') {
      ++p_;
      skip_ws();
    }
    position_here(ctx_.error);
    return false;
  }
  if (at_end()) return err_peek(kEofList);
  if (*p_ == ']') {
    ++p_;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (!at_end() && *p_ == ']') return err_peek(kTrailingComma);
  }
  return err_peek(kTrailingCharacters);
}

bool TextReader::begin_enum_object() {
  if (!enter()) return false;
  ++p_;  // '{'
  return true;
}

bool TextReader::end_enum_object(bool ok) {
  leave();
  if (!ok) return false;
  skip_ws();
  if (at_end()) return err_here(kEofObject);
  if (*p_ == '}') {
    ++p_;
    return true;
  }
  return err_here(kExpectedValue);
}

// Skipped strings are not checked for UTF-8 or surrogate pairs.
bool TextReader::ignore_string() {
  for (;;) {
    p_ = find_special(begin_, p_, end_);
    if (at_end()) return err_here(kEofString);
    char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return err_here(kControlCharacter);
    ++p_;
    if (at_end()) return err_here(kEofString);
    char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t n;
        if (!hex4(n)) return false;
        break;
      }
      default:
        return err_here(kInvalidEscape);
    }
  }
}

bool TextReader::ignore_number() {
  char c = at_end() ? '\0' : *p_++;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return err_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return err_here(kInvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    bool digit = false;
    while (p_ != end_ && is_digit(*p_)) {
      ++p_;
      digit = true;
    }
    if (!digit) return err_peek(kInvalidNumber);
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    char e = at_end() ? '\0' : *p_++;
    if (!is_digit(e)) return err_here(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Skipping keeps its own stack: skipped values have no depth limit and cannot
// exhaust the call stack.
bool TextReader::skip() {
  std::vector<char> stack;
  for (;;) {
    skip_ws();
    if (at_end()) return err_peek(kEofValue);
    char c = *p_;
    bool opened = false;
    switch (c) {
      case 'n':
        ++p_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        ++p_;
        stack.push_back(c);
        opened = true;
        break;
      default:
        if (c == '-') {
          ++p_;
          if (!ignore_number()) return false;
        } else if (is_digit(c)) {
          if (!ignore_number()) return false;
        } else {
          return err_peek(kExpectedValue);
        }
    }
    if (stack.empty()) return true;
    bool accept_comma = !opened;
    // Close finished containers until a new element or member starts.
    for (;;) {
      skip_ws();
      char frame = stack.back();
      if (at_end()) return err_peek(frame == '[' ? kEofList : kEofObject);
      char n = *p_;
      if (n == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        ++p_;
        stack.pop_back();
        if (stack.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return err_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (stack.back() == '{') {
      skip_ws();
      if (at_end()) return err_peek(kEofObject);
      if (*p_ != '"') return err_peek(kKeyMustBeString);
      ++p_;
      if (!ignore_string()) return false;
      skip_ws();
      if (at_end()) return err_peek(kEofObject);
      if (*p_ != ':') return err_peek(kExpectedColon);
      ++p_;
    }
  }
}

bool TextReader::finish() {
  if (ignore_trailing_) return true;
  skip_ws();
  if (!at_end()) return err_peek(kTrailingCharacters);
  return true;
}

// ---------------------------------------------------------------------------
// TreeReader

bool TreeReader::peek(Kind& kind) {
  if (enum_key_) {
    kind = Kind::String;
    return true;
  }
  switch (cur_->type()) {
    case Value::Type::Null:
      kind = Kind::Null;
      break;
    case Value::Type::Bool:
      kind = Kind::Bool;
      break;
    case Value::Type::U64:
    case Value::Type::I64:
    case Value::Type::Double:
      kind = Kind::Number;
      break;
    case Value::Type::String:
      kind = Kind::String;
      break;
    case Value::Type::Array:
      kind = Kind::Array;
      break;
    case Value::Type::Object:
      kind = Kind::Object;
      break;
  }
  return true;
}

bool TreeReader::scalar(Scalar& out) {
  if (enum_key_) {
    out.type = Scalar::Type::String;
    out.s = *enum_key_;
    return true;
  }
  switch (cur_->type()) {
    case Value::Type::Null:
      out.type = Scalar::Type::Null;
      break;
    case Value::Type::Bool:
      out.type = Scalar::Type::Bool;
      out.b = cur_->as_bool();
      break;
    case Value::Type::U64:
      out.type = Scalar::Type::U64;
      out.u = cur_->as_u64();
      break;
    case Value::Type::I64:
      out.type = Scalar::Type::I64;
      out.i = cur_->as_i64();
      break;
    case Value::Type::Double:
      out.type = Scalar::Type::Double;
      out.d = cur_->as_double();
      break;
    case Value::Type::String:
      out.type = Scalar::Type::String;
      out.s = cur_->as_string();
      break;
    default:
      return fail("expected value");
  }
  return true;
}

bool TreeReader::begin_object() {
  stack_.push_back({cur_, 0});
  return true;
}

bool TreeReader::next_key(bool& has, std::string_view& key) {
  Frame& f = stack_.back();
  const auto& members = f.node->as_object().members();
  if (f.next == members.size()) {
    has = false;
    return true;
  }
  const Member& m = members[f.next++];
  has = true;
  key = m.key;
  cur_ = &m.value;
  return true;
}

bool TreeReader::begin_value() {
  if (enum_key_) {
    enum_key_ = nullptr;
    cur_ = enum_value_;
  }
  return true;
}

bool TreeReader::end_object(bool ok) {
  cur_ = stack_.back().node;
  stack_.pop_back();
  return ok;
}

bool TreeReader::begin_array() {
  stack_.push_back({cur_, 0});
  return true;
}

bool TreeReader::next_element(bool& has) {
  Frame& f = stack_.back();
  const Array& a = f.node->as_array();
  if (f.next == a.size()) {
    has = false;
    return true;
  }
  has = true;
  cur_ = &a[f.next++];
  return true;
}

bool TreeReader::end_array(bool ok) {
  Frame f = stack_.back();
  stack_.pop_back();
  cur_ = f.node;
  if (!ok) return false;
  std::size_t size = f.node->as_array().size();
  if (f.next == size) return true;
  std::string d = "invalid length " + std::to_string(size) + ", expected ";
  if (mode_ == Mode::Generic) {
    d += "fewer elements in array";
  } else {
    d += std::to_string(f.next);
    d += f.next == 1 ? " element in sequence" : " elements in sequence";
  }
  return fail(std::move(d));
}

bool TreeReader::begin_enum_object() {
  const Object& o = cur_->as_object();
  if (o.members().size() != 1) return invalid_value("map", "map with a single key");
  enum_key_ = &o.members()[0].key;
  enum_value_ = &o.members()[0].value;
  return true;
}

bool TreeReader::end_enum_object(bool ok) {
  enum_key_ = nullptr;
  return ok;
}

// ---------------------------------------------------------------------------
// Texts

std::string float_text(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  Digits g = shortest_digits(d);
  std::string out;
  if (g.negative) out += '-';
  int n = static_cast<int>(g.count);
  int kk = g.point;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.digits, g.count);
  } else if (kk >= n) {
    out.append(g.digits, g.count);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else {
    out.append(g.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(g.digits + kk, static_cast<std::size_t>(n - kk));
  }
  return out;
}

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
      return "string " + quoted_debug(s.s);
  }
  return {};
}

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

namespace {

// Characters a debug rendering shows escaped: controls, separators other
// than the space, format characters, private use and non-characters.
bool printable(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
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
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::uint32_t c = *p;
    int len = 1;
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

}  // namespace cov::json::detail
