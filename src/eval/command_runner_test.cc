/*
 * Tests the runner through real children started by real_os(): which variables reach them, which
 * setting value turns the namespaces off, how a missing program, an exit status, a signal, a
 * timeout and invalid UTF-8 are reported, where output is cut, and the exact details the
 * output_matches evaluator writes. ScopedEnv sets and unsets the variables each case needs.
 */
#include "eval/internal/command_runner.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir_test_support.h"
#include "eval/internal/output_matches.h"
#include "eval/internal/scoped_env_test_support.h"

namespace zirm::eval {
namespace {

using zirm::testing::ScopedEnv;
using zirm::testing::TempDir;

// Defaults to no timeout, cwd "/" and no environment changes.
RunOutcome run(std::vector<std::string> args, std::optional<uint64_t> timeout_ms = std::nullopt,
               std::string cwd = "/",
               std::vector<std::pair<std::string, std::optional<std::string>>> changes = {}) {
  return run_output_command(
      real_os(), RunRequest{std::move(args), timeout_ms, std::move(cwd), std::move(changes)});
}

// Splits on '\n' with no empty element after a final line feed: "a\n\nb\n" gives "a", "", "b";
// empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(ChildEnvironment, OnlyAllowedVariablesPassAndNoSecretAmongThem) {
  ScopedEnv env;
  env.set("OPENAI_API_KEY", "sk-1");
  env.set("GITHUB_TOKEN", "t");
  env.set("AWS_REGION", "x");
  env.set("DB_PASSWORD", "p");
  env.set("MY_SETTING", "m");
  env.set("LC_MY_TOKEN", "t");
  env.set("LC_TIME", "C");
  env.set("TZ", "UTC");
  env.set("CARGO_HOME", "/c");
  // Runs env itself, adding EXTRA and deleting TZ; OPENAI_API_KEY, GITHUB_TOKEN and DB_PASSWORD
  // carry secret words, AWS_REGION has the AWS_ prefix, MY_SETTING is not allowed, and LC_MY_TOKEN
  // is an LC_ name holding a secret word.
  const RunOutcome out = run({"env"}, 10000, "/", {{"EXTRA", "e"}, {"TZ", std::nullopt}});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  std::vector<std::string> names;
  for (const std::string& line : lines(out.stdout_text))
    names.push_back(line.substr(0, line.find('=')));
  for (const char* hidden : {"OPENAI_API_KEY", "GITHUB_TOKEN", "AWS_REGION", "DB_PASSWORD",
                             "MY_SETTING", "LC_MY_TOKEN", "TZ"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
  }
  // A count of exactly one also rules out a duplicate; PATH and CARGO_HOME can reach the child
  // only by being in kPassedVariables.
  for (const char* shown : {"PATH", "LC_TIME", "CARGO_HOME", "ZIRM_EVAL_SANDBOX", "EXTRA"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), shown), 1) << shown;
  }
  EXPECT_NE(out.stdout_text.find("ZIRM_EVAL_SANDBOX=1\n"), std::string::npos);
  // Whatever else env prints must pass the same allow rules.
  for (const std::string& name : names) {
    bool allowed = name.starts_with("LC_") || name == "ZIRM_EVAL_SANDBOX" || name == "EXTRA";
    for (std::string_view a : kPassedVariables) allowed = allowed || name == a;
    EXPECT_TRUE(allowed) << name;
  }
}

// Only the documented value turns the namespaces off; whatever else the setting holds (words
// that read as "off" among them) leaves them on.
TEST(EvaluatorConfinement, OnlyOneTurnsTheNamespacesOff) {
  const struct {
    const char* value;
    Confinement expected;
  } cases[] = {{nullptr, Confinement::Namespace}, {"", Confinement::Namespace},
               {"1", Confinement::Subreaper},     {"0", Confinement::Namespace},
               {"false", Confinement::Namespace}, {"no", Confinement::Namespace},
               {"off", Confinement::Namespace},   {"true", Confinement::Namespace},
               {" 1", Confinement::Namespace},    {"1 ", Confinement::Namespace},
               {"01", Confinement::Namespace}};
  for (const auto& c : cases) {
    // Labels the case with its quoted value, or "unset" for nullptr, so an empty string and an
    // unset setting are told apart.
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    const std::string name(kNoNamespacesSetting);
    ScopedEnv env;
    if (c.value)
      env.set(name.c_str(), c.value);
    else
      env.unset(name.c_str());
    EXPECT_EQ(evaluator_confinement(real_os()), c.expected);
  }
}

