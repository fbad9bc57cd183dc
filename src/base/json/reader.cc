/*
 * Pulls values out of JSON text through a cursor, p_, that moves forward over the caller's buffer.
 * A caller peeks at the kind, then either reads a scalar or walks a container: begin_array,
 * next_element per item, end_array; or begin_object, next_key, begin_value and the value per
 * member, end_object. read_any follows that protocol recursively to build a Value, and finish
 * checks what is left after the top-level value. Failures return false with the details in the
 * shared Context. Once a begin call has succeeded, the matching end call is made even after a
 * failure, since it restores the depth count and positions the error.
 */
#include "base/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/texts.h"
#include "base/json/write.h"
#include "base/text.h"

namespace cov::json::detail {

namespace {

// Also reported when the input stops inside a literal or a number, not just where a value should
// begin.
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

// Returns -1 for anything but a hex digit, which hex4 tests for.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the one to four byte UTF-8 form of cp. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9. Surrogates are not rejected here; escape() rules them out before calling.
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

// Path steps are pushed while the recursion unwinds, innermost first, so they are reversed here. A
// bad second element in {"a":[1,x]} records index 1 and then key "a", and comes out as "a", 1.
// Clearing the steps keeps them out of the next error.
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

// Sets no position. If this happens inside a container being read from text, end_object(false) or
// end_array(false) supplies one when that container is closed.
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

// A scalar is consumed so that the message can show its value; arrays and objects are named by
// kind and left unread. If the scalar itself is malformed, its syntax error is reported instead of
// the type mismatch.
bool Reader::wrong_kind(Kind kind, std::string_view expected) {
  if (kind == Kind::Array) return invalid_type("sequence", expected);
  if (kind == Kind::Object) return invalid_type("map", expected);
  Scalar s;
  if (!scalar(s)) return false;
  return invalid_type(found_text(s), expected);
}

// Copies an existing node where possible and otherwise rebuilds the value. With sorted set, a node
// is copied only in Generic mode; in other modes the value goes through read_any, which calls
// sort_keep_last on each object.
bool Reader::take(Value& out, bool sorted) {
  if (const Value* n = node(); n && (sorted ? mode_ == Mode::Generic : true)) {
    // Already in the wanted form: copy it.
    out = *n;
    return true;
  }
  return read_any(*this, out, sorted);
}

// Writes into the string that out already holds, if there is one, instead of building a new Value.
// The bytes must be copied either way, because s may point into a buffer that the reader reuses.
void set_string(Value& out, std::string_view s) {
  if (out.is_string()) {
    assign_bytes(out.as_string(), s);
  } else {
    out = Value(std::string(s));
  }
}

// Recurses once per nesting level, which TextReader bounds through enter(). out is assigned only
// after the whole value has been read and closed, so a failure leaves it as it was.
bool read_any(Reader& r, Value& out, bool sorted) {
  Kind k;
  if (!r.peek(k)) return false;
  switch (k) {
    case Kind::Array: {
      if (!r.begin_array()) return false;
      Array a;
      // A failure inside the loop breaks out instead of returning, so that end_array(false) still
      // runs for this level.
      bool ok = true;
      for (std::size_t i = 0;; ++i) {
        bool has;
        if (!r.next_element(has)) {
          ok = false;
          break;
        }
        if (!has) break;
        // The element is added first and filled in place by the recursive call; on failure the
        // whole local array is dropped.
        a.emplace_back();
        if (!read_any(r, a.back(), sorted)) {
          // The index is noted only when the element itself failed. An error from next_element,
          // such as a missing comma, belongs to the array and adds no step.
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
      // Sorting waits until the object has closed, so it runs once per object and not once per
      // member.
      if (sorted) o.sort_keep_last();
      out = Value(std::move(o));
      return true;
    }
    // Null, booleans, numbers and strings share this path. The type found by scalar() decides the
    // representation, since Kind does not tell integers from doubles.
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
  // The members above only point into the caller's text, so that text must outlive the reader and
  // the string views it hands out.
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

// locate() gives lines from 1 up, so a nonzero line means the error is already placed. Enclosing
// containers can therefore call this as they close without moving the position.
void TextReader::position_here(Error& e) {
  if (e.line == 0) locate(e, index());
}

bool TextReader::fail_peek(std::string description) {
  ctx_.error = Error{std::move(description), 0, 0, {}};
  locate(ctx_.error, peek_index());
  return false;
}

// The key is copied because the view may refer to reader buffers, while the step lives on in the
// error.
void TextReader::note_key(std::string_view key) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Key, 0, std::string(key)});
}
void TextReader::note_index(std::size_t index) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Index, index, {}});
}
void TextReader::note_variant(std::string_view name) {
  if (record_path_) ctx_.reversed_path.push_back({PathStep::Kind::Variant, 0, std::string(name)});
}

