/*
 * Maps evaluator names to factories and builds the default list, both from one table whose order
 * is the default order. Every call builds fresh handles on the given `os`.
 */
#include "eval/registry.h"

#include "eval/cargo_evaluators.h"
#include "eval/diff_evaluators.h"
#include "eval/internal/output_matches.h"
#include "eval/internal/python_imports.h"
#include "eval/pattern_match.h"

namespace zirm::eval {
namespace {

// One registered evaluator: its factory and whether the default list includes it.
struct Entry {
  EvaluatorFactory make;
  bool in_default;
};

// In the default list's order; the names are the evaluators' own.
constexpr Entry kEvaluators[] = {
    {diff_nonempty_evaluator, true},   {diff_applies_evaluator, true},
    {rust_compiles_evaluator, true},   {tests_pass_evaluator, true},
    {pattern_match_evaluator, true},   {python_imports_evaluator, true},
    {output_matches_evaluator, false},
};

}  // namespace

// Builds each evaluator in table order to ask its name, so a lookup may construct every evaluator
// before finding a match or returning nullopt.
std::optional<EvaluatorHandle> evaluator_by_name(Os& os, std::string_view name) {
  for (const Entry& e : kEvaluators) {
    EvaluatorHandle handle = e.make(os);
    if (handle->name() == name) return handle;
  }
  return std::nullopt;
}

// Keeps table order and leaves out entries marked false.
std::vector<EvaluatorHandle> default_evaluators(Os& os) {
  std::vector<EvaluatorHandle> out;
  for (const Entry& e : kEvaluators) {
    if (e.in_default) out.push_back(e.make(os));
  }
  return out;
}

}  // namespace zirm::eval