TEST(RunOutputCommand, ReportsHowTheChildEnded) {
  // A name without '/' that PATH does not hold is reported with ENOENT's text and no exit code.
  const RunOutcome missing = run({"no-such-program-here"});
  EXPECT_EQ(missing.stderr_text,
            "runtime not found: no-such-program-here (No such file or directory (os error 2))");
  EXPECT_EQ(missing.exit_code, std::nullopt);
  EXPECT_FALSE(missing.timed_out);

  // An exec failure is a start failure, not a child exiting with 127.
  TempDir dir;
  zirm::testing::put(dir / "script", "#!/bin/sh\necho ran\n");  // no execute bit
  const RunOutcome denied = run({"./script"}, std::nullopt, dir.path);
  EXPECT_EQ(denied.stderr_text, "runtime not found: ./script (Permission denied (os error 13))");
  EXPECT_EQ(denied.exit_code, std::nullopt);
  // A missing cwd makes the start fail too, still naming the program.
  EXPECT_EQ(run({"true"}, std::nullopt, dir / "missing").stderr_text,
            "runtime not found: true (No such file or directory (os error 2))");

  const RunOutcome status = run({"sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.stderr_text, "oops\n");

  // The shell kills itself with SIGKILL: no exit code, and no timeout either.
  const RunOutcome signalled = run({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(signalled.exit_code, std::nullopt);
  EXPECT_FALSE(signalled.timed_out);

  // A 200 ms limit against a five-second sleep.
  const RunOutcome slow = run({"sleep", "5"}, 200);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, std::nullopt);

  // The largest limits do not wrap into an immediate timeout.
  for (uint64_t limit : {UINT64_MAX, (uint64_t{1} << 63) - 1}) {
    EXPECT_EQ(run({"true"}, limit).exit_code, 0) << limit;
  }

  // Standard input is the null device; the background sleeper dies with the group.
  const RunOutcome background = run({"sh", "-c", "sleep 30 & cat; echo done"}, 20000);
  EXPECT_EQ(background.exit_code, 0);
  EXPECT_EQ(background.stdout_text, "done\n");

  // The byte printf writes for \377 is not valid UTF-8, so the reader puts U+FFFD in its place.
  const RunOutcome invalid = run({"printf", "a\\377b"});
  EXPECT_EQ(invalid.stdout_text, "a\uFFFDb");
}

TEST(RunOutputCommand, KeepsSixteenMebibytesOfAStreamAndSaysItCutTheRest) {
  // 17,000,000 bytes exceed the cap, so stdout holds exactly kMaxStreamBytes and is flagged, while
  // the short stderr arrives whole and the exit still counts as 0.
  const RunOutcome out = run({"sh", "-c", "head -c 17000000 /dev/zero; echo tail >&2"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text.size(), kMaxStreamBytes);
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_FALSE(out.stderr_truncated);
  EXPECT_EQ(out.stderr_text, "tail\n");
}

// Builds a context with only the expected output, its [output_match] table and the workspace set.
EvalContext context(std::optional<std::string> expected, std::optional<OutputMatch> settings,
                    std::string workspace) {
  EvalContext ctx;
  ctx.test_case.expected_output = std::move(expected);
  ctx.test_case.output_match = std::move(settings);
  ctx.workspace = std::move(workspace);
  return ctx;
}

OutputMatch settings(std::vector<std::string> run,
                     std::optional<uint64_t> timeout_ms = std::nullopt,
                     std::vector<std::string> normalize = {}) {
  OutputMatch m;
  m.run = std::move(run);
  m.timeout_ms = timeout_ms;
  m.normalize = std::move(normalize);
  return m;
}

TEST(OutputMatches, DetailsSayWhatHappened) {
  TempDir dir;
  zirm::testing::put(dir / "answer.txt", "42\n");
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::optional<OutputMatch> settings;
    bool passed;
    std::string details;
  };
  // Without expected_output nothing is compared, so even "false" passes; a missing program shows
  // as exit None with the runner's text; "  bad\n" on stderr is trimmed to "bad"; cat's "42\n" is
  // three bytes against the two of "42" until trailing_newline normalizes it; an unknown strategy
  // is skipped with a warning and the case still passes.
  const Case cases[] = {
      {"no expected output", std::nullopt, settings({"false"}), true,
       "no expected_output configured"},
      {"no table", "x", std::nullopt, true, "no [output_match] configured"},
      {"empty run", "x", settings({}), false, "[output_match].run is empty"},
      {"missing program", "x", settings({"no-such-program-here"}), false,
       "run exited with None (stderr: runtime not found: no-such-program-here (No such file or "
       "directory (os error 2)))"},
      {"timeout", "x", settings({"sleep", "5"}, 200), false,
       "run timed out after Some(200) ms: [\"sleep\", \"5\"]"},
      {"status", "x", settings({"sh", "-c", "echo '  bad\n' >&2; exit 3"}), false,
       "run exited with Some(3) (stderr: bad)"},
      {"reads the workspace", "42", settings({"cat", "answer.txt"}), false,
       "stdout != expected_output (3 vs 2 bytes)"},
      {"normalised", "42", settings({"cat", "answer.txt"}, {}, {"trailing_newline"}), true,
       "stdout matched expected_output"},
      {"warned pass", "42\n", settings({"cat", "answer.txt"}, {}, {"Trim"}), true,
       "stdout matched expected_output (normalize warnings: unknown normalize strategy \"Trim\"; "
       "skipped)"},
      {"sees the marker", "1", settings({"sh", "-c", "printf %s \"$ZIRM_EVAL_SANDBOX\""}), true,
       "stdout matched expected_output"},
  };
  // The workspace is dir.path, where the commands run, so cat finds answer.txt.
  const OutputMatchesEvaluator evaluator(real_os());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EvalResult r = evaluator.evaluate(context(c.expected, c.settings, dir.path));
    EXPECT_EQ(r.evaluator, "output_matches");
    EXPECT_EQ(r.passed, c.passed);
    // A pass scores exactly 1.0 and a fail exactly 0.0.
    EXPECT_EQ(r.score, c.passed ? 1.0 : 0.0);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.details, c.details);
  }
}

}  // namespace
}  // namespace zirm::eval
