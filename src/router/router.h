// The tier router: which class of model a prompt should go to, with a confidence and the reason.
// Plain values and pure functions; any thread.
#ifndef ZIRM_ROUTER_ROUTER_H_
#define ZIRM_ROUTER_ROUTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/backends.h"

namespace zirm::router {

using config::Tier;

struct Classification {
  Tier tier = Tier::Fast;
  double confidence = 0;
  std::vector<std::string> reasons;  // exactly one
};

// Prompts at least this many bytes long without a keyword go to STANDARD.
inline constexpr size_t kStandardPromptBytes = 200;

class Router {
 public:
  Router() = default;
  explicit Router(Tier override) : override_(override) {}
  std::optional<Tier> override_tier() const { return override_; }

  // With an override: that tier, 1.0, "tier override active". Otherwise, on the prompt with its
  // ASCII letters lower-cased: "review", "grade" or "critique" anywhere gives REVIEW (0.85);
  // else "refactor", "redesign" or "architect" COMPLEX (0.8); else 200 bytes or more STANDARD
  // (0.5); else FAST (0.7) with "short prompt ({bytes} chars < 200)".
  Classification classify_detailed(std::string_view prompt) const;
  Tier classify(std::string_view prompt) const { return classify_detailed(prompt).tier; }

 private:
  std::optional<Tier> override_;
};

}  // namespace zirm::router

#endif  // ZIRM_ROUTER_ROUTER_H_
