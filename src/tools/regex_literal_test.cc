#include "tools/internal/regex_literal.h"

#include <gtest/gtest.h>

namespace zirm::tools {
namespace {

TEST(RequiredLiteral, TheLongestRunEveryMatchHolds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"needle", "needle"},
      {"[A-Z][a-z]+Error[0-9]{3}", "Error"},
      {"fn [a-z_]+\\(", "fn "},
      {"ab+cd", "ab"},   // "ab" and "cd" are required, "abcd" is not; the first of a tie
      {"abc?de", "ab"},  // "c" is optional
      {"x{2}yz", "yz"},
      {"TODO\\(\\w*\\):", "TODO("},
      {"a.b\\.c", "b.c"},
      {"^import (os|sys)$", "import "},
      {"\u00e9t\u00e9+s", "\u00e9t\u00e9"},  // a repeated multi-byte character counts once, whole
      {"def (?P<name>\\w+)\\(self", "(self"},
      {"\\d+-\\d+", "-"},
      {"[]a]bc", "bc"},
      {"[[:alpha:]]+_id", "_id"},
      {"a\\tb", "a\tb"},
      // No literal: given up rather than guessed.
      {"cat|dog", ""},
      {"(?i)needle", ""},
      {"x(?i:ab)cd", ""},
      {"\\x41BC", ""},
      {"\\pLabc", ""},
      {"\\Qa.b\\E", ""},
      {"[0-9]+", ""},
      {"a\\nb", "a"},  // a line never holds a line feed
      {"a*", ""},
      {"", ""},
  };
  for (const auto& [pattern, literal] : cases)
    EXPECT_EQ(required_literal(pattern), literal) << pattern;
}

}  // namespace
}  // namespace zirm::tools
