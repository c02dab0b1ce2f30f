// The seven evaluators by name, and the default list. Every call makes new handles to the
// stateless evaluators; nothing is cached. Their system calls go through `os`, which must outlive
// the handles (the binding gives real_os()).
#ifndef ZIRM_EVAL_REGISTRY_H_
#define ZIRM_EVAL_REGISTRY_H_

#include <optional>
#include <string_view>
#include <vector>

#include "eval/evaluator.h"

namespace zirm::eval {

// The evaluator whose name equals `name` byte for byte (case matters, nothing trimmed).
std::optional<EvaluatorHandle> evaluator_by_name(Os& os, std::string_view name);

// diff_nonempty, diff_applies, rust_compiles, tests_pass, pattern_match, python_imports, in this
// order; output_matches is known by name only.
std::vector<EvaluatorHandle> default_evaluators(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_REGISTRY_H_
