#include "eval/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirm::eval {
namespace {

TEST(RegistryTest, NamesAndDefaults) {
  for (const char* name : {"tests_pass", "diff_applies", "diff_nonempty", "rust_compiles",
                           "pattern_match", "python_imports", "output_matches"}) {
    auto found = evaluator_by_name(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ((*found)->name(), name);
  }
  for (const char* name : {"", "Pattern_Match", " tests_pass", "tests_pass "}) {
    EXPECT_FALSE(evaluator_by_name(name).has_value()) << name;
  }
  std::vector<std::string> names;
  for (const EvaluatorHandle& h : default_evaluators()) names.emplace_back(h->name());
  EXPECT_EQ(names, (std::vector<std::string>{"diff_nonempty", "diff_applies", "rust_compiles",
                                             "tests_pass", "pattern_match", "python_imports"}));
}

}  // namespace
}  // namespace zirm::eval
