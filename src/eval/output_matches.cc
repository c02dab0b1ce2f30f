/*
 * Runs the case's [output_match].run command in the workspace and compares its stdout with
 * expected_output through normalize_output. A case without expected_output or without
 * [output_match] passes. An empty command, a timeout, a nonzero or absent exit code, or a mismatch
 * fails. Normalize warnings and the truncation note are appended to the details.
 */
#include "eval/internal/output_matches.h"

#include "common/text.h"
#include "common/utf8.h"
#include "eval/internal/command_runner.h"
#include "eval/internal/normalize.h"

namespace zirm::eval {

namespace {

constexpr std::string_view kName = "output_matches";

// Writes an optional value as "Some(3)" or "None".
std::string optional_text(std::optional<int64_t> v) {
  if (!v) return "None";
  std::string out = "Some(";
  append_i64(*v, out);
  out.push_back(')');
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(items[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace

EvalResult OutputMatchesEvaluator::evaluate(const EvalContext& ctx) const {
  const TestCase& c = ctx.test_case;
  if (!c.expected_output) return EvalResult::pass(kName, "no expected_output configured");
  if (!c.output_match) return EvalResult::pass(kName, "no [output_match] configured");
  const OutputMatch& settings = *c.output_match;
  if (settings.run.empty()) return EvalResult::fail(kName, "[output_match].run is empty");

  const RunOutcome out =
      run_output_command(os_, RunRequest{settings.run, settings.timeout_ms, ctx.workspace, {}});
  const std::string note = truncation_note(out.stdout_truncated, out.stderr_truncated);
  if (out.timed_out) {
    std::string details = "run timed out after ";
    // The timeout is written in the same Some(n) or None form.
    details += settings.timeout_ms ? "Some(" + u64_text(*settings.timeout_ms) + ")" : "None";
    details += " ms: " + list_text(settings.run);
    return EvalResult::fail(kName, details);
  }
  // An absent exit code also compares unequal to 0 and is reported as None.
  if (out.exit_code != 0) {
    std::optional<int64_t> code;
    if (out.exit_code) code = *out.exit_code;
    return EvalResult::fail(kName, "run exited with " + optional_text(code) + " (stderr: " +
                                       std::string(trim_white_space(out.stderr_text)) + ")" + note);
  }
  const Normalized n = normalize_output(out.stdout_text, *c.expected_output, settings);
  std::string suffix;
  if (!n.warnings.empty()) {
    suffix = " (normalize warnings: ";
    for (size_t i = 0; i < n.warnings.size(); ++i) {
      if (i > 0) suffix += "; ";
      suffix += n.warnings[i];
    }
    suffix.push_back(')');
  }
  if (n.matched) return EvalResult::pass(kName, "stdout matched expected_output" + suffix + note);
  // The byte counts are of the raw stdout and expected text, not of the normalized texts that were
  // compared.
  return EvalResult::fail(kName, "stdout != expected_output (" + u64_text(out.stdout_text.size()) +
                                     " vs " + u64_text(c.expected_output->size()) + " bytes)" +
                                     suffix + note);
}

EvaluatorHandle output_matches_evaluator(Os& os) {
  return std::make_shared<const OutputMatchesEvaluator>(os);
}

}  // namespace zirm::eval
