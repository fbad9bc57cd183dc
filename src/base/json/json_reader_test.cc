/*
 * Checks the JSON reader, writer and generic value through their public calls, and the string
 * scanning helpers underneath them directly. Most tests are tables of an input text and the exact
 * error text or value type expected, so a change in wording or column counting shows up as a
 * failure here. Parsing and writing are also checked against each other by round trips, and the
 * byte scans against a simple loop that serves as the model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace cov::json {
namespace {

// Folds success and failure into one string, so that a table row can expect either "ok" or a full
// message with its position.
std::string parse_error(std::string_view text, ReadOptions o = {}) {
  auto v = parse(text, o);
  return v ? "ok" : v.error().text();
}

TEST(JsonParse, SyntaxErrorsAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      // A byte-order mark is not white space.
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, TrailingTextPerOptions) {
  EXPECT_EQ(parse_error("{}\n \t\r"), "ok");
  EXPECT_EQ(parse_error("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_error("{} x", {.ignore_trailing = true}), "ok");
  // The surplus brace counts as trailing text as well, because the first value is already
  // complete.
  EXPECT_EQ(parse_error("{}}", {.ignore_trailing = true}), "ok");
  // An empty or blank body fails whatever follows may be.
  EXPECT_EQ(parse_error(" ", {.ignore_trailing = true}),
            "EOF while parsing a value at line 1 column 1");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 levels pass; the bracket that opens level 128 is refused, hence column 128 in the next
  // check.
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds 5 bytes, so 127 objects fill 635 columns and the brace that goes too deep is
  // at 636. Objects and arrays share the same limit.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// An integer that fits neither 64-bit type becomes a double instead of an error, and a fraction or
// exponent makes a double even when the number is whole. "-0" is a double because an integer would
// lose the sign.
TEST(JsonParse, NumbersKeepTheirParsedForm) {
  struct Case {
    std::string text;
    Value::Type type;
  } cases[] = {
      {"0", Value::Type::U64},
      {"18446744073709551615", Value::Type::U64},
      {"18446744073709551616", Value::Type::Double},
      {"-1", Value::Type::I64},
      {"-9223372036854775808", Value::Type::I64},
      {"-9223372036854775809", Value::Type::Double},
      {"-0", Value::Type::Double},
      {"4096.0", Value::Type::Double},
      {"1e2", Value::Type::Double},
      {"1E+2", Value::Type::Double},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // A number too small for a double becomes zero, whereas one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
  EXPECT_EQ(parse("0.1")->as_double(), 0.1);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
  // Doubles are written with a fraction or an exponent, so that reading the text again gives a
  // double and not an integer.
  EXPECT_EQ(write(*parse("[1e2,-0,4096.0,18446744073709551616,-5]")),
            "[100.0,-0.0,4096.0,1.8446744073709552e19,-5]");
}

TEST(JsonParse, StringsAndObjects) {
  auto v = parse(R"({"b":1,"a":"x\u00e9\ud83d\ude00\n\/","b":2,"B":[true,false,null]})");
  ASSERT_TRUE(v);
  // Keys ascend byte by byte; a repeated key keeps its last value.
  EXPECT_EQ(write(*v), "{\"B\":[true,false,null],\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80\\n/\",\"b\":2}");
  EXPECT_EQ(v->find("b")->as_u64(), 2u);
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonParse, PathsOfSyntaxErrors) {
  // Column 35 is the brace standing where the last letter of "true" was due.
  auto v = read<Value>(R"({"sandboxes":[{"id":"x"},{"id":tru}]})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().path_text(), "sandboxes[1].id");
  EXPECT_EQ(v.error().text_with_path(), "sandboxes[1].id: expected ident at line 1 column 35");
  // Separator errors belong to the container, not to an element.
  v = read<Value>(R"({"a":[1 2]})");
  EXPECT_EQ(v.error().text_with_path(), "a: expected `,` or `]` at line 1 column 9");
  v = read<Value>("<html>");
  EXPECT_EQ(v.error().text_with_path(), "expected value at line 1 column 1");
}

// The byte scans against a byte-by-byte model: every length, position and
// kind of byte, with and without readable bytes before the start (a last
// short block is read from there). Buffers have their exact size, so the
// sanitizer sees any read past the end.
TEST(JsonScan, FirstSpecialByteInEveryTail) {
  using detail::copy_plain;
  using detail::find_special;
  using detail::find_special_words;
  using Scan = const char* (*)(const char*, const char*, const char*, std::uint64_t&);
  // Every scan gets the start of the readable buffer, the start and end of the range, and a word
  // that collects high bits.
  std::vector<Scan> scans = {find_special_words, find_special};
#if defined(__SSE2__)
  scans.push_back(detail::find_special_sse);
#endif
  // The values sit on both sides of the limits that matter: 0x1F and 0x20 for control characters,
  // 0x7F and 0x80 for ASCII.
  const unsigned char probes[] = {'"', '\\', 0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF};
  for (std::size_t before : {0, 3, 17}) {
    for (std::size_t n = 0; n <= 40; ++n) {
      // With at equal to n no probe is written, which covers a range of plain bytes.
      for (std::size_t at = 0; at <= n; ++at) {
        for (unsigned char probe : probes) {
          auto buf = std::make_unique<char[]>(before + n);
          std::fill_n(buf.get(), before, '"');  // special, but before the start
          std::fill_n(buf.get() + before, n, 'x');
          const char* p = buf.get() + before;
          const char* end = p + n;
          if (at < n) buf[before + at] = static_cast<char>(probe);
          // This later quote checks that the first special byte wins. With n=5 and at=1 it lies at
          // offset 3: a backslash probe must give 1, a 0x80 probe must be passed over and give 3.
          if (at + 2 < n) buf[before + at + 2] = '"';
          const char* first = p;
          bool high = false;
          while (first != end && !detail::special_byte(static_cast<unsigned char>(*first))) {
            high |= static_cast<unsigned char>(*first) >= 0x80;
            ++first;
          }
          std::string where = "n=" + std::to_string(n) + " at=" + std::to_string(at) +
                              " probe=" + std::to_string(probe) +
                              " before=" + std::to_string(before);
          for (Scan scan : scans) {
            std::uint64_t seen = 0;
            EXPECT_EQ(scan(buf.get(), p, end, seen) - p, first - p) << where;
            // Checked in one direction: a high byte before the stop must leave a mark, but a mark
            // without one is not a failure.
            if (high) {
              EXPECT_NE(seen, 0u) << where;
            }
          }
          // The extra last byte is a guard that shows a write past n. The copied bytes are
          // compared just when the whole range was plain.
          std::vector<char> copy(n + 1, '-');
          EXPECT_EQ(copy_plain(copy.data(), p, n), first == end) << where;
          if (first == end) {
            EXPECT_EQ(std::string(copy.data(), n), std::string(p, n)) << where;
          }
          EXPECT_EQ(copy[n], '-') << where;
        }
      }
    }
  }
}

TEST(JsonError, PathText) {
  using K = PathStep::Kind;
  Error e{"missing field `x`", 1, 5, {}};
  EXPECT_EQ(e.text_with_path(), "missing field `x` at line 1 column 5");
  // A step carries both an index and a key; the one its kind does not use is left as 0 or empty.
  e.path = {{K::Key, 0, "sandboxes"}, {K::Index, 2, ""}, {K::Key, 0, "status"}};
  EXPECT_EQ(e.text_with_path(), "sandboxes[2].status: missing field `x` at line 1 column 5");
  e.path = {{K::Index, 0, ""}, {K::Key, 0, "id"}};
  EXPECT_EQ(e.path_text(), "[0].id");
  // A path of nothing but an untyped step prints no prefix, while between other steps it shows as
  // a question mark.
  e.path = {{K::Untyped, 0, ""}};
  EXPECT_EQ(e.text_with_path(), "missing field `x` at line 1 column 5");
  e.path = {{K::Key, 0, "a"}, {K::Untyped, 0, ""}, {K::Variant, 0, "info"}};
  EXPECT_EQ(e.path_text(), "a.?.info");
  e.line = 0;
  EXPECT_EQ(e.text(), "missing field `x`");
}

TEST(JsonValue, ObjectsStaySorted) {
  Value v;
  v["zeta"] = 1;
  v["Alpha"] = "x";
  v["alpha"] = Value(Array{Value(), Value(-3), Value(2.5)});
  EXPECT_EQ(write(v), R"({"Alpha":"x","alpha":[null,-3,2.5],"zeta":1})");
  // The int stored under "zeta" must equal the number that parsing creates from its text.
  EXPECT_EQ(*parse(write(v)), v);
  EXPECT_EQ(write_pretty(*parse(R"({"b":[1,{}],"a":{"c":[]}})")),
            "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace cov::json
