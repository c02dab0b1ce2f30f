// Tiers as text: the labels configuration files and callers write, and the names longer texts
// show. Pure functions; any thread.
#ifndef ZIRM_CONFIG_TIER_H_
#define ZIRM_CONFIG_TIER_H_

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/backends.h"
#include "config/core_error.h"

namespace zirm::config {

// "FAST", "STANDARD", "COMPLEX", "REVIEW".
std::string_view tier_label(Tier tier);
// "Fast", "Standard", "Complex", "Review": how a tier is shown inside a longer text.
std::string_view tier_variant_name(Tier tier);
// The tier whose label is `text` with its ASCII letters upper-cased (nothing trimmed), or
// InvalidTier, "invalid tier: {the upper-cased text} (expected FAST|STANDARD|COMPLEX|REVIEW)".
CoreResult<Tier> parse_tier_label(std::string_view text);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_TIER_H_
