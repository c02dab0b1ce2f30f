#include "router/router.h"

#include <gtest/gtest.h>

#include "config/core_error.h"

namespace zirm::config {
namespace {

TEST(Tier, LabelsParseWithTheirAsciiLettersUpperCased) {
  EXPECT_EQ(parse_tier_label("review").value(), Tier::Review);
  EXPECT_EQ(parse_tier_label("Fast").value(), Tier::Fast);
  EXPECT_EQ(parse_tier_label("sTaNdArD").value(), Tier::Standard);
  EXPECT_EQ(parse_tier_label("fast ").error(), "invalid tier: FAST  (expected FAST|STANDARD|COMPLEX|REVIEW)");
  EXPECT_EQ(parse_tier_label("Fastest").error(), "invalid tier: FASTEST (expected FAST|STANDARD|COMPLEX|REVIEW)");
  // Only ASCII letters fold; a control character is shown escaped.
  EXPECT_EQ(parse_tier_label("f\xc3\xa4st\x1b").error(),
            "invalid tier: F\xc3\xa4ST\\u{1b} (expected FAST|STANDARD|COMPLEX|REVIEW)");
  EXPECT_EQ(tier_label(Tier::Complex), "COMPLEX");
  EXPECT_EQ(tier_variant_name(Tier::Complex), "Complex");
}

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
      {"\xef\xbd\x92" "eview", Tier::Fast, 0.7, "short prompt (8 chars < 200)"},  // full-width r
      {"", Tier::Fast, 0.7, "short prompt (0 chars < 200)"},
      {std::string(199, 'x'), Tier::Fast, 0.7, "short prompt (199 chars < 200)"},
      {std::string(200, 'x'), Tier::Standard, 0.5, "no keyword match, length >= 200"},
  };
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  const Router router;
  for (const Case& c : cases) {
    const Classification got = router.classify_detailed(c.prompt);
    EXPECT_EQ(got.tier, c.tier) << c.prompt;
    EXPECT_EQ(got.confidence, c.confidence) << c.prompt;
    EXPECT_EQ(got.reasons, std::vector<std::string>{c.reason}) << c.prompt;
    EXPECT_EQ(router.classify(c.prompt), c.tier);
  }
  EXPECT_EQ(router.classify(two_byte), Tier::Standard);  // 100 characters, 200 bytes
  EXPECT_EQ(router.classify_detailed(two_byte.substr(0, 20)).reasons[0], "short prompt (20 chars < 200)");
  const Classification forced = Router(Tier::Complex).classify_detailed("review this");
  EXPECT_EQ(forced.tier, Tier::Complex);
  EXPECT_EQ(forced.confidence, 1.0);
  EXPECT_EQ(forced.reasons, std::vector<std::string>{"tier override active"});
}

TEST(CoreError, EachKindShowsItsText) {
  CoreError tier{CoreError::Kind::NoBackendForTier, Tier::Review, "", {}};
  EXPECT_EQ(tier.display(), "no backend supports tier Review");
  EXPECT_EQ((CoreError{CoreError::Kind::Backend, Tier::Fast, "x", {}}).display(), "backend error: x");
  EXPECT_EQ(CoreError::config("bad").display(), "config error: bad");
  EXPECT_EQ(CoreError::io(2).display(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ((CoreError{CoreError::Kind::Json, Tier::Fast, "eof", {}}).display(), "json error: eof");
  struct Case {
    DgxError error;
    const char* text;
  } cases[] = {
      {{DgxError::Kind::NoNodes}, "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>"},
      {{DgxError::Kind::NoActiveNode, 3}, "no active DGX node selected (3 configured) — set [dgx].active_node in your config"},
      {{DgxError::Kind::NodeNotFound, 0, "spark"}, "DGX node spark not found in config"},
      {{DgxError::Kind::NodeMissingEndpoint, 0, "spark", DgxNodeBackend::OllamaLb},
       "DGX node spark has no ollama_lb endpoint set"},
      {{DgxError::Kind::NoActiveModel}, "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>"},
      {{DgxError::Kind::NodeMissingSshHost, 0, "spark"},
       "DGX node spark has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST"},
  };
  for (const Case& c : cases) {
    CoreError e{CoreError::Kind::Dgx, Tier::Fast, "", c.error};
    EXPECT_EQ(e.display(), c.text);
  }
}

}  // namespace
}  // namespace zirm::config
