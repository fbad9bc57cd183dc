#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace cov {
namespace {

TEST(Utf8, SequencesAndTheirSpans) {
  struct Case {
    std::string_view bytes;
    Utf8Status status;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", Utf8Status::Valid, 1},
      {"\xC2\xA9", Utf8Status::Valid, 2},
      {"\xE2\x82\xAC", Utf8Status::Valid, 3},
      {"\xF0\x9F\x98\x80", Utf8Status::Valid, 4},
      {"\xF4\x8F\xBF\xBF", Utf8Status::Valid, 4},  // U+10FFFF
      {"\xED\x9F\xBF", Utf8Status::Valid, 3},      // U+D7FF, below the surrogates
      {"\x80", Utf8Status::Invalid, 1},            // a lone continuation byte
      {"\xC0\xAF", Utf8Status::Invalid, 1},        // overlong lead bytes
      {"\xC1\xBF", Utf8Status::Invalid, 1},
      {"\xE0\x9F\xBF", Utf8Status::Invalid, 1},  // overlong three-byte form
      {"\xED\xA0\x80", Utf8Status::Invalid, 1},  // a surrogate
      {"\xF0\x8F\xBF\xBF", Utf8Status::Invalid, 1},
      {"\xF4\x90\x80\x80", Utf8Status::Invalid, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Status::Invalid, 1},
      {"\xFF", Utf8Status::Invalid, 1},
      {"\xC2\x41", Utf8Status::Invalid, 1},
      {"\xE2\x82\x41", Utf8Status::Invalid, 2},  // up to the byte that cannot continue
      {"\xF0\x9F\x98\x41", Utf8Status::Invalid, 3},
      {"\xC2", Utf8Status::Truncated, 1},
      {"\xE2\x82", Utf8Status::Truncated, 2},
      {"\xF0\x9F\x98", Utf8Status::Truncated, 3},
  };
  for (const Case& c : cases) {
    const Utf8Sequence q = utf8_sequence(c.bytes, 0);
    EXPECT_EQ(q.status, c.status) << testing::PrintToString(c.bytes);
    EXPECT_EQ(q.len, c.len) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  // The WHATWG decoder's results (as Node's Buffer.toString gives them).
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82\x41\xED\xA0\x80"),
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("plain ascii text, longer than eight bytes \xC2\xA9"),
            "plain ascii text, longer than eight bytes \xC2\xA9");
  EXPECT_EQ(utf8_lossy("\xC2"), "\xEF\xBF\xBD");
}

TEST(Utf8, ValidityAgreesWithLossyDecoding) {
  // Random texts dense in high bytes: a text is valid exactly when lossy
  // decoding leaves it as it is, and ASCII exactly when no byte is high.
  std::mt19937 gen(7);
  const unsigned char alphabet[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                    0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), len(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (std::size_t n = len(gen); n > 0; --n) s.push_back(static_cast<char>(alphabet[pick(gen)]));
    EXPECT_EQ(is_valid_utf8(s), utf8_lossy(s) == s) << testing::PrintToString(s);
    EXPECT_EQ(is_ascii(s), s.find_first_not_of('a') == std::string::npos);
  }
}

TEST(DecimalU64, DigitsOnlyWithinSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_u64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace cov
