/*
 * Checks path splitting, the relative-path guard, the write-path checks and the parent/file split
 * against tables of inputs and expected results.
 */
#include "tools/internal/paths.h"

#include <gtest/gtest.h>

namespace zirm::tools {
namespace {

// Renders the parts as one string: a Name part as its own text, any other kind as the kKinds entry
// at the kind's numeric value, each followed by '|', so a path with no parts shows as the empty
// string.
std::string shown(std::string_view path) {
  std::string out;
  for (const PathPart& p : path_parts(path)) {
    static constexpr const char* kKinds[] = {"root", "cur", "parent", ""};
    out += p.kind == PartKind::Name ? std::string(p.text) : kKinds[static_cast<int>(p.kind)];
    out += '|';
  }
  return out;
}

TEST(Paths, ComponentsAsThePathParserReadsThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {".", "cur|"},
      {"./", "cur|"},
      {"./a", "cur|a|"},
      {"a/./b", "a|b|"},
      {"a//b/", "a|b|"},
      {"/etc/x", "root|etc|x|"},
      {"/./a", "root|a|"},
      {"a/../b", "a|parent|b|"},
      {"a/.", "a|"},
      {"..", "parent|"},
  };
  for (const auto& [path, parts] : cases) EXPECT_EQ(shown(path), parts) << path;
}

TEST(Paths, TheGuardRefusesRootsAndParents) {
  // The guard looks only for root and parent parts, so ".", the empty path and "a/.git" pass it;
  // `.git` names are refused later, by check_write_path.
  for (std::string_view ok : {"a/./b", "./a", "a//b", "", ".", "a/.git"})
    EXPECT_TRUE(guard_relative_path(ok)) << ok;
  for (std::string_view bad : {"/etc/passwd", "../x", "a/../b", "a/.."})
    EXPECT_FALSE(guard_relative_path(bad)) << bad;
}

TEST(Paths, WritePathsNameAFileOutsideGit) {
  EXPECT_EQ(check_write_path("./a//b/c.txt").value(),
            (std::vector<std::string_view>{"a", "b", "c.txt"}));
  // ".gitignore" is not a `.git` name, so both of its names come back.
  EXPECT_EQ(check_write_path("a/.gitignore").value().size(), 2u);
  EXPECT_EQ(check_write_path(".GiT/x").error().message,
            "refusing to write '.GiT/x': path leads into a `.git` directory");
  EXPECT_EQ(check_write_path("./").error().message, "refusing to write './': path names no file");
  // Both a `..` part and a `.git` name are present; the escape message wins because the guard is
  // checked before the names.
  EXPECT_EQ(check_write_path("../.git").error().message,
            "refusing to write '../.git': path escapes the workspace (absolute or `..` component)");
}

TEST(Paths, ParentAndFileName) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"pkg/mod.py", "pkg", "mod.py"},
      {"mod.py", ".", "mod.py"},
      {"/etc/passwd", "/etc", "passwd"},
      {"/a", "/", "a"},
      {"a//b", "a", "b"},
      {"", ".", ""},
      {"/", "/", ""},
      {"a/..", ".", ""},
      {"./x", ".", "x"},
      {"a/./b", "a/.", "b"},
      {"a/b/.", "a", "b"},
      {"a/b/", "a", "b"},
      {"/..", ".", ""},
      {"//", "/", ""},
      {"/.", "/", ""},
      {".", ".", ""},
      {"./.", ".", ""},
      {"//a", "/", "a"},
  };
  // The cases with an empty file name ("", "/", "a/..", "/..") exercise the branch of parent_of
  // that returns "/" or "." and leaves the file empty.
  for (const auto& [path, parent, file] : cases) {
    std::string_view name;
    EXPECT_EQ(parent_of(path, &name), parent) << path;
    EXPECT_EQ(name, file) << path;
  }
}

}  // namespace
}  // namespace zirm::tools
