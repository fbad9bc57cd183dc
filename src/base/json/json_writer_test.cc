/*
 * Pins the exact text the JSON writer produces for strings, doubles and integers, along with the
 * forms returned by float_text and quoted_form. Doubles are tested twice: a hand-written table
 * fixes the layout at its limits, and a table of bit patterns paired with JavaScript number text
 * checks the digits. from_js rewrites that JavaScript text into the writer's layout, so it has to
 * follow the same range limits as the first table. The second table is also parsed back, which
 * ties the writer to the reader.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/json/json.h"

namespace cov::json {
namespace {

TEST(JsonWrite, StringEscapes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  std::string out;
  write_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  out.clear();
  write_string(out, "q\"b\\s/\x7f\xc3\xa9\xe2\x80\xa8");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\x7f\xc3\xa9\xe2\x80\xa8\"");
}

// Each call starts with an empty string, so the result is the text of one double and nothing else.
std::string dbl(double d) {
  std::string out;
  write_double(out, d);
  return out;
}

// Nonzero magnitudes from 1e-5 to just below 1e16 are plain decimals; beyond either end the text
// has an exponent without a plus sign. Whole numbers keep ".0", because the text reader types a
// token with no point or exponent as an integer. Negative zero keeps its sign, and NaN and the
// infinities become null since JSON has no number for them.
TEST(JsonWrite, DoubleForms) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {4096.0, "4096.0"},
      {1.5, "1.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbl(c.d), c.text);
}

// Node's String(x) gives the shortest round-trip digits; only the layout
// differs (exponent from 1e21 and below 1e-6, "e+").
std::string from_js(std::string js) {
  bool neg = !js.empty() && js[0] == '-';
  if (neg) js.erase(0, 1);
  std::string digits;
  int exp10 = 0;  // value = 0.digits × 10^point
  int point = 0;
  // Without an 'e', find returns npos and substr takes the whole text as the mantissa. stoi
  // accepts the plus sign in "+308".
  std::size_t e = js.find('e');
  std::string mant = js.substr(0, e);
  if (e != std::string::npos) exp10 = std::stoi(js.substr(e + 1));
  std::size_t dot = mant.find('.');
  std::string ip = mant.substr(0, dot), fp = dot == std::string::npos ? "" : mant.substr(dot + 1);
  digits = ip + fp;
  // The length of the integer part places the point: "123456789.125" gives twelve digits and point
  // 9, while "1e+21" gives digits "1" and point 1 + 21 = 22.
  point = static_cast<int>(ip.size()) + exp10;
  // Dropping a leading zero moves the point left by one. "0.000123" starts as digits "0000123"
  // with point 1 and ends as "123" with point -3, that is 0.123 × 10^-3.
  while (!digits.empty() && digits[0] == '0') {
    digits.erase(0, 1);
    --point;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  int n = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // Trailing zeros have been stripped, so point - n is how many a whole number needs back. "30" is
  // digits "3" with point 2, so one zero is added and the result is "30.0".
  if (point - n >= 0 && point <= 16) {
    out += digits + std::string(point - n, '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point) + "." + digits.substr(point);
  } else if (point > -5 && point <= 0) {
    // The smallest power of ten laid out here is 0.00001, with point -4. 0.000001 has point -5 and
    // falls through to the exponent form.
    out += "0." + std::string(-point, '0') + digits;
  } else {
    // One digit goes before the dot, so the exponent is point - 1: 1e16 has point 17 and becomes
    // "1e16".
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

// The inputs are bit patterns, so the value under test does not depend on how a decimal literal is
// converted.
TEST(JsonWrite, DoublesMatchNodeDigits) {
  struct Case {
    std::uint64_t bits;
    const char* js;
  } cases[] = {
      {0x3fb999999999999aull, "0.1"},
      {0x3fd3333333333334ull, "0.30000000000000004"},
      {0x3fd5555555555555ull, "0.3333333333333333"},
      {0x3fe5555555555555ull, "0.6666666666666666"},
      {0x419d6f3454800000ull, "123456789.125"},
      {0x4341c37937e08000ull, "10000000000000000"},
      {0x430c6bf526340000ull, "1000000000000000"},
      {0x4340000000000000ull, "9007199254740992"},
      {0x3ee4f8b588e368f1ull, "0.00001"},
      {0x3eb0c6f7a0b5ed8dull, "0.000001"},
      {0x0000000000000001ull, "5e-324"},
      {0x7fefffffffffffffull, "1.7976931348623157e+308"},
      {0x43f0000000000000ull, "18446744073709552000"},
      {0x444b1ae4d6e2ef50ull, "1e+21"},
      {0x3e7ad7f29abcaf48ull, "1e-7"},
      {0x3c36b082c2148b8eull, "1.23e-18"},
      {0x40b0000000000000ull, "4096"},
      {0x403e000000000000ull, "30"},
      {0x3ff8000000000000ull, "1.5"},
      {0xbe5ad7f29abcaf48ull, "-2.5e-8"},
      {0x3f201f31f46ed246ull, "0.000123"},
      {0x430c122187b67200ull, "987654321000000"},
      {0xdc1b77ae0bf34dadull, "-4.9911105725155504e+135"},
      {0x4170eeb9026e6076ull, "17755024.15194746"},
      {0x7b07ce91e5906136ull, "4.4251604027143375e+284"},
      {0x3f5f050c368dcc74ull, "0.0018932933109823387"},
      {0x2ceb16e0a1c54aecull, "2.5973481493288907e-92"},
      {0xbfa01dce4e7bfb79ull, "-0.03147740085659385"},
      {0x9ad2e144d6e8f2cfull, "-1.81996730402717e-179"},
      {0xbeba792e1af470eaull, "-0.000001577935204561413"},
      {0xddaa4e85b0d6e28bull, "-1.603964615428183e+143"},
      {0xc1fea9d349428d8eull, "-8231138452.159559"},
      {0x08f474ffb8e8ab15ull, "1.5860846119992697e-265"},
      {0x3e4d854756d71f03ull, "1.374660981824141e-8"},
      {0x55bc79f8ada711fdull, "1.0204796945730538e+105"},
      {0x3fffc49bd63b809eull, "1.9855001800970409"},
      {0xb92199e83f5a101full, "-1.694933913128696e-33"},
      {0xc2065079fc5d43ffull, "-11979931531.658201"},
      {0x353cfc387dfae6b8ull, "3.0261999441573203e-52"},
      {0xc06edabf5585bd75ull, "-246.83585620995623"},
      {0xfc5639b16b714b4full, "-8.663725837306241e+290"},
      {0xc1ab2dcfc8ae9a19ull, "-227993572.34101942"},
      {0x544b0ec76d00616dull, "1.15589923121874e+98"},
      {0xc10b9b7e9a319aefull, "-226159.82528992693"},
      {0x0f1a50d59c0aa21aull, "6.466053826432699e-236"},
      {0xc2fe2120826571deull, "-530042050729757.9"},
      {0x0e1ecd02ed7c0cbdull, "1.1547975125429853e-240"},
      {0x415981e8c1fa7be4ull, "6686627.030913327"},
      {0xdc86b3d3cdbdf613ull, "-5.2803264785067434e+137"},
      {0x420844c269e7693full, "13029100860.92639"},
      {0x3681da7f6993082dull, "3.909076791246025e-46"},
      {0x3ee28e2c987d857dull, "0.000008847888935017583"},
      {0x6c716e1e6ced8137ull, "2.347135155778617e+214"},
      {0xc26870213498f7f5ull, "-839683515591.7487"},
      {0x9f07b27a78869b5aull, "-3.3710794864173703e-159"},
      {0xc2da91e47f6200ecull, "-116855624534019.69"},
      {0xc72b4c36d0db7fedull, "-7.086891063466728e+34"},
      {0x403305b0c0fc9252ull, "19.022228299773197"},
      {0x7ac78fb373ffbff6ull, "2.7371952383912e+283"},
      {0xbea9b81de71b7d09ull, "-7.664920771108836e-7"},
      {0x59a69ba126cd29b3ull, "7.472552783215012e+123"},
      {0xc01bffff0cbcbf20ull, "-6.999996375103166"},
  };
  for (const Case& c : cases) {
    double d = std::bit_cast<double>(c.bits);
    EXPECT_EQ(dbl(d), from_js(c.js)) << c.js;
    auto back = parse(dbl(d));
    // A failed parse has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.js;
    EXPECT_EQ(back->as_double(), d) << c.js;
  }
}

TEST(JsonWrite, FoundTextOfDoublesIsPlainDecimal) {
  EXPECT_EQ(detail::float_text(30.0), "30.0");
  EXPECT_EQ(detail::float_text(18446744073709551616.0), "18446744073709552000.0");
  EXPECT_EQ(detail::float_text(1e-7), "0.0000001");
  EXPECT_EQ(detail::float_text(-1.25), "-1.25");
  EXPECT_EQ(quoted_form("a\"b\\c\n\t\r\x01\xc2\xa0\xc3\xa9"),
            "\"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{a0}\xc3\xa9\"");
}

// Covers both ends of the 64-bit range, which a detour through double would round. The int8_t
// vector must come out as numbers, not as characters.
TEST(JsonWrite, Integers) {
  EXPECT_EQ(write(Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(write(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(write(std::vector<std::int8_t>{-128, 127}), "[-128,127]");
}

}  // namespace
}  // namespace cov::json
