#include "router/router.h"

#include "common/text.h"

namespace zirm::config {

namespace {

constexpr std::string_view kVariantNames[] = {"Fast", "Standard", "Complex", "Review"};

struct KeywordRule {
  Tier tier;
  double confidence;
  std::string_view keywords[3];
  const char* reason;
};
// In the order they are tried: a prompt with words of both groups goes to REVIEW.
constexpr KeywordRule kRules[] = {
    {Tier::Review, 0.85, {"review", "grade", "critique"}, "review keyword detected"},
    {Tier::Complex, 0.8, {"refactor", "redesign", "architect"}, "complex keyword detected"},
};

}  // namespace

std::string_view tier_label(Tier tier) { return kTierNames[static_cast<size_t>(tier)]; }
std::string_view tier_variant_name(Tier tier) { return kVariantNames[static_cast<size_t>(tier)]; }

Result<Tier, std::string> parse_tier_label(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (size_t i = 0; i < std::size(kTierNames); ++i) {
    if (upper == kTierNames[i]) return static_cast<Tier>(i);
  }
  return err("invalid tier: " + for_message(upper) + " (expected FAST|STANDARD|COMPLEX|REVIEW)");
}

Classification Router::classify_detailed(std::string_view prompt) const {
  if (override_) return {*override_, 1.0, {"tier override active"}};
  std::string lower(prompt);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KeywordRule& rule : kRules) {
    for (std::string_view k : rule.keywords) {
      if (lower.find(k) != std::string::npos) return {rule.tier, rule.confidence, {rule.reason}};
    }
  }
  if (prompt.size() >= kStandardPromptBytes) return {Tier::Standard, 0.5, {"no keyword match, length >= 200"}};
  return {Tier::Fast, 0.7, {"short prompt (" + u64_text(prompt.size()) + " chars < 200)"}};
}

}  // namespace zirm::config
