/*
 * Tests number formatting and strict parsing, mostly by sending one through the other. Formatted
 * values are parsed back and must compare equal, and the integer and float parsers are then probed
 * at their limits and with malformed text, including the exact error wording.
 */
#include "utils/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace relay::utils {
namespace {

TEST(NumberText, PlainFormRoundTrips) {
  NumberTextBuffer buf;
  for (double v :
       {0.0, 1.0, -1.5, 0.1, 1.0 / 3, 123456789.125, 1e300, -1e-300, 5e-324, std::numeric_limits<double>::max()}) {
    // The view points into `buf`, which the next pass overwrites, so it is used only within this
    // pass.
    std::string_view s = formatPlain(v, buf);
    EXPECT_EQ(s.find_first_of("eE"), std::string_view::npos) << s;
    auto back = parseFloat64(s);
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, v) << s;
  }
  // 1e-45f is a subnormal, so its parse must survive an underflow report from strtof.
  for (float v : {0.1f, 3.4e38f, 1e-45f, -7.25f}) {
    std::string_view s = formatPlain(v, buf);
    EXPECT_EQ(s.find_first_of("eE"), std::string_view::npos) << s;
    auto back = parseFloat32(s);
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, v) << s;
  }
}

TEST(NumberText, IntegerParsersHonourWidthAndSign) {
  EXPECT_EQ(*parseInt("-128", 8), -128);
  EXPECT_EQ(*parseInt("+127", 8), 127);
  EXPECT_EQ(*parseInt("-0", 16), 0);
  EXPECT_EQ(*parseInt("-9223372036854775808", 64), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parseInt("-129", 8).error().text(), "ParseInt: parsing \"-129\": value out of range");
  // Too long even for uint64_t, so this reaches the from_chars overflow branch rather than the
  // comparison with the limit.
  EXPECT_EQ(parseInt("99999999999999999999999", 64).error().text(),
            "ParseInt: parsing \"99999999999999999999999\": value out of range");
  EXPECT_EQ(parseInt("1_0", 32).error().text(), "ParseInt: parsing \"1_0\": invalid syntax");
  EXPECT_FALSE(parseInt("-", 32).has_value());
  EXPECT_FALSE(parseInt("", 32).has_value());
  EXPECT_EQ(*parseUint("65535", 16), 65535u);
  EXPECT_EQ(parseUint("65536", 16).error().text(), "ParseUint: parsing \"65536\": value out of range");
  EXPECT_EQ(parseUint("+1", 16).error().text(), "ParseUint: parsing \"+1\": invalid syntax");
}

TEST(NumberText, FloatParserSyntax) {
  EXPECT_EQ(*parseFloat64("1."), 1.0);
  EXPECT_EQ(*parseFloat64(".5"), 0.5);
  EXPECT_EQ(*parseFloat64("2E+2"), 200.0);
  EXPECT_TRUE(std::isinf(*parseFloat64("-Infinity")));
  EXPECT_TRUE(std::isnan(*parseFloat32("nan")));
  // strtod itself would skip the blank in " 1" and read "0x10" as 16, so these rows depend on the
  // syntax check that runs before it.
  for (auto bad : {"", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "nan(1)", "--1"}) {
    EXPECT_FALSE(parseFloat64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseFloat32("4e38").error().text(), "ParseFloat: parsing \"4e38\": value out of range");
}

}  // namespace
}  // namespace relay::utils
