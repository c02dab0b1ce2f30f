#include <gtest/gtest.h>

#include <tuple>

#include "common/os.h"

namespace zirm {
namespace {

TEST(OsPaths, LastNameAndWhatComesBeforeIt) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"a/b/c", "a/b", "c"}, {"c", "", "c"},      {"/c", "/", "c"},      {"//c", "/", "c"},
      {"a//b", "a", "b"},    {"./x", ".", "x"},   {"a/./b", "a/.", "b"}, {"a/b/.", "a", "b"},
      {"a/b//", "a", "b"},   {"a/..", "a", ".."}, {"..", "", ".."},      {".x", "", ".x"},
      {"a/x.", "a", "x."},   {"", "", ""},        {"/", "", ""},         {".", "", ""},
      {"./.", "", ""},       {"/./", "", ""},
  };
  for (const auto& [path, before, name] : cases) {
    const LastName last = split_last_name(path);
    EXPECT_EQ(last.before, before) << path;
    EXPECT_EQ(last.name, name) << path;
  }
}

}  // namespace
}  // namespace zirm
