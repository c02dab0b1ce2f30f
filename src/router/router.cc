/*
 * Picks a prompt's tier by the override if one is set, else the first kRules keyword found in an
 * ASCII-lower-cased copy, else the prompt's byte length, each outcome with a fixed confidence and
 * one reason.
 */
#include "router/router.h"

#include "common/text.h"

namespace zirm::router {

namespace {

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

Classification Router::classify_detailed(std::string_view prompt) const {
  if (override_) return {*override_, 1.0, {"tier override active"}};
  std::string lower(prompt);
  for (char& c : lower) {
    // Only A to Z fold; every other byte, including each byte of a multi-byte UTF-8 character,
    // stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KeywordRule& rule : kRules) {
    for (std::string_view k : rule.keywords) {
      // A substring test, so a keyword inside a longer word matches too.
      if (lower.find(k) != std::string::npos) return {rule.tier, rule.confidence, {rule.reason}};
    }
  }
  if (prompt.size() >= kStandardPromptBytes)
    return {Tier::Standard, 0.5, {"no keyword match, length >= 200"}};
  return {Tier::Fast, 0.7, {"short prompt (" + u64_text(prompt.size()) + " chars < 200)"}};
}

}  // namespace zirm::router
