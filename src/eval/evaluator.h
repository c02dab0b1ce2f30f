// The frame every evaluator shares: the verdict `EvalResult`, the input `EvalContext` and the
// interface `Evaluator`.
//
// An evaluator never fails: every outcome, a tool that cannot start or a file that cannot be read
// included, is an EvalResult whose `details` say what happened. Evaluators are stateless values
// handed out as shared handles (EvaluatorHandle); a handle may be copied, dropped and used from any
// thread.
#ifndef ZIRM_EVAL_EVALUATOR_H_
#define ZIRM_EVAL_EVALUATOR_H_

#include <memory>
#include <string>
#include <string_view>

#include "acp/task_reply.h"
#include "common/os.h"
#include "eval/test_case.h"

namespace zirm::eval {

// One evaluator's verdict on one case. A skip counts as passed with score 1.0 wherever the
// passed flag or the score is read; only displays that read `skipped` set it apart.
struct EvalResult {
  std::string evaluator;
  bool passed = false;
  double score = 0.0;
  std::string details;
  bool skipped = false;

  // passed, 1.0
  static EvalResult pass(std::string_view evaluator, std::string_view details);
  // not passed, 0.0
  static EvalResult fail(std::string_view evaluator, std::string_view details);
  // passed, 1.0, skipped
  static EvalResult skip(std::string_view evaluator, std::string_view details);
  // Any verdict with a score of the evaluator's own (a fractional pass or fail).
  static EvalResult scored(std::string_view evaluator, bool passed, double score,
                           std::string_view details);
};

// The input of one evaluation. It owns copies of the case and the reply; the paths are kept as
// given, neither made absolute nor checked.
struct EvalContext {
  TestCase test_case;
  std::string workspace;  // where cargo runs and source files are read
  std::string baseline;   // what the turn's diff must apply to
  acp::TaskReply reply;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // The evaluator's fixed name; the text lives as long as the program.
  virtual std::string_view name() const = 0;
  // Never fails and does not change `ctx`.
  virtual EvalResult evaluate(const EvalContext& ctx) const = 0;
};

using EvaluatorHandle = std::shared_ptr<const Evaluator>;

// Makes an evaluator whose every system call goes through `os`, which must outlive the handle (one
// that makes none ignores it).
using EvaluatorFactory = EvaluatorHandle (*)(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_EVALUATOR_H_
