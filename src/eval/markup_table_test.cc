/*
 * Checks render_table and display_width against exact expected text: the frame and the separator
 * for each alignment, how cells are escaped, measured and cut with an ellipsis, and the
 * three-column floor. The Scorecard tests run a scorecard's rows through the same table and check
 * how score_text writes doubles.
 */
#include "eval/internal/markup_table.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "eval/scorecard.h"

namespace zirm::eval {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Renders a table with header "h" and the one cell, and returns that row's cell with its padding.
// For "ab" the table is "| h   |\n| --- |\n| ab  |\n". Searching for a newline from just before
// the final one finds the end of the separator line. The substring then drops "\n| " in front and
// " |\n" behind, which leaves "ab " padded to the three-column floor.
std::string one_column(std::optional<size_t> max_width, std::string cell,
                       Align align = Align::Left) {
  const TableColumn columns[] = {{"h", align, max_width}};
  const Rows rows = {{std::move(cell)}};
  std::string table = render_table(columns, rows);
  // The row's line, without the frame.
  const size_t last = table.rfind("\n", table.size() - 2);
  return table.substr(last + 3, table.size() - last - 3 - 3);
}

TEST(MarkupTableTest, Shapes) {
  const TableColumn two[] = {{"case", Align::Left, std::nullopt},
                             {"score", Align::Right, std::nullopt}};
  EXPECT_EQ(render_table(two, Rows{{"a", "1.00"}}),
            "| case | score |\n| ---- | ----: |\n| a    |  1.00 |\n");
  EXPECT_EQ(render_table({}, Rows{{"a"}}), "");
  const TableColumn narrow[] = {{"x", Align::Left, std::nullopt}};
  EXPECT_EQ(render_table(narrow, Rows{}), "| x   |\n| --- |\n");
  const TableColumn centred[] = {{"x", Align::Center, std::nullopt}};
  EXPECT_EQ(render_table(centred, Rows{}), "|  x  |\n| :-: |\n");
  // Missing cells are empty, surplus ones dropped.
  EXPECT_EQ(render_table(two, Rows{{}, {"a", "b", "c"}}),
            "| case | score |\n| ---- | ----: |\n|      |       |\n| a    |     b |\n");
}

// A cut keeps max_width - 1 columns of text and adds a one-column ellipsis. So 30 x's in 28
// columns keep 27, and three two-column CJK characters (width 6) in 5 columns keep two. After
// "abc" takes 3 of the 4 columns, the next two-column character no longer fits. A max_width of 0
// empties the cell, which is then padded to three spaces.
TEST(MarkupTableTest, CellsArePreparedThenCut) {
  struct Row {
    std::optional<size_t> max_width;
    std::string cell;
    std::string shown;  // padded to the column
  } rows[] = {
      {std::nullopt, "a|b", "a\\|b"},
      {std::nullopt, "a\r\nb\nc", "a  b c"},
      {28, std::string(30, 'x'), std::string(27, 'x') + "\u2026"},
      {28, std::string(28, 'x'), std::string(28, 'x')},
      {5, "\u4e00\u4e01\u4e02", "\u4e00\u4e01\u2026"},
      {5, "abc\u4e00d", "abc\u2026"},
      {0, "abc", "   "},
      // The cut falls between the backslash and the bar of an escaped bar.
      {3, "a|b", "a\\\u2026"},
      // Combining marks and format characters take no column.
      {std::nullopt, "e\u0301", "e\u0301  "},
      {std::nullopt, "\u00ad", "\u00ad   "},
      // Controls, DEL, bytes that are not UTF-8, bidirectional controls and line separators are
      // shown as escapes, measured and cut as such: no sequence reaches the terminal, whole or cut.
      {std::nullopt, "\x1b[31mFAIL\x07\tx\x7f", "\\x1b[31mFAIL\\x07\\x09x\\x7f"},
      {std::nullopt, "\u009b2J\xff", "\\x9b2J\\xff"},
      {std::nullopt, "ok\u202e\u2066\u061c", "ok\\u202e\\u2066\\u061c"},
      // A line or paragraph separator would end the row for a reader that splits lines on it.
      {std::nullopt, "a\u2028b\u2029c\u0085d", "a\\u2028b\\u2029c\\x85d"},
      {6, "\x1b]8;;x\x1b\\", "\\x1b]\u2026"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(one_column(row.max_width, row.cell), row.shown) << row.cell;
  }
}

// A control counts one column here, and an invalid byte counts as U+FFFD of width one. U+00AD,
// U+200B, U+2060 and U+FEFF are format characters and count zero. U+00A0 lies below the range
// handed to the width tables, so it counts one.
TEST(MarkupTableTest, Widths) {
  struct Row {
    std::string text;
    size_t width;
  } rows[] = {{"", 0},        {"abc", 3},      {"\u2026", 1},      {"\u4e00", 2}, {"\uff21", 2},
              {"e\u0301", 1}, {"\x01\x7f", 2}, {"\u00a0", 1},      {"\u200b", 0}, {"\U0001F600", 2},
              {"\xff", 1},    {"a\u00adb", 2}, {"\u2060\ufeff", 0}};
  for (const Row& row : rows) EXPECT_EQ(display_width(row.text), row.width) << row.text;
}

// A width-two character in a five-column field leaves 3 spaces of padding: 3 / 2 = 1 goes on the
// left and 2 on the right.
TEST(MarkupTableTest, CentreGivesTheOddSpaceToTheRight) {
  const TableColumn columns[] = {{"12345", Align::Center, std::nullopt}};
  EXPECT_EQ(render_table(columns, Rows{{"\u4e00"}}), "| 12345 |\n| :---: |\n|  \u4e00   |\n");
}

// A skipped result shows 1.00 and adds 1.0 to the mean: (1.0 + 0.5 + 1.0) / 3 = 2.5 / 3. An empty
// scorecard is not all passed.
TEST(ScorecardTest, RendersTheExample) {
  Scorecard card;
  EXPECT_EQ(card.render_table(), "(no cases)\n");
  EXPECT_FALSE(card.all_passed());
  card.cases.push_back({"demo",
                        {EvalResult::pass("tests_pass", "fine"),
                         EvalResult::scored("pattern_match", false, 0.5, "partial"),
                         EvalResult::skip("rust_compiles", "skipped")}});
  EXPECT_EQ(card.render_table(),
            "| case | evaluator     | pass | score | details |\n"
            "| ---- | ------------- | ---- | ----: | ------- |\n"
            "| demo | tests_pass    | ok   |  1.00 | fine    |\n"
            "| demo | pattern_match | FAIL |  0.50 | partial |\n"
            "| demo | rust_compiles | skip |  1.00 | skipped |\n");
  EXPECT_FALSE(card.all_passed());
  EXPECT_DOUBLE_EQ(card.cases[0].mean_score(), 2.5 / 3);
}

// 0.125 and 0.375 are exact in binary, so their ties go to the even digit. Negative zero keeps its
// sign, and 1e20 is written in full with no exponent.
TEST(ScorecardTest, ScoreText) {
  struct Row {
    double score;
    const char* text;
  } rows[] = {{0.125, "0.12"},   {0.375, "0.38"},     {1.0, "1.00"},
              {2.0 / 3, "0.67"}, {-0.0, "-0.00"},     {NAN, "NaN"},
              {INFINITY, "inf"}, {-INFINITY, "-inf"}, {1e20, "100000000000000000000.00"}};
  for (const Row& row : rows) EXPECT_EQ(score_text(row.score), row.text);
}

}  // namespace
}  // namespace zirm::eval
