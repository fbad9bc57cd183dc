/*
 * Checks both Base64 alphabets in both directions, then the exact error texts of the decoders. The
 * error cases also fix which check wins when an input breaks more than one rule.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace cov {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64_encode(v[0]), v[1]);
    auto d = base64_decode(v[1]);
    ASSERT_TRUE(d) << v[1];
    EXPECT_EQ(*d, v[0]);
  }
  EXPECT_EQ(*base64_decode("eA=="), "x");
  // The bits of 0xFB 0xFF split into 62, 63 and 60, so this input reaches the two symbols in which
  // the alphabets differ.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), std::string("\xfb\xff", 2));
  // 65 bytes are 21 groups of three, or 84 symbols, and two more bytes that take 3 symbols without
  // padding.
  EXPECT_EQ(base64url_encode(std::string(65, '\x04')).size(), 87u);
}

TEST(Base64, CanonicalDecodingErrors) {
  // Symbols are reported as decimal byte values: 33 is `!`, 61 is `=`. In "AB==" the low four bits
  // of B are unused but not zero; in "AAB=" it is the low two.
  const char* cases[][2] = {
      {"!", "Invalid symbol 33, offset 0."},
      {"!AAA", "Invalid symbol 33, offset 0."},
      {"AAAA!AAA", "Invalid symbol 33, offset 4."},
      {"!AAA!", "Invalid symbol 33, offset 4."},  // a stray last byte is seen first
      {"A===", "Invalid symbol 61, offset 1."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAA=AAAA", "Invalid symbol 61, offset 3."},
      {"Zm9v-w==", "Invalid symbol 45, offset 4."},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AA", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c[0]);
    ASSERT_FALSE(d) << c[0];
    EXPECT_EQ(d.error(), c[1]) << c[0];
  }
  // The symbols alone would decode; only the `=` is refused.
  EXPECT_EQ(base64url_decode("-_8=").error(), "Invalid padding");
  // `9` has value 61, whose lowest bit is one of the two unused bits.
  EXPECT_EQ(base64url_decode("-_9").error(), "Invalid last symbol 57, offset 2.");
  EXPECT_EQ(base64url_decode("+/8").error(), "Invalid symbol 43, offset 0.");
}

}  // namespace
}  // namespace cov
