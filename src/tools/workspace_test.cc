#include "tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/tools_test_support.h"

namespace zirm::tools {
namespace {

using testing::Call;
using testing::FaultyOs;
using testing::get;
using testing::put;
using testing::TempDir;
using testing::tree;

std::string outcome(const TStatus& s) { return s.ok() ? "ok" : s.error().message; }

// Each step of a whole-file write made to fail in turn: the message says what failed, the target
// keeps its old bytes and mode, and no temporary file stays behind.
TEST(ConfinedWrite, EachFailingStepLeavesTheTargetAsItWas) {
  struct Case {
    Call call;
    int nth;
    int error;
    std::string message;
  };
  const Case cases[] = {
      {Call::Openat2, 1, EACCES, ToolsError::os(EACCES).message},  // creating the temporary file
      {Call::Write, 1, ENOSPC, ToolsError::os(ENOSPC).message},
      {Call::Write, 1, FaultyOs::kWriteZero, "failed to write whole buffer"},
      {Call::Fchmod, 1, EPERM, ToolsError::os(EPERM).message},
      {Call::Close, 2, EIO, ToolsError::os(EIO).message},  // the temporary file (after /proc's)
      {Call::Renameat, 1, EBUSY, ToolsError::os(EBUSY).message},
      {Call::Random, 1, EAGAIN, ToolsError::os(EAGAIN).message},
  };
  // A mode the creation mask would reduce, so that it is set again after the creation.
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    TempDir dir;
    put(dir / "f", "old");
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0666), 0);
    FaultyOs os;
    os.fail(c.call, c.nth, c.error);
    EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "f", "new")), c.message) << c.message;
    EXPECT_EQ(tree(dir.path), (std::map<std::string, std::string>{{"f", "old"}})) << c.message;
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  ::umask(mask);
}

// The kept mode is given at creation; it is set again only where the creation mask reduced it.
TEST(ConfinedWrite, TheModeIsSetAgainOnlyWhereTheMaskReducedIt) {
  const mode_t mask = ::umask(027);
  for (mode_t mode : {0640u, 0750u, 0666u, 0604u}) {
    TempDir dir;
    put(dir / "f", "old");
    ASSERT_EQ(::chmod((dir / "f").c_str(), mode), 0);
    FaultyOs os;
    EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "f", "new")), "ok");
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(os.calls(Call::Fchmod), (mode & 027) != 0 ? 1 : 0) << std::oct << mode;
  }
  ::umask(mask);
}

TEST(ConfinedWrite, AnInterruptedWriteIsRetried) {
  TempDir dir;
  FaultyOs os;
  os.fail(Call::Write, 1, EINTR);
  EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "a/f", "new")), "ok");
  EXPECT_EQ(get(dir / "a/f"), "new");
  EXPECT_EQ(os.calls(Call::Write), 2);
}

// The temporary name is made afresh until one is free; a name someone planted is never written.
TEST(ConfinedWrite, TakenTemporaryNamesAreSkipped) {
  TempDir dir;
  put(dir / "f.aaaaaaaa.zirm-tmp", "planted");
  FaultyOs os;
  os.random = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};  // "aaaaaaaa", then "bbbbbbbb"
  EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "f", "new")), "ok");
  EXPECT_EQ(tree(dir.path),
            (std::map<std::string, std::string>{{"f", "new"}, {"f.aaaaaaaa.zirm-tmp", "planted"}}));

  FaultyOs unlucky;
  unlucky.random = {0};
  EXPECT_EQ(outcome(atomic_write_file(unlucky, dir.path, "f", "newer")),
            ToolsError::os(EEXIST).message);
  EXPECT_EQ(unlucky.calls(Call::Random), 8);
  EXPECT_EQ(get(dir / "f"), "new");
}

// On a kernel without openat2 every confined open fails; nothing falls back to an unconfined
// open, and nothing is created.
TEST(ConfinedAccess, WithoutOpenat2NothingIsOpened) {
  TempDir dir;
  put(dir / "f", "old");
  FaultyOs os;
  os.fail(Call::Openat2, 1, ENOSYS, /*sticky=*/true);
  const std::string enosys = ToolsError::os(ENOSYS).message;
  auto read = read_beneath(os, dir.path, "f");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, enosys);
  EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "f", "new")), enosys);
  EXPECT_EQ(outcome(atomic_write_file(os, dir.path, "a/b/f", "new")), enosys);
  EXPECT_EQ(os.calls(Call::Openat), 0);
  EXPECT_EQ(os.calls(Call::Mkdirat), 0);
  EXPECT_EQ(tree(dir.path), (std::map<std::string, std::string>{{"f", "old"}}));
}

TEST(ConfinedRead, AbsentFilesAndTextChecks) {
  TempDir dir;
  put(dir / "bad", "ab\xff");
  put(dir / "good", "text\n");
  Os& os = real_os();
  auto missing = read_beneath(os, dir.path, "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  EXPECT_EQ(read_beneath(os, dir.path, "good").value().value(), "text\n");
  EXPECT_EQ(read_beneath(os, dir.path, "bad").error().message,
            "stream did not contain valid UTF-8");
  EXPECT_EQ(read_beneath(os, dir.path, "../x").error().message,
            ToolsError::escapes_workspace("../x").message);
  EXPECT_EQ(read_beneath(os, dir / "missing", "x").error().message, ToolsError::os(ENOENT).message);
}

// A path that leads out through a symbolic link, to a file or to a directory on the way, is
// refused as ".." is, in the guard's words, and nothing outside is read or written.
TEST(ConfinedAccess, ALinkLeadingOutIsRefusedAsAnEscape) {
  TempDir dir;
  put(dir / "outside/f", "secret");
  put(dir / "ws/b/g", "inside");
  ASSERT_EQ(::mkdir((dir / "ws/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "ws/out").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/f").c_str(), (dir / "ws/outfile").c_str()), 0);
  ASSERT_EQ(::symlink("../b", (dir / "ws/a/up").c_str()), 0);  // climbs above its directory
  Os& os = real_os();
  const std::string ws = dir / "ws";
  for (const char* path : {"outfile", "out/f"}) {
    auto read = read_beneath(os, ws, path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().message, ToolsError::escapes_workspace(path).message);
    EXPECT_EQ(read.error().kind, ToolsError::Kind::Refused);
  }
  for (const char* path : {"out/f", "out/new", "a/up/g"}) {
    EXPECT_EQ(outcome(atomic_write_file(os, ws, path, "x")),
              ToolsError::escapes_workspace(path).message);
  }
  EXPECT_EQ(get(dir / "outside/f"), "secret");
  EXPECT_EQ(get(dir / "ws/b/g"), "inside");
}

}  // namespace
}  // namespace zirm::tools
