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

// The one join the configuration loader and the evaluation cases both use: an empty directory
// adds no slash, one ending in a slash adds none, and nothing else is cleaned up.
TEST(OsPaths, JoinPutsOneSlashBetweenDirectoryAndName) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"a", "b", "a/b"},    {"a/", "b", "a/b"},        {"", "b", "b"},  {"/", "b", "/b"},
      {"a//", "b", "a//b"}, {"a", "/b", "a//b"},       {"a", "", "a/"}, {"", "", ""},
      {".", "x", "./x"},    {"a/b", "c/d", "a/b/c/d"},
  };
  for (const auto& [dir, name, joined] : cases)
    EXPECT_EQ(join_path(dir, name), joined) << dir << " + " << name;
}

}  // namespace
}  // namespace zirm
