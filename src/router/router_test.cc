/*
 * Checks the router's keyword, case, substring and length rules and its override against a table
 * of prompts with the tier, confidence and reason each must get.
 */
#include "router/router.h"

#include <gtest/gtest.h>

namespace zirm::router {
namespace {

TEST(Router, ClassifiesByKeywordThenLength) {
  struct Case {
    std::string prompt;
    Tier tier;
    double confidence;
    const char* reason;
  } cases[] = {
      {"Please REVIEW this", Tier::Review, 0.85, "review keyword detected"},
      {"a page preview", Tier::Review, 0.85, "review keyword detected"},
      {"plan the upgrade", Tier::Review, 0.85, "review keyword detected"},
      {"refactor after the review", Tier::Review, 0.85, "review keyword detected"},
      {"the architecture", Tier::Complex, 0.8, "complex keyword detected"},
      {"ReDesign it", Tier::Complex, 0.8, "complex keyword detected"},
      {"\xef\xbd\x92"
       "eview",
       Tier::Fast, 0.7, "short prompt (8 chars < 200)"},  // full-width r
      {"", Tier::Fast, 0.7, "short prompt (0 chars < 200)"},
      {std::string(199, 'x'), Tier::Fast, 0.7, "short prompt (199 chars < 200)"},
      {std::string(200, 'x'), Tier::Standard, 0.5, "no keyword match, length >= 200"},
  };
  // Built from a two-byte sequence, so the byte length is twice the character count and the length
  // rule can be seen to count bytes.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  const Router router;
  for (const Case& c : cases) {
    const Classification got = router.classify_detailed(c.prompt);
    EXPECT_EQ(got.tier, c.tier) << c.prompt;
    EXPECT_EQ(got.confidence, c.confidence) << c.prompt;
    EXPECT_EQ(got.reasons, std::vector<std::string>{c.reason}) << c.prompt;
    // classify must agree with the tier that classify_detailed gives for the same prompt.
    EXPECT_EQ(router.classify(c.prompt), c.tier);
  }
  EXPECT_EQ(router.classify(two_byte), Tier::Standard);  // 100 characters, 200 bytes
  // A 20-byte prefix is ten characters, yet the reason reports 20, so the number in the reason is
  // bytes as well.
  EXPECT_EQ(router.classify_detailed(two_byte.substr(0, 20)).reasons[0],
            "short prompt (20 chars < 200)");
  // The override wins even over a prompt holding a review keyword, and reports confidence 1.0.
  const Classification forced = Router(Tier::Complex).classify_detailed("review this");
  EXPECT_EQ(forced.tier, Tier::Complex);
  EXPECT_EQ(forced.confidence, 1.0);
  EXPECT_EQ(forced.reasons, std::vector<std::string>{"tier override active"});
}

}  // namespace
}  // namespace zirm::router
