/*
 * Table tests for normalize_output, each case naming the rule it pins down and expecting no
 * warnings. They are followed by the warnings for steps that cannot be built and by the exact
 * grammar parse_number accepts.
 */
#include "eval/internal/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zirm::eval {
namespace {

// Builds settings from step names, an epsilon and an extract pattern, in that order; empty braces
// leave the epsilon unset.
OutputMatch steps(std::vector<std::string> names, std::optional<double> epsilon = std::nullopt,
                  std::optional<std::string> pattern = std::nullopt) {
  OutputMatch m;
  m.normalize = std::move(names);
  m.epsilon = epsilon;
  m.extract_pattern = std::move(pattern);
  return m;
}

TEST(NormalizeOutput, StepsApplyInOrderToBothTexts) {
  struct Case {
    const char* name;
    std::string actual, expected;
    OutputMatch settings;
    bool matched;
  };
  // In "a text without a match stays whole", the expected "42" has no "answer: ", so it stays "42"
  // while the actual becomes "42". In "extract before trim", the leading space keeps "^(\d)" from
  // matching, so " 7 x" only trims to "7 x". "two infinities" and "nan" fail because their
  // difference is NaN. "hex is no number" fails because "0x10" does not parse, so the bytes are
  // compared and differ.
  const Case cases[] = {
      {"raw", "42\n", "42", steps({}), false},
      {"trailing newline", "42\n", "42", steps({"trailing_newline"}), true},
      {"all line ends go", "42\n\r\n", "42", steps({"trailing_newline"}), true},
      {"a space before the newline stays", "42 \n", "42", steps({"trailing_newline"}), false},
      {"collapse keeps runs at the ends", "  a\t\nb  ", " a b ", steps({"collapse_whitespace"}),
       true},
      {"collapse counts U+3000 and U+0085", "a\u3000\u0085b", "a b", steps({"collapse_whitespace"}),
       true},
      {"U+200B is no white space", "a\u200bb", "a b", steps({"collapse_whitespace"}), false},
      {"trim then collapse", " \u00a0x \t y\n", "x y", steps({"trim", "collapse_whitespace"}),
       true},
      {"extract digits", "answer: 42\n", "answer: 42",
       steps({"regex_extract"}, {}, "answer: (\\d+)"), true},
      {"a text without a match stays whole", "answer: 42\n", "42",
       steps({"regex_extract"}, {}, "answer: (\\d+)"), true},
      {"no group leaves both", "x1", "x1", steps({"regex_extract"}, {}, "\\d"), true},
      {"an idle group leaves the text", "b", "a", steps({"regex_extract"}, {}, "(a)|b"), false},
      {"an empty group 1 is the empty text", "k=", "", steps({"regex_extract"}, {}, "k=(\\d*)"),
       true},
      {"extract before trim", " 7 x", "7", steps({"regex_extract", "trim"}, {}, "^(\\d)"), false},
      {"trim before extract", " 7 x", "7", steps({"trim", "regex_extract"}, {}, "^(\\d)"), true},
      {"epsilon", "3.14159", "3.14", steps({"numeric_tolerance"}, 0.01), true},
      {"past epsilon", "3.2", "3.14", steps({"numeric_tolerance"}, 0.01), false},
      {"default epsilon", "0.30000000000000004", "0.3", steps({"numeric_tolerance"}), true},
      {"padded numbers", " 1e3\n", "1000", steps({"numeric_tolerance"}), true},
      {"negative epsilon", "1", "1", steps({"numeric_tolerance"}, -1.0), false},
      {"two infinities", "inf", "inf", steps({"numeric_tolerance"}), false},
      {"nan", "nan", "nan", steps({"numeric_tolerance"}), false},
      {"no number falls back to bytes", "abc", "abc", steps({"numeric_tolerance"}), true},
      {"hex is no number", "0x10", "16", steps({"numeric_tolerance"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Normalized n = normalize_output(c.actual, c.expected, c.settings);
    EXPECT_EQ(n.matched, c.matched);
    EXPECT_TRUE(n.warnings.empty());
  }
}

TEST(NormalizeOutput, StepsThatCannotBeBuiltAreWarnedAboutAndLeftOut) {
  // Step names are case-sensitive, so "Trim" is unknown. The warnings follow list order, and
  // trailing_newline still runs after the two skipped steps.
  Normalized n = normalize_output("1\n", "1", steps({"Trim", "regex_extract", "trailing_newline"}));
  EXPECT_TRUE(n.matched);
  EXPECT_EQ(n.warnings,
            (std::vector<std::string>{"unknown normalize strategy \"Trim\"; skipped",
                                      "regex_extract: no extract_pattern configured; skipped"}));
  // "(" does not compile, so "a" and "b" are compared raw. The name holding a newline is quoted
  // with the newline escaped.
  n = normalize_output("a", "b", steps({"regex_extract", "new\nline"}, {}, "("));
  EXPECT_FALSE(n.matched);
  ASSERT_EQ(n.warnings.size(), 2u);
  // Only the start is checked, since the text after the colon is RE2's own error message.
  EXPECT_EQ(n.warnings[0].rfind("regex_extract: invalid pattern \"(\": ", 0), 0u) << n.warnings[0];
  EXPECT_EQ(n.warnings[1], "unknown normalize strategy \"new\\nline\"; skipped");
}

TEST(ParseNumber, AcceptsExactlyTheDecimalGrammarAndTheWords) {
  // 1e400 and 1e-400 pass the grammar and take strtod's overflow and underflow results, HUGE_VAL
  // and 0.
  const std::pair<const char*, double> good[] = {
      {"0", 0.0},
      {"-1", -1.0},
      {"+2.5", 2.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"Inf", HUGE_VAL},
      {"-INFINITY", -HUGE_VAL},
      {"0.1", 0.1},
      {"007", 7.0},
  };
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    const std::optional<double> got = parse_number(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, value);
  }
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
  EXPECT_TRUE(std::isnan(*parse_number("-nan")));
  // Surrounding spaces, hex, digit separators, a comma as decimal point and non-ASCII digits are
  // all rejected; trimming is left to the caller.
  for (const char* text : {"", ".", "+", "e5", "1e", "1e+", "0x10", "nan(1)", "1_000", "1 0", " 1",
                           "1 ", "infinit", "infinityy", "1.2.3", "--1", "١", "1,5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_number(text).has_value());
  }
}

}  // namespace
}  // namespace zirm::eval
