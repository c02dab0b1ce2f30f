// The diff evaluators: diff_nonempty asks whether the turn produced any edit; diff_applies asks
// whether the turn's diff applies to a fresh copy of the baseline, with `git apply --check`.
//
// git runs as the coder's diff capture runs it (git/git_command.h): found once in an absolute
// PATH entry, with an environment of only PATH and HOME plus fixed settings (no global or system
// configuration, C locale), hooks and fsmonitor off, no transport allowed, no attributes file of
// the user's and apply.whitespace held at git's default. The copy leaves out every `.git` the
// baseline holds (copy_tree), so the scratch repository's administrative files are those git init
// makes: no configuration, attributes, hook or object of the baseline's is read, and none can
// name a device or a FIFO for git to wait on. Like every evaluator child, git is confined
// (command_runner.h), and its runs share a deadline of kGitTimeoutMs.
#ifndef ZIRM_EVAL_DIFF_EVALUATORS_H_
#define ZIRM_EVAL_DIFF_EVALUATORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "eval/evaluator.h"

namespace zirm::eval {

inline constexpr uint64_t kGitTimeoutMs = 120000;

class DiffNonemptyEvaluator final : public Evaluator {
 public:
  std::string_view name() const override { return "diff_nonempty"; }
  EvalResult evaluate(const EvalContext& ctx) const override;
};

class DiffAppliesEvaluator final : public Evaluator {
 public:
  explicit DiffAppliesEvaluator(Os& os) : os_(os) {}
  std::string_view name() const override { return "diff_applies"; }
  EvalResult evaluate(const EvalContext& ctx) const override;

 private:
  Os& os_;
};

// The text diff_applies gives to git and where it came from ("raw emission" or "captured diff").
struct ChosenDiff {
  std::string text;
  std::string_view label;
};
ChosenDiff choose_diff(const acp::TaskReply& reply);

// Shared handles to the two evaluators, whose calls go through `os` (EvaluatorFactory).
EvaluatorHandle diff_nonempty_evaluator(Os& os);
EvaluatorHandle diff_applies_evaluator(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_DIFF_EVALUATORS_H_
