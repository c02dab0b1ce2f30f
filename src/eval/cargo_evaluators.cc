/*
 * Turns a Rust case's workspace into a pass, fail or skip result by running cargo. Each evaluate
 * first calls precheck, which skips non-Rust cases and fails when Cargo.toml cannot be stat'ed.
 * tests_pass then skips unless has_rust_test finds "#[test]". run_cargo builds the child command,
 * finds cargo and maps timeout, launch failure, non-zero exit and success to results, quoting
 * trimmed stderr when cargo fails.
 */
#include "eval/cargo_evaluators.h"

#include <sys/stat.h>
#include <memory>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "eval/internal/command_runner.h"
#include "eval/internal/source_files.h"
#include "tools/tools_error.h"

namespace zirm::eval {

namespace {

// evaluator labels every result; subcommand is both cargo's first argument and the suffix of
// "cargo " in messages.
struct CargoRun {
  std::string_view evaluator;
  std::string_view subcommand;  // "check" or "test"
};

// Does not check Cargo.toml itself: precheck has already stat'ed it.
EvalResult run_cargo(Os& os, const EvalContext& ctx, const CargoRun& what) {
  const std::string manifest = join_path(ctx.workspace, "Cargo.toml");
  auto fail = [&](const std::string& details) { return EvalResult::fail(what.evaluator, details); };
  process::Command cargo;
  cargo.env = child_environment(os);
  set_variable(cargo.env, "CARGO_TARGET_DIR", join_path(ctx.workspace, "target"));
  set_variable(cargo.env, "CARGO_NET_OFFLINE", "true");
  // PATH is read from the child's environment, so cargo is looked up where the child would look; a
  // missing PATH is passed as empty.
  std::optional<std::string> program =
      process::find_program(os, variable(cargo.env, "PATH").value_or(""), "cargo");
  // A program not found is reported with the text for ENOENT.
  if (!program) return fail("invoke cargo: " + os_error_text(ENOENT));
  cargo.program = std::move(*program);
  cargo.args = {std::string(what.subcommand), "--quiet", "--manifest-path", manifest};
  cargo.cwd.push_back('.');  // the caller's working directory
  auto run = run_child(os, std::move(cargo), kCargoTimeoutMs);
  std::string name = "cargo ";
  name.append(what.subcommand);
  if (!run.ok()) {
    // A timeout gets its own message naming the subcommand and the limit; any other run failure is
    // described by run_failure_text.
    if (run.error().kind == process::RunFailure::TimedOut) {
      return fail(name + " timed out after " + u64_text(kCargoTimeoutMs) + " ms");
    }
    return fail("invoke cargo: " + run_failure_text(run.error(), kCargoTimeoutMs));
  }
  const process::Exit& exit = run.value();
  if (exit.succeeded()) return EvalResult::pass(what.evaluator, name + " succeeded");
  std::string err;
  // stderr may not be valid UTF-8, so it is converted lossily before trimming.
  append_utf8_lossy(exit.err, err);
  return fail(name + " failed: " + std::string(trim_white_space(err)) +
              truncation_note(false, exit.err_truncated));
}

// The skips and the manifest check both evaluators share; nullopt to go on.
std::optional<EvalResult> precheck(Os& os, const EvalContext& ctx, std::string_view evaluator) {
  if (!is_rust(ctx.test_case)) return EvalResult::skip(evaluator, "non-Rust case — skipped");
  const std::string manifest = join_path(ctx.workspace, "Cargo.toml");
  struct stat st;
  // Any stat failure, not only a missing file, fails the case rather than skipping it.
  if (os.stat(manifest.c_str(), &st) < 0)
    return EvalResult::fail(evaluator, "no Cargo.toml at " + tools::lossy_text(manifest));
  return std::nullopt;
}

}  // namespace

// Walks depth-first with an explicit stack, src before tests, and returns at the first match;
// unreadable entries and directories are passed over silently.
bool has_rust_test(Os& os, const std::string& workspace) {
  for (std::string_view top : {"src", "tests"}) {
    const std::string start = join_path(workspace, top);
    struct stat st;
    if (os.stat(start.c_str(), &st) < 0) continue;
    std::vector<std::string> pending{start};
    bool first = true;
    while (!pending.empty()) {
      const std::string path = std::move(pending.back());
      pending.pop_back();
      // The starting entry is taken through a link; nothing below it is.
      const int rc = first ? os.stat(path.c_str(), &st) : os.lstat(path.c_str(), &st);
      first = false;
      if (rc < 0) continue;
      if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (os.list_dir(path.c_str(), &names) < 0) continue;
        // Pushed in reverse, so that entries are taken in the order listed.
        for (auto it = names.rbegin(); it != names.rend(); ++it)
          pending.push_back(join_path(path, *it));
        continue;
      }
      const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
      if (!has_extension(name, "rs")) continue;
      std::optional<std::string> text = read_source_text(os, path);
      // An unreadable file counts as having no test; the plain substring search also matches
      // "#[test]" inside comments or strings.
      if (text && text->find("#[test]") != std::string::npos) return true;
    }
  }
  return false;
}

EvalResult RustCompilesEvaluator::evaluate(const EvalContext& ctx) const {
  if (auto early = precheck(os_, ctx, name())) return std::move(*early);
  return run_cargo(os_, ctx, {name(), "check"});
}

EvalResult TestsPassEvaluator::evaluate(const EvalContext& ctx) const {
  if (auto early = precheck(os_, ctx, name())) return std::move(*early);
  // Runs after precheck, so a non-Rust case or missing manifest never starts the walk.
  if (!has_rust_test(os_, ctx.workspace))
    return EvalResult::skip(name(), "no #[test] found — skipped");
  return run_cargo(os_, ctx, {name(), "test"});
}

// The evaluator keeps a reference to os, so os must outlive every handle.
EvaluatorHandle rust_compiles_evaluator(Os& os) {
  return std::make_shared<const RustCompilesEvaluator>(os);
}
EvaluatorHandle tests_pass_evaluator(Os& os) {
  return std::make_shared<const TestsPassEvaluator>(os);
}

}  // namespace zirm::eval
