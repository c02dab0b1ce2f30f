// The python_imports evaluator: every module a Python file of the workspace imports must be known,
// either from a fixed list of standard-library modules or from the case's python_surface.json.
// Imports are found line by line with two regular expressions (see extract_imports), so a line
// inside a string or a comment counts like code.
#ifndef ZIRM_EVAL_INTERNAL_PYTHON_IMPORTS_H_
#define ZIRM_EVAL_INTERNAL_PYTHON_IMPORTS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "eval/evaluator.h"

namespace zirm::eval {

struct ImportRecord {
  std::string module;               // the dotted name as written
  std::optional<std::string> name;  // the item of a from-import, when one could be read
  uint64_t line = 0;                // from 1
};

// The imports of a Python source text, in order of lines and, within a line, of items. Relative
// imports ("from . import x") are left out. The patterns' \s and \w are Unicode classes: white
// space as the blank rule has it; word characters as letters, marks, decimal digits, letter
// numbers, connector punctuation, the two join controls and the letter-like circled and squared
// Latin symbols.
std::vector<ImportRecord> extract_imports(std::string_view source);

// The 35 modules counted as standard library.
std::set<std::string, std::less<>> python_stdlib_modules();

struct SourceFile {
  std::string relative_path;  // below the walk's root; bytes that are not UTF-8 shown as U+FFFD
  std::string text;
};

// The .py files below `root` (links followed), leaving out the directories .git, .venv, venv,
// target, __pycache__ and node_modules. Each directory is walked once, however many links lead to
// it; files are read only when regular, UTF-8 and of at most 5 MiB; what cannot be read is left
// out. In the order of the walk.
std::vector<SourceFile> collect_python_files(Os& os, const std::string& root);

// Whether `module` or one of its leading dotted parts is in `known` ("os.path" through "os";
// "osx" is not "os").
bool module_known(const std::set<std::string, std::less<>>& known, std::string_view module);

class PythonImportsEvaluator final : public Evaluator {
 public:
  explicit PythonImportsEvaluator(Os& os) : os_(os) {}
  std::string_view name() const override { return "python_imports"; }
  EvalResult evaluate(const EvalContext& ctx) const override;

 private:
  Os& os_;
};

// A shared handle to the evaluator, whose calls go through `os` (EvaluatorFactory).
EvaluatorHandle python_imports_evaluator(Os& os);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_PYTHON_IMPORTS_H_
