/*
 * Table-driven check of split_reasoning: each case gives an input, the expected trimmed content,
 * and the expected reasoning or none.
 */
#include "inference/internal/reasoning.h"

#include <gtest/gtest.h>

namespace zirm::inference {
namespace {

TEST(Reasoning, SplitsInlineThinking) {
  struct Case {
    std::string_view text, content;
    std::optional<std::string> reasoning;
  };
  // Matching is exact and case-sensitive, so variant markers pass through as text. Without an
  // opener only the first close marker counts, and an opener nested inside reasoning stays as
  // text.
  const Case cases[] = {
      {"<think>plan</think>Hello", "Hello", "plan"},
      {"<think>a</think>x<think>b</think>y", "xy", "ab"},
      {"Hello<think>unfinished", "Hello", "unfinished"},
      {"<think> \n </think>\n  answer  ", "answer", std::nullopt},
      {"plan</think>answer", "answer", "plan"},
      {"</think>answer", "answer", std::nullopt},
      {" a </think> b </think> c ", "b </think> c", "a"},
      {"a</think>b<think>c", "a</think>b", "c"},
      {"<think>x<think>y</think>z", "z", "x<think>y"},
      {"  no markers \n", "  no markers \n", std::nullopt},
      {"<THINK>x</THINK>", "<THINK>x</THINK>", std::nullopt},
      {"<think >x</think >", "<think >x</think >", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SplitReply r = split_reasoning(c.text);
    EXPECT_EQ(r.content, c.content) << c.text;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.text;
  }
}

}  // namespace
}  // namespace zirm::inference
