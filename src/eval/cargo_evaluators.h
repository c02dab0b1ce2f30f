// The cargo evaluators: rust_compiles runs `cargo check` and tests_pass runs `cargo test` on a
// Rust case's workspace (tests_pass only when a "#[test]" appears in a .rs file under src or
// tests). Both skip cases whose language is not Rust.
//
// cargo is found in an absolute PATH entry and runs in the caller's working directory, named the
// workspace only through --manifest-path, with the allowed environment of command_runner.h plus
// CARGO_TARGET_DIR (the workspace's target directory) and CARGO_NET_OFFLINE=true: agent-written
// build scripts and tests see no secret and reach no registry. A run gets kCargoTimeoutMs; past
// it cargo's whole process group is killed and the evaluation fails with "cargo {check|test} timed
// out after 600000 ms".
#ifndef ZIRM_EVAL_CARGO_EVALUATORS_H_
#define ZIRM_EVAL_CARGO_EVALUATORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "eval/evaluator.h"

namespace zirm::eval {

inline constexpr uint64_t kCargoTimeoutMs = 600000;

class RustCompilesEvaluator final : public Evaluator {
 public:
  explicit RustCompilesEvaluator(Os& os) : os_(os) {}
  std::string_view name() const override { return "rust_compiles"; }
  EvalResult evaluate(const EvalContext& ctx) const override;

 private:
  Os& os_;
};

class TestsPassEvaluator final : public Evaluator {
 public:
  explicit TestsPassEvaluator(Os& os) : os_(os) {}
  std::string_view name() const override { return "tests_pass"; }
  EvalResult evaluate(const EvalContext& ctx) const override;

 private:
  Os& os_;
};

// Whether a .rs file under `workspace`/src or `workspace`/tests holds "#[test]". Below each
// starting directory no symbolic link is followed, so each directory is listed once.
bool has_rust_test(Os& os, const std::string& workspace);

// Shared handles to the two evaluators, whose calls go through `os` (EvaluatorFactory).
EvaluatorHandle rust_compiles_evaluator(Os& os);
EvaluatorHandle tests_pass_evaluator(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_CARGO_EVALUATORS_H_
