/*
 * Checks the four EvalResult factories field by field from one table, then is_rust's match of the
 * language and how workspace_fixture joins a case directory with workspace.
 */
#include "eval/evaluator.h"

#include <gtest/gtest.h>

namespace zirm::eval {
namespace {

TEST(EvalResultTest, ThreeKinds) {
  struct Row {
    EvalResult r;
    bool passed;
    double score;
    bool skipped;
  } rows[] = {
      {EvalResult::pass("e", "d"), true, 1.0, false},
      {EvalResult::fail("e", "d"), false, 0.0, false},
      {EvalResult::skip("e", "d"), true, 1.0, true},
      {EvalResult::scored("e", true, 0.5, "d"), true, 0.5, false},
  };
  // Every row was built with evaluator "e" and details "d", so only the flag, score and skip mark
  // vary between rows.
  for (const Row& row : rows) {
    EXPECT_EQ(row.r.evaluator, "e");
    EXPECT_EQ(row.r.details, "d");
    EXPECT_EQ(row.r.passed, row.passed);
    EXPECT_EQ(row.r.score, row.score);
    EXPECT_EQ(row.r.skipped, row.skipped);
  }
}

TEST(TestCaseTest, IsRustAndWorkspaceFixture) {
  TestCase c;
  // Only "rust" in any case passes: a trailing space, a prefix or a longer word fails.
  for (auto [lang, want] : {std::pair{"rust", true},
                            {"RuSt", true},
                            {"rust ", false},
                            {"", false},
                            {"rusty", false},
                            {"rus", false}}) {
    c.language = lang;
    EXPECT_EQ(is_rust(c), want) << lang;
  }
  // A trailing slash in case_dir gives no doubled separator, and an empty case_dir yields the bare
  // "workspace".
  for (auto [dir, want] : {std::pair{"cases/a", "cases/a/workspace"},
                           {"cases/a/", "cases/a/workspace"},
                           {"", "workspace"}}) {
    c.case_dir = dir;
    EXPECT_EQ(workspace_fixture(c), want);
  }
}

}  // namespace
}  // namespace zirm::eval
