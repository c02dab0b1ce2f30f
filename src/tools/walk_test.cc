#include "tools/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/search.h"
#include "tools/tools_test_support.h"
#include "tools/workspace.h"

namespace zirm::tools {
namespace {

using testing::Call;
using testing::FaultyOs;
using testing::put;
using testing::TempDir;

std::vector<std::string> visited(Os& os, const std::string& root, const WalkOptions& options) {
  std::vector<std::string> out;
  TStatus done = walk_files(os, root, options, [&](std::string_view rel, std::string_view bytes) {
    out.push_back(std::string(rel) + "=" + std::string(bytes));
    return true;
  });
  if (!done.ok()) out.push_back(done.error().message);
  return out;
}

// The coder's scan reads through the confined open: links that lead out of the root are skipped,
// links that stay inside are followed.
TEST(WalkFiles, AConfinedWalkStaysBelowItsRoot) {
  TempDir dir;
  put(dir / "outside/secret", "s");
  put(dir / "ws/a/f", "1");
  put(dir / "ws/b", "2");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "ws/out").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/secret", (dir / "ws/a/up").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "ws/in").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir / "ws/a/self").c_str()), 0);
  WalkOptions confined;
  confined.confined = true;
  EXPECT_EQ(visited(real_os(), dir / "ws", confined), (std::vector<std::string>{"a/f=1", "b=2"}));
  WalkOptions open;
  EXPECT_EQ(visited(real_os(), dir / "ws", open),
            (std::vector<std::string>{"a/f=1", "a/up=s", "b=2", "out/secret=s"}));
}

// Every level holds a directory n and two links to it, a -> n and b -> n: 3^depth paths lead to
// the deepest directory. Each directory is walked once, under the first name the walk meets it
// by (here always a), so the walk lists depth + 1 directories in either mode.
TEST(WalkFiles, EachDirectoryIsWalkedOnceUnderTheFirstNameMet) {
  constexpr int kDepth = 8;
  TempDir dir;
  std::string level = dir.path;
  std::vector<std::string> want;
  for (int i = 0; i <= kDepth; ++i) {
    put(level + "/f", std::to_string(i));
    if (i < kDepth) {
      ASSERT_EQ(::mkdir((level + "/n").c_str(), 0755), 0);
      ASSERT_EQ(::symlink("n", (level + "/a").c_str()), 0);
      ASSERT_EQ(::symlink("n", (level + "/b").c_str()), 0);
    }
    level += "/n";
  }
  for (int i = kDepth; i >= 0; --i) {
    std::string path;
    for (int k = 0; k < i; ++k) path += "a/";
    want.push_back(path + "f=" + std::to_string(i));
  }
  for (bool confined : {false, true}) {
    FaultyOs os;
    WalkOptions options;
    options.confined = confined;
    EXPECT_EQ(visited(os, dir.path, options), want) << "confined " << confined;
    EXPECT_EQ(os.calls(Call::Getdents), 2 * (kDepth + 1))
        << "confined " << confined;  // two calls a listing
  }
}

// The kernel answers a confined lookup that passes through ".." with EAGAIN when a rename
// happens anywhere on the system meanwhile: the open is tried again, a bounded number of times.
TEST(ConfinedOpen, EagainIsTriedAgainABoundedNumberOfTimes) {
  TempDir dir;
  put(dir / "a/f", "1");
  ASSERT_EQ(::symlink("../a", (dir / "a/up").c_str()), 0);
  const Fd root(real_os(), ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FaultyOs flaky;
  for (int nth = 1; nth <= 3; ++nth) flaky.fail(Call::Openat2, nth, EAGAIN);
  const Fd file(flaky, confined_open(flaky, root.get(), "a/up/f", O_RDONLY, 0));
  EXPECT_TRUE(file.valid()) << -file.get();
  EXPECT_EQ(flaky.calls(Call::Openat2), 4);

  FaultyOs stuck;
  stuck.fail(Call::Openat2, 1, EAGAIN, true);
  EXPECT_EQ(confined_open(stuck, root.get(), "a/up/f", O_RDONLY, 0), -EAGAIN);
  EXPECT_EQ(stuck.calls(Call::Openat2), kConfinedOpenAttempts);

  // A walk under the same weather sees every file.
  FaultyOs walking;
  for (int nth = 1; nth <= 3; ++nth) walking.fail(Call::Openat2, nth, EAGAIN);
  WalkOptions confined;
  confined.confined = true;
  EXPECT_EQ(visited(walking, dir.path, confined), (std::vector<std::string>{"a/f=1"}));
}

TEST(WalkFiles, ADirectoryThatCannotBeListedEndsTheWalk) {
  TempDir dir;
  put(dir / "a/f", "foo");
  put(dir / "b", "foo");
  FaultyOs os;
  os.fail(Call::Getdents, 3, EACCES);  // the root's listing takes two calls; a/ is next
  EXPECT_EQ(visited(os, dir.path, WalkOptions{}),
            (std::vector<std::string>{ToolsError::os(EACCES).message}));
  FaultyOs again;
  again.fail(Call::Getdents, 3, EACCES);
  EXPECT_EQ(search_tree(again, "foo", dir.path).error().message, ToolsError::os(EACCES).message);
}

TEST(WalkFiles, TheVisitorEndsTheWalkAtOnce) {
  TempDir dir;
  put(dir / "a", "1");
  put(dir / "b/c", "2");
  FaultyOs os;
  int seen = 0;
  ASSERT_TRUE(walk_files(os, dir.path, WalkOptions{}, [&](std::string_view, std::string_view) {
                ++seen;
                return false;
              }).ok());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(os.calls(Call::Getdents), 2);  // b/ was never listed
}

// The coder's scan lists names without reading a file, and learns which directory stopped it.
TEST(WalkFiles, ANamesOnlyWalkOpensNoFileAndAFailureSaysWhere) {
  TempDir dir;
  put(dir / "a/f", "1");
  put(dir / "b", "2");
  FaultyOs os;
  WalkOptions names;
  names.confined = true;
  names.names_only = true;
  EXPECT_EQ(visited(os, dir.path, names), (std::vector<std::string>{"a/f=", "b="}));
  EXPECT_EQ(os.calls(Call::Openat2), 1);  // the directory a/, and no file

  // The walk's error names the directory it stopped in and whether opening or listing it failed.
  auto stopped = [&](Os& faulty, const std::string& root) {
    TStatus done =
        walk_files(faulty, root, names, [](std::string_view, std::string_view) { return true; });
    EXPECT_FALSE(done.ok());
    return done.ok() ? ToolsError{} : done.error();
  };
  FaultyOs unlistable;
  unlistable.fail(Call::Getdents, 3, EIO);  // the root's listing takes two calls; a/ is next
  ToolsError e = stopped(unlistable, dir.path);
  EXPECT_EQ(e.display(), ToolsError::os(EIO).message);
  EXPECT_EQ(e.kind, ToolsError::Kind::ListDirectory);
  EXPECT_EQ(e.directory, "a");
  FaultyOs unopenable;
  unopenable.fail(Call::Openat2, 1, EACCES);
  e = stopped(unopenable, dir.path);
  EXPECT_EQ(e.display(), ToolsError::os(EACCES).message);
  EXPECT_EQ(e.kind, ToolsError::Kind::OpenDirectory);
  EXPECT_EQ(e.directory, "a");
  e = stopped(os, dir / "missing");
  EXPECT_EQ(e.display(), ToolsError::os(ENOENT).message);
  EXPECT_EQ(e.kind, ToolsError::Kind::OpenDirectory);
  EXPECT_EQ(e.directory, "");
}

}  // namespace
}  // namespace zirm::tools
