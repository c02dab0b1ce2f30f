/*
 * Checks the pattern_match evaluator's result for a table of pattern lists and diffs. On
 * pseudo-random inputs, it checks that the plain-pattern shortcut finds exactly what RE2 finds. It
 * also checks that an oversized set of patterns still answers.
 */
#include "eval/pattern_match.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace zirm::eval {
namespace {

EvalResult run(std::vector<std::string> patterns, std::string diff) {
  EvalContext ctx;
  ctx.test_case.expected_patterns = std::move(patterns);
  ctx.reply.diff = std::move(diff);
  // These texts appear only in content and raw_emission, so the "only in" row shows that only the
  // diff is searched.
  ctx.reply.content = "only in content";
  ctx.reply.raw_emission = "only in raw";
  return pattern_match_evaluator(real_os())->evaluate(ctx);
}

TEST(PatternMatchTest, Outcomes) {
  const std::string diff = "+fn parse() {}\n def x\n";
  // A failed result scores 0.0. A duplicate pattern counts each time, so "foo" twice out of three
  // gives 2/3. "^def " misses because ^ holds only at the start of the whole diff without (?m). ""
  // and "z*" match even an empty diff.
  struct Row {
    std::vector<std::string> patterns;
    std::string diff;
    bool passed;
    double score;
    std::string details;
  } rows[] = {
      {{}, "", true, 1.0, "no expected_patterns configured"},
      {{"fn parse", "impl Display"}, diff, true, 0.5, "1/2 patterns matched"},
      {{"a", "("}, "aaaa", false, 0.0, "invalid pattern '(': missing ): ("},
      {{"x"}, "", false, 0.0, "no expected pattern matched the diff (tried 1)"},
      {{"x", "\xff"}, "x", false, 0.0, "invalid pattern '\xff': invalid UTF-8"},
      {{"", "z*"}, "", true, 1.0, "2/2 patterns matched"},
      {{"^def "}, diff, false, 0.0, "no expected pattern matched the diff (tried 1)"},
      {{"(?m)^\\+fn "}, diff, true, 1.0, "1/1 patterns matched"},
      {{"only in"}, diff, false, 0.0, "no expected pattern matched the diff (tried 1)"},
      {{"foo", "foo", "bar"}, "foo", true, 2.0 / 3.0, "2/3 patterns matched"},
      // Compiled before searched: a bad pattern after a good one fails the whole evaluation.
      {{"fn", "[z-a]"},
       diff,
       false,
       0.0,
       "invalid pattern '[z-a]': invalid character class range: z-a"},
  };
  for (const Row& row : rows) {
    EvalResult r = run(row.patterns, row.diff);
    EXPECT_EQ(r.evaluator, "pattern_match");
    EXPECT_EQ(r.passed, row.passed) << row.details;
    EXPECT_EQ(r.score, row.score) << row.details;
    EXPECT_EQ(r.details, row.details);
    EXPECT_FALSE(r.skipped);
  }
}

// A plain pattern is found exactly where the engine finds it.
TEST(PatternMatchTest, PlainPatternsAgreeWithTheEngine) {
  const std::string pieces[] = {"a", "b", " ", "\n", "-", "\u00e9", "#", ",", "\t"};
  // A fixed seed makes each run draw the same inputs. No piece is special to RE2, so every pattern
  // takes the plain path, with lengths 0 to 3 and diffs of 0 to 22 pieces.
  uint64_t state = 11;
  auto pick = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      out += pieces[(state >> 33) % std::size(pieces)];
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    const std::string pattern = pick(round % 4);
    const std::string diff = pick(round % 23);
    const bool found = run({pattern}, diff).passed;
    EXPECT_EQ(found, RE2::PartialMatch(diff, RE2(pattern))) << pattern << " in " << diff;
  }
}

// Patterns too many to run as one set are each compiled and searched alone, with the same answer.
TEST(PatternMatchTest, PatternsBeyondOneSetStillAnswer) {
  std::vector<std::string> patterns;
  // None of these 3000 large patterns matches "a needle". "needle" is plain, so it is counted
  // without the engine.
  for (int i = 0; i < 3000; ++i) patterns.push_back("x" + std::to_string(i) + "[a-z]{1000}");
  patterns.push_back("needle");
  EXPECT_EQ(run(patterns, "a needle").details, "1/3001 patterns matched");
}

}  // namespace
}  // namespace zirm::eval
