#include "config/config_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include "common/temp_dir_test_support.h"
#include "config/loader.h"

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

// Every failure of reading a configuration file is a kind of the configuration's one error value,
// with the system error behind it; the core API reports each as Io, the errno kept.
TEST(ConfigFiles, ReadFailuresAreKindsOfTheCoreError) {
  testing::TempDir dir;
  testing::put(dir / "big.toml", "a = 12345\n");
  testing::put(dir / "latin1.toml", "a = '\xe9'\n");
  testing::put(dir / "sub/x.toml", "");
  const struct {
    std::string path;
    CoreError::Kind kind;
    int code;
    std::string text;
  } cases[] = {
      {dir / "missing.toml", CoreError::Kind::System, ENOENT, os_error_text(ENOENT)},
      {dir / "sub", CoreError::Kind::NotRegular, 0, "not a regular file"},
      {dir / "big.toml", CoreError::Kind::TooLarge, 0, "file is larger than 8 bytes"},
      {dir / "latin1.toml", CoreError::Kind::NotUtf8, 0, "stream did not contain valid UTF-8"},
  };
  Os os;
  for (const auto& c : cases) {
    auto read = read_text_file(os, c.path, 8);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(read.error().display(), c.text) << c.path;
  }
  Notices notices;
  auto loaded = read_config_text(os, dir / "missing.toml", notices);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(loaded.error().code, ENOENT);
  EXPECT_EQ(loaded.error().display(), "io error: " + os_error_text(ENOENT));
}

}  // namespace
}  // namespace zirm::config
