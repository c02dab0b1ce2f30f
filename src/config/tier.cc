/*
 * Converts tiers to and from text by indexing name tables with the enum value, so each table's
 * order must match Tier's order.
 */
#include "config/tier.h"

#include "common/text.h"

namespace zirm::config {

namespace {

constexpr std::string_view kVariantNames[] = {"Fast", "Standard", "Complex", "Review"};

}  // namespace

std::string_view tier_label(Tier tier) { return kTierNames[static_cast<size_t>(tier)]; }
std::string_view tier_variant_name(Tier tier) { return kVariantNames[static_cast<size_t>(tier)]; }

CoreResult<Tier> parse_tier_label(std::string_view text) {
  // Only ASCII letters change, and nothing is trimmed, so "fast " fails.
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (size_t i = 0; i < std::size(kTierNames); ++i) {
    if (upper == kTierNames[i]) return static_cast<Tier>(i);
  }
  return err(CoreError::of(
      CoreError::Kind::InvalidTier,
      "invalid tier: " + for_message(upper) + " (expected FAST|STANDARD|COMPLEX|REVIEW)"));
}

}  // namespace zirm::config
