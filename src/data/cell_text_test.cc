/*
 * Table tests for parse_integer, is_real_text and parse_real. An integer is an optional sign and
 * ASCII digits within int64, with leading zeros allowed. Reals follow a decimal grammar that also
 * takes inf, infinity and nan in any case.
 */
#include "data/internal/cell_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zirm::data {
namespace {

TEST(CellText, IntegerTexts) {
  // 9223372036854775807 is INT64_MAX and one more fails; the negative side reaches one further, to
  // INT64_MIN.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1A", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_integer(text), expected) << text;
}

TEST(CellText, RealTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e999 is beyond the double range and becomes infinity, 1e-999 becomes 0, and 0e999999 is 0
  // because no digit is nonzero.
  const std::pair<const char*, double> values[] = {
      {"1.", 1.0},
      {".5", 0.5},
      {"1e5", 1e5},
      {"-2.5E-3", -2.5e-3},
      {"+inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"007", 7.0},
      {"1e+2", 100.0},
      {"0.1", 0.1},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"0e999999", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const auto& [text, expected] : values) {
    ASSERT_TRUE(is_real_text(text)) << text;
    EXPECT_EQ(parse_real(text), expected) << text;
  }
  // Underflow keeps the sign; EXPECT_EQ cannot tell negative zero from 0.0, so signbit checks it.
  EXPECT_TRUE(std::signbit(*parse_real("-1e-999")));
  // NaN never equals itself, so isnan checks it.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"})
    EXPECT_TRUE(std::isnan(*parse_real(nan))) << nan;
  // The grammar takes only the bare word nan, so "nan(1)" and "inff" fail.
  for (const char* not_real : {"", ".", "e5", "1e", "1e+", "0x1A", " 1", "1 ", "nan(1)", "infinit",
                               "+-1", "1.2.3", "--1", "1,5", "inff", "١"}) {
    EXPECT_FALSE(is_real_text(not_real)) << not_real;
    EXPECT_FALSE(parse_real(not_real).has_value()) << not_real;
  }
}

}  // namespace
}  // namespace zirm::data
