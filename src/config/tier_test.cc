#include "config/tier.h"

#include <gtest/gtest.h>

namespace zirm::config {
namespace {

TEST(Tier, LabelsParseWithTheirAsciiLettersUpperCased) {
  EXPECT_EQ(parse_tier_label("review").value(), Tier::Review);
  EXPECT_EQ(parse_tier_label("Fast").value(), Tier::Fast);
  EXPECT_EQ(parse_tier_label("sTaNdArD").value(), Tier::Standard);
  EXPECT_EQ(parse_tier_label("fast ").error(),
            "invalid tier: FAST  (expected FAST|STANDARD|COMPLEX|REVIEW)");
  EXPECT_EQ(parse_tier_label("Fastest").error(),
            "invalid tier: FASTEST (expected FAST|STANDARD|COMPLEX|REVIEW)");
  // Only ASCII letters fold; a control character is shown escaped.
  EXPECT_EQ(parse_tier_label("f\xc3\xa4st\x1b").error(),
            "invalid tier: F\xc3\xa4ST\\u{1b} (expected FAST|STANDARD|COMPLEX|REVIEW)");
  EXPECT_EQ(tier_label(Tier::Complex), "COMPLEX");
  EXPECT_EQ(tier_variant_name(Tier::Complex), "Complex");
}

}  // namespace
}  // namespace zirm::config
