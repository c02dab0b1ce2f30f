#include "eval/pattern_match.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::eval {
namespace {

// Whether `pattern` is UTF-8 holding none of the characters the engine's syntax gives a meaning
// to, so that it matches exactly its own bytes.
bool is_plain(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos && is_utf8(pattern);
}

EvalResult invalid(const std::string& pattern, const std::string& error) {
  return EvalResult::fail(kPatternMatchName, "invalid pattern '" + pattern + "': " + error);
}

class PatternMatch final : public Evaluator {
 public:
  std::string_view name() const override { return kPatternMatchName; }

  EvalResult evaluate(const EvalContext& ctx) const override {
    const std::vector<std::string>& patterns = ctx.test_case.expected_patterns;
    if (patterns.empty())
      return EvalResult::pass(kPatternMatchName, "no expected_patterns configured");
    const std::string_view diff(ctx.reply.diff);
    RE2::Options options;
    options.set_log_errors(false);
    // Every pattern is parsed before any is searched for; the first that does not parse fails
    // the evaluation alone. A plain pattern (none of the engine's special characters) matches
    // exactly where its bytes occur; the others run as one set in one pass over the diff.
    RE2::Set set(options, RE2::UNANCHORED);
    std::vector<const std::string*> in_set;
    uint64_t matched = 0;
    for (const std::string& pattern : patterns) {
      if (is_plain(pattern)) {
        if (diff.find(pattern) != std::string_view::npos) ++matched;
        continue;
      }
      std::string error;
      if (set.Add(re2::StringPiece(pattern.data(), pattern.size()), &error) < 0)
        return invalid(pattern, error);
      in_set.push_back(&pattern);
    }
    if (!in_set.empty()) {
      const re2::StringPiece text(diff.data(), diff.size());
      std::vector<int> hits;
      RE2::Set::ErrorInfo info{RE2::Set::kNoError};
      if (set.Compile() && (set.Match(text, &hits, &info) || info.kind == RE2::Set::kNoError)) {
        matched += hits.size();
      } else {
        // The set as a whole was too large for the engine's memory budget: each pattern alone,
        // the first that cannot be compiled reported as invalid.
        std::vector<std::unique_ptr<RE2>> compiled;
        for (const std::string* pattern : in_set) {
          auto re =
              std::make_unique<RE2>(re2::StringPiece(pattern->data(), pattern->size()), options);
          if (!re->ok()) return invalid(*pattern, re->error());
          compiled.push_back(std::move(re));
        }
        for (const auto& re : compiled) {
          if (RE2::PartialMatch(text, *re)) ++matched;
        }
      }
    }
    const uint64_t n = patterns.size();
    if (matched == 0) {
      return EvalResult::fail(kPatternMatchName,
                              "no expected pattern matched the diff (tried " + u64_text(n) + ")");
    }
    return EvalResult::scored(kPatternMatchName, true,
                              static_cast<double>(matched) / static_cast<double>(n),
                              u64_text(matched) + "/" + u64_text(n) + " patterns matched");
  }
};

}  // namespace

EvaluatorHandle pattern_match_evaluator(Os&) { return std::make_shared<const PatternMatch>(); }

}  // namespace zirm::eval
