/*
 * Tests the registry: exact-name lookup, the default order, and that evaluators made by name route
 * their system calls through the `Os` they were given. For two evaluators, the second test runs a
 * case on the real `Os` and then on a FaultyOs that fails one spawn, expecting failure with the
 * exact message.
 */
#include "eval/registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"

namespace zirm::eval {
namespace {

using testing::Call;
using testing::Environment;
using testing::FaultyOs;

TEST(RegistryTest, NamesAndDefaults) {
  for (const char* name : {"tests_pass", "diff_applies", "diff_nonempty", "rust_compiles",
                           "pattern_match", "python_imports", "output_matches"}) {
    auto found = evaluator_by_name(real_os(), name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ((*found)->name(), name);
  }
  // Lookup is exact: the empty name, a changed case and surrounding spaces all miss.
  for (const char* name : {"", "Pattern_Match", " tests_pass", "tests_pass "}) {
    EXPECT_FALSE(evaluator_by_name(real_os(), name).has_value()) << name;
  }
  std::vector<std::string> names;
  for (const EvaluatorHandle& h : default_evaluators(real_os())) names.emplace_back(h->name());
  EXPECT_EQ(names, (std::vector<std::string>{"diff_nonempty", "diff_applies", "rust_compiles",
                                             "tests_pass", "pattern_match", "python_imports"}));
}

// An evaluator made by name makes its calls through the Os it was given: the same case passes on
// the real one and fails as a rule of a FaultyOs has it.
TEST(RegistryTest, EvaluatorsRunOnTheOsTheyAreGiven) {
  const testing::TempDir dir;
  testing::put(dir / "base/a.txt", "one\ntwo\n");
  std::filesystem::create_directories(dir / "tmp");
  EvalContext ctx;
  ctx.baseline = dir / "base";
  ctx.workspace = dir / "base";
  // A diff replacing "two" with "TWO" in the baseline file, for diff_applies.
  ctx.reply.diff = "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";
  ctx.test_case.expected_output = "hi\n";
  // output_matches runs echo and compares its output with "hi\n".
  ctx.test_case.output_match = OutputMatch{.run = {"/bin/echo", "hi"}};
  struct Case {
    const char* evaluator;
    // A pattern for the spawn the FaultyOs fails; `*` matches any text.
    const char* spawn;  // the spawn the rule fails with ENOENT
    std::string details;
  } cases[] = {
      {"diff_applies", "*/git * init -q -b main",
       "git init: No such file or directory (os error 2)"},
      {"output_matches", "/bin/echo hi",
       "run exited with None (stderr: runtime not found: /bin/echo (No such file or directory "
       "(os error 2)))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evaluator);
    FaultyOs os;
    // TMPDIR points into the test directory so leftover scratch files can be seen.
    os.env = Environment{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", dir / "tmp"}};
    // The same case must pass on the real `Os` before its failure on the faulty one means
    // anything.
    const EvalResult real = (*evaluator_by_name(real_os(), c.evaluator))->evaluate(ctx);
    EXPECT_TRUE(real.passed) << real.details;
    os.fail(Call::Spawn, c.spawn, ENOENT);
    const EvalResult faulty = (*evaluator_by_name(os, c.evaluator))->evaluate(ctx);
    EXPECT_FALSE(faulty.passed);
    EXPECT_EQ(faulty.details, c.details);
    // Neither run may leave scratch files behind in TMPDIR, even when a spawn fails.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

}  // namespace
}  // namespace zirm::eval