// The count must stay above zero, so a max_depth of 3 admits two nested containers and refuses the
// third. The failed attempt is undone because the caller makes no matching end call for it.
bool TextReader::enter() {
  if (--remaining_depth_ <= 0) {
    ++remaining_depth_;
    return err_peek(kRecursionLimit);
  }
  return true;
}

// Skips whitespace but leaves the value's first byte unread, and judges by that byte alone: 't'
// yields Bool even if the word is misspelled, which scalar() detects later.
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

// Matches the rest of a literal whose first letter is already consumed. "nul" reports the end of
// input and "nulx" an expected ident. What follows a complete word is not looked at, so the extra
// letter in "nullx" is left for the next call.
bool TextReader::ident(const char* rest) {
  for (const char* q = rest; *q; ++q) {
    if (at_end()) return err_here(kEofValue);
    char c = *p_++;
    if (c != *q) return err_here(kExpectedIdent);
  }
  return true;
}

// out.type is set before the literal is verified, so out means something only when this returns
// true. A minus sign is consumed before number() is called, while a leading digit is left for it
// to read.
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
      // A string with escapes is returned as a view of scratch_, which the next escaped string
      // overwrites.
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
  // Steps back over the consumed minus sign, so that from_chars sees the whole token.
  const char* start = positive ? p_ : p_ - 1;
  if (at_end()) return err_here(kEofValue);
  char c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone: "01" is rejected, "0" and "0.1" are not.
    if (p_ != end_ && is_digit(*p_)) return err_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests for overflow before multiplying. With sig = 1844674407370955161, a next digit of 5
      // makes exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
      // turns the token into a double.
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
    // Integers without a sign are reported as U64, even those that would fit in a signed type.
    if (positive) {
      out.type = Scalar::Type::U64;
      out.u = sig;
      return true;
    }
    // The limit is 2^63, one more than INT64_MAX, so that INT64_MIN is still an integer. Zero is
    // excluded because an integer cannot keep the sign of "-0".
    if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.type = Scalar::Type::I64;
      // Negating in unsigned arithmetic avoids signed overflow: for 2^63 the result wraps to 2^63
      // again, the bit pattern of INT64_MIN.
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // -0 and integers below -2^63 are doubles.
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  // from_chars reports the same error for values too large and too small and leaves d unchanged,
  // so the token has to be examined again.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the token.
    const char* q = start;
    if (*q == '-') ++q;
    // Counts integer digits from the first nonzero one, or goes negative by the zeros between the
    // point and the first nonzero digit. "12e400" gives 2 + 400, an overflow; "0.001e-400" gives
    // -2 - 400, an underflow.
    long mag = 0;
    bool seen_nonzero = false;
    for (; q != p_ && is_digit(*q); ++q) {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (q != p_ && *q == '.') {
      for (++q; q != p_ && is_digit(*q); ++q) {
        // A nonzero integer digit has already settled the magnitude, so the fraction adds nothing.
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
      // The cap stops a very long exponent from growing further; only the sign of mag + exp
      // matters below.
      for (; q != p_; ++q) exp = std::min(exp * 10 + (*q - '0'), 1000000000L);
      if (neg) exp = -exp;
    }
    if (mag + exp > 0) return err_here(kNumberOutOfRange);
    // Underflow is not an error: "1e-400" reads as 0.0 and "-1e-400" as -0.0.
    d = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    return err_here(kNumberOutOfRange);
  }
  out.type = Scalar::Type::Double;
  out.d = d;
  return true;
}

