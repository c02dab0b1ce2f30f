// The output_matches evaluator: runs the case's `output_match.run` command in the workspace and
// compares its standard output with `expected_output` after the case's normalisation steps.
#ifndef ZIRM_EVAL_INTERNAL_OUTPUT_MATCHES_H_
#define ZIRM_EVAL_INTERNAL_OUTPUT_MATCHES_H_

#include "common/os.h"
#include "eval/evaluator.h"

namespace zirm::eval {

class OutputMatchesEvaluator final : public Evaluator {
 public:
  explicit OutputMatchesEvaluator(Os& os) : os_(os) {}
  std::string_view name() const override { return "output_matches"; }
  EvalResult evaluate(const EvalContext& ctx) const override;

 private:
  Os& os_;
};

// A shared handle to the evaluator, whose calls go through `os` (EvaluatorFactory).
EvaluatorHandle output_matches_evaluator(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_OUTPUT_MATCHES_H_
