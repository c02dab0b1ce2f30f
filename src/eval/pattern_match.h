// The `pattern_match` evaluator: each of the case's expected_patterns is a regular expression
// (RE2 syntax, default options: case-sensitive, `^` and `$` at the ends of the whole text unless
// the pattern turns on (?m)) searched for anywhere in the reply's diff. It passes when at least one
// is found, with the share found as its score. Every pattern is compiled before any is searched:
// the first that does not compile fails the evaluation alone. Reads nothing else of the context
// and touches no file.
#ifndef ZIRM_EVAL_PATTERN_MATCH_H_
#define ZIRM_EVAL_PATTERN_MATCH_H_

#include "eval/evaluator.h"

namespace zirm::eval {

inline constexpr std::string_view kPatternMatchName = "pattern_match";

// It makes no system call: `os` is not used (EvaluatorFactory).
EvaluatorHandle pattern_match_evaluator(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_PATTERN_MATCH_H_
