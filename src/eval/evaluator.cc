/*
 * Makes every EvalResult through scored, which copies the name and details into owned strings; the
 * other three factories differ only in the flag and score they pass on.
 */
#include "eval/evaluator.h"

namespace zirm::eval {

EvalResult EvalResult::pass(std::string_view evaluator, std::string_view details) {
  return scored(evaluator, true, 1.0, details);
}

EvalResult EvalResult::fail(std::string_view evaluator, std::string_view details) {
  return scored(evaluator, false, 0.0, details);
}

EvalResult EvalResult::skip(std::string_view evaluator, std::string_view details) {
  EvalResult r = scored(evaluator, true, 1.0, details);
  r.skipped = true;
  return r;
}

EvalResult EvalResult::scored(std::string_view evaluator, bool passed, double score,
                              std::string_view details) {
  // Fields go in declaration order; skipped starts false here and only skip sets it afterwards.
  return EvalResult{std::string(evaluator), passed, score, std::string(details), false};
}

}  // namespace zirm::eval
