/*
 * Tests number.h. Integer literals are checked for the width chosen and their decimal text,
 * including radix prefixes and underscores, and literals needing more than 128 bits are refused.
 * Float literals are checked at, beyond and below the double range. The text append_float_text
 * gives is checked for ordinary, tiny, huge and non-finite doubles.
 */
#include "toml/number.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zirm::toml {
namespace {

TEST(TomlNumber, IntegersTakeTheFirstWidthThatHoldsThem) {
  using W = Integer::Width;
  struct Case {
    const char* literal;
    W width;
    const char* decimal;
  } cases[] = {
      {"0", W::I64, "0"},
      {"-0", W::I64, "0"},
      {"+17", W::I64, "17"},
      {"0xff_ff", W::I64, "65535"},
      {"0o17", W::I64, "15"},
      {"0b1010", W::I64, "10"},
      {"9223372036854775807", W::I64, "9223372036854775807"},
      {"-9223372036854775808", W::I64, "-9223372036854775808"},
      {"9223372036854775808", W::U64, "9223372036854775808"},
      {"0xffffffffffffffff", W::U64, "18446744073709551615"},
      {"18446744073709551616", W::I128, "18446744073709551616"},
      {"-9223372036854775809", W::I128, "-9223372036854775809"},
      {"99999999999999999999999", W::I128, "99999999999999999999999"},
      {"170141183460469231731687303715884105727", W::I128,
       "170141183460469231731687303715884105727"},
      {"-170141183460469231731687303715884105728", W::I128,
       "-170141183460469231731687303715884105728"},
      {"170141183460469231731687303715884105728", W::U128,
       "170141183460469231731687303715884105728"},
      {"340282366920938463463374607431768211455", W::U128,
       "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    auto n = integer_value(c.literal);
    ASSERT_TRUE(n.has_value()) << c.literal;
    EXPECT_EQ(n->width, c.width) << c.literal;
    EXPECT_EQ(n->decimal(), c.decimal) << c.literal;
  }
  // i64 must turn the magnitude 2^63 back into INT64_MIN.
  EXPECT_EQ(integer_value("-9223372036854775808")->i64(), INT64_MIN);
  // Each literal is one past a 128-bit limit: 2^128, one below the int128 minimum, and 2^128
  // written in hex.
  for (const char* over :
       {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
        "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
    EXPECT_FALSE(integer_value(over).has_value()) << over;
  }
}

TEST(TomlNumber, FloatsBeyondTheDoubleRangeDoNotConvert) {
  EXPECT_EQ(*float_value("1_000.5e-1_0"), 1000.5e-10);
  EXPECT_EQ(*float_value("+1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_TRUE(std::isinf(*float_value("-inf")));
  EXPECT_TRUE(std::isnan(*float_value("nan")));
  // "17976931348623159e292" is just above the largest double, so it is overflow rather than
  // infinity.
  for (const char* over : {"1e999", "-1e309", "17976931348623159e292", "1234.5e306"}) {
    EXPECT_FALSE(float_value(over).has_value()) << over;
  }
  // Too small is zero, not an error.
  for (const char* tiny : {"1e-999", "-0.000001e-400", "0.0e99999"}) {
    auto v = float_value(tiny);
    ASSERT_TRUE(v.has_value()) << tiny;
    EXPECT_EQ(*v, 0.0) << tiny;
  }
  // Underflow keeps the literal's sign.
  EXPECT_TRUE(std::signbit(*float_value("-1e-999")));
}

TEST(TomlNumber, FloatTextAlwaysHasADecimalPoint) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.001, "0.001"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000.0"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    std::string s;
    append_float_text(c.v, s);
    EXPECT_EQ(s, c.text);
  }
  std::string s;
  append_float_text(1e300, s);
  EXPECT_EQ(s, "1" + std::string(300, '0') + ".0");
}

}  // namespace
}  // namespace zirm::toml
