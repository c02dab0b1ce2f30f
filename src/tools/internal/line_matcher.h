// The lines of a text that a regular expression matches anywhere in: `search`'s matcher of one
// file's text.
#ifndef ZIRM_TOOLS_INTERNAL_LINE_MATCHER_H_
#define ZIRM_TOOLS_INTERNAL_LINE_MATCHER_H_

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "tools/tools_error.h"

namespace zirm::tools {

// The bytes a match may begin with, lo to lo + span.
struct ByteRange {
  unsigned char lo;
  unsigned char span;
};

// Finds the lines of a text that a pattern matches anywhere in. The answer is always the
// per-line expression's; three ways of finding candidate lines make it fast:
// - when every match must contain a literal, the text is searched for the literal (memmem), and
//   only the lines holding it are matched;
// - otherwise, when every match begins with a byte of a narrow range, the text is searched for
//   those bytes (a vector of them at a time), and only the lines holding one are matched;
// - otherwise, when the pattern allows it, a second, multi-line expression that never matches a
//   line feed finds candidate lines in the whole text at once, which is much faster than one call
//   per line.
// Each candidate line is confirmed with the per-line expression.
class LineMatcher {
 public:
  // RE2 syntax, case-sensitive, no multi-line mode; "invalid regex: {why}" when it does not
  // compile.
  static TResult<std::unique_ptr<LineMatcher>> compile(std::string_view pattern);

  // Calls `hit(line_number, line)` for each matching line of `text` (split by the line rule) in
  // order until it returns false; the views are into `text` or into a buffer of the matcher,
  // valid during the call.
  void scan(std::string_view text, FunctionRef<bool(uint64_t, std::string_view)> hit);

 private:
  using Hit = FunctionRef<bool(uint64_t, std::string_view)>;
  LineMatcher(std::string_view pattern, const RE2::Options& options);

  bool confirmed(std::string_view line) const;
  size_t next_candidate(std::string_view text, size_t at) const;
  void scan_candidates(std::string_view text, Hit hit);
  void scan_rest(std::string_view text, size_t at, uint64_t number, Hit hit);

  RE2 line_;
  std::string literal_;             // in every match; empty: none known
  std::optional<ByteRange> first_;  // without a literal: the bytes every match begins with
  std::unique_ptr<RE2> text_;       // null: line by line only
  std::string plain_;
};

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_INTERNAL_LINE_MATCHER_H_
