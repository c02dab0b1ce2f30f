/*
 * Checks that parse_tier_label accepts any mix of letter case. It must refuse text with extra
 * spaces or letters, and its message must show the upper-cased input with a control character
 * escaped. The two name functions must return the label and the display spelling.
 */
#include "config/tier.h"

#include <gtest/gtest.h>

namespace zirm::config {
namespace {

TEST(Tier, LabelsParseWithTheirAsciiLettersUpperCased) {
  EXPECT_EQ(parse_tier_label("review").value(), Tier::Review);
  EXPECT_EQ(parse_tier_label("Fast").value(), Tier::Fast);
  EXPECT_EQ(parse_tier_label("sTaNdArD").value(), Tier::Standard);
  const struct {
    const char* label;
    const char* message;
  } refused[] = {
      {"fast ", "invalid tier: FAST  (expected FAST|STANDARD|COMPLEX|REVIEW)"},
      {"Fastest", "invalid tier: FASTEST (expected FAST|STANDARD|COMPLEX|REVIEW)"},
      // Only ASCII letters fold; a control character is shown escaped.
      {"f\xc3\xa4st\x1b",
       "invalid tier: F\xc3\xa4ST\\u{1b} (expected FAST|STANDARD|COMPLEX|REVIEW)"},
  };
  // display() gives the full message, and each refusal must match it exactly.
  for (const auto& c : refused) {
    auto t = parse_tier_label(c.label);
    ASSERT_FALSE(t.ok()) << c.label;
    EXPECT_EQ(t.error().kind, CoreError::Kind::InvalidTier);
    EXPECT_EQ(t.error().display(), c.message);
  }
  EXPECT_EQ(tier_label(Tier::Complex), "COMPLEX");
  EXPECT_EQ(tier_variant_name(Tier::Complex), "Complex");
}

}  // namespace
}  // namespace zirm::config