bool TextReader::hex4(std::uint32_t& out) {
  // With fewer than four bytes left, the cursor moves to the end so that the error is placed
  // there.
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
      // A trailing surrogate cannot start a pair.
      if (n >= 0xDC00 && n <= 0xDFFF) return err_here(kLoneSurrogate);
      // Outside the surrogate range, one escape is a complete code point.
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
  // Fast path: the view refers straight to the input and nothing is copied. Otherwise p_ stays at
  // the start of the string and the scan result is passed on, so these bytes need no second scan.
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
  // start marks the first raw byte not yet copied to scratch_. Without an escape it stays at the
  // start of the string, and the input can be viewed in place.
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
      if (high != 0 && !is_valid_utf8(out)) return err_here(kInvalidCodePoint);
      // The member's value is read while its key may still be needed, and that read can overwrite
      // scratch_, so an escaped key gets a string of its own.
      if (copied && key) {
        keys_.emplace_front(scratch_);
        out = keys_.front();
      }
      return true;
    }
    // Copies the raw run before the escape, lets escape() append the decoded character, then
    // starts a new run behind it. For a\nb the pieces are "a", a newline and, at the closing
    // quote, "b".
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
    // Neither a quote nor a backslash, so the scan stopped at a control character, which JSON does
    // not allow raw in a string.
    ++p_;
    return err_here(kControlCharacter);
  }
}

// Steps over the brace without checking it, so the caller must have peeked Kind::Object first.
bool TextReader::begin_object() {
  if (!enter()) return false;
  ++p_;  // '{'
  first_ = true;
  return true;
}

// Reports has = false at the closing brace but does not consume it; end_object does. After a key,
// begin_value must run before the value is read.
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
  // An empty object has already returned above, so a brace here follows a comma, as in {"a":1,}.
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
  // first_ is a single flag for all nesting levels. Once an inner container closes, the outer one
  // has read at least that element, so its next item needs a comma.
  first_ = false;
  leave();
  skip_ws();
  // The error already exists on this path. Stepping over a brace at the cursor affects only the
  // position given to an error that has none.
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
  // Reached when the caller closes the object before next_key has reported its end, with more
  // input still in it.
  return err_peek(*p_ == ',' ? kTrailingComma : kTrailingCharacters);
}

bool TextReader::begin_array() {
  if (!enter()) return false;
  ++p_;  // '['
  first_ = true;
  return true;
}

// Consumes the separator but not the element, and leaves the closing bracket for end_array. "[,1]"
// passes here, and the peek that follows rejects the comma as a value.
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
  // The caller may stop early, for instance after two elements. "[1,2,3]" then reports trailing
  // characters, while "[1,2,]" reports a trailing comma.
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (!at_end() && *p_ == ']') return err_peek(kTrailingComma);
  }
  return err_peek(kTrailingCharacters);
}

// Takes up a depth level like begin_object but leaves first_ as it is.
bool TextReader::begin_enum_object() {
  if (!enter()) return false;
  ++p_;  // '{'
  return true;
}

// On failure this returns without positioning the error, unlike end_object. On success only a
// closing brace is accepted, so a comma with a second member is an error.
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
        // Only the four hex digits are checked; the value is dropped.
        std::uint32_t n;
        if (!hex4(n)) return false;
        break;
      }
      default:
        return err_here(kInvalidEscape);
    }
  }
}

// Follows the grammar of number() without converting, so a skipped 1e999 is accepted although
// reading it would be out of range. The '\0' stands for the end of input and fails as an invalid
// number.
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
  // Holds the opening bracket of each container still open. Each turn of the outer loop consumes
  // one scalar or one opening bracket. For {"a":[1,2]} the stack grows to "{[", and the two
  // closing brackets empty it again, which ends the skip.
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
    // Right after an opening bracket a comma is not allowed but a closing bracket is; after a
    // complete value it takes either one. A bracket following a comma is read as a value or key on
    // the next step, so "[1,]" fails with "expected value".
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
        // The container just closed is a complete value in its parent, so a comma may follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return err_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // In an object the key and colon are consumed here, so that the next turn starts at the
    // member's value.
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

// Call this after the top-level value. Whitespace may remain, but anything else is an error unless
// trailing input is to be ignored, in which case the rest is not looked at.
bool TextReader::finish() {
  if (ignore_trailing_) return true;
  skip_ws();
  if (!at_end()) return err_peek(kTrailingCharacters);
  return true;
}

}  // namespace cov::json::detail
