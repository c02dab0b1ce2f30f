#include "config/config_file.h"

#include <gtest/gtest.h>

#include <tuple>

namespace zirm::config {
namespace {

// A path's parent and file name as the configuration reads them: "." and empty components
// dropped, the parent rebuilt from what is left, nothing for a path whose last part is not a name.
TEST(ConfigPaths, ParentAndFileNameByComponents) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"a/b/c", "a/b", "c"}, {"c", "", "c"},          {"/c", "/", "c"},
      {"//a//b", "/a", "b"}, {"a/./b/c", "a/b", "c"}, {"./x", "", "x"},
      {"a/b/.", "a", "b"},   {"a/b/", "a", "b"},      {"", "", ""},
      {"/", "", ""},         {".", "", ""},           {"a/..", "", ""},
      {"/..", "", ""},       {"a/../b", "a/..", "b"}, {"...", "", "..."},
  };
  for (const auto& [path, parent, name] : cases) {
    EXPECT_EQ(parent_path(path), parent) << path;
    EXPECT_EQ(file_name(path), name) << path;
  }
}

}  // namespace
}  // namespace zirm::config
