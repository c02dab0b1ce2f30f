#include "eval/pattern_match.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"

namespace zirm::eval {
namespace {

class PatternMatch final : public Evaluator {
 public:
  std::string_view name() const override { return kPatternMatchName; }

  EvalResult evaluate(const EvalContext& ctx) const override {
    const std::vector<std::string>& patterns = ctx.test_case.expected_patterns;
    if (patterns.empty()) return EvalResult::pass(kPatternMatchName, "no expected_patterns configured");
    RE2::Options options;
    options.set_log_errors(false);
    std::vector<std::unique_ptr<RE2>> compiled;
    compiled.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      if (!re->ok()) {
        return EvalResult::fail(kPatternMatchName, "invalid pattern '" + pattern + "': " + re->error());
      }
      compiled.push_back(std::move(re));
    }
    const re2::StringPiece diff(ctx.reply.diff.data(), ctx.reply.diff.size());
    uint64_t matched = 0;
    for (const auto& re : compiled) {
      if (RE2::PartialMatch(diff, *re)) ++matched;
    }
    const uint64_t n = patterns.size();
    if (matched == 0) {
      return EvalResult::fail(kPatternMatchName, "no expected pattern matched the diff (tried " + u64_text(n) + ")");
    }
    return EvalResult::scored(kPatternMatchName, true, static_cast<double>(matched) / static_cast<double>(n),
                              u64_text(matched) + "/" + u64_text(n) + " patterns matched");
  }
};

}  // namespace

EvaluatorHandle pattern_match_evaluator() { return std::make_shared<const PatternMatch>(); }

}  // namespace zirm::eval
