/*
 * Tests for the hardened git runner and the diff capture. The GitCommand tests check which `git` a
 * PATH yields, the exact arguments and environment of the prepared command, and how filter driver
 * names are read from a config listing. The CaptureDiff tests build a real repository with the
 * host's git (Repo), then run capture_diff through a FaultyOs whose environment and mkdir failures
 * each test sets. They check that a diff shows tracked and untracked changes and leaves no scratch
 * index behind, and that each failure comes back as an error with its exact message.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"
#include "git/diff_capture.h"
#include "git/git_command.h"

namespace zirm::git {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Parent directories are created first; chmod afterwards sets `mode` exactly, whatever the umask
// left.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// Reads the whole file as bytes; used to compare the repository's index before and after a
// capture.
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::Environment;
using testing::FaultyOs;

// PATH mixes relative and empty entries (never searched), a missing directory, a directory named
// git and a file without execute bit; the symlink in c is the first usable entry, so /usr/bin is
// never reached and the link path, not its target, is the program.
TEST(GitCommand, OnlyAnExecutableGitInAnAbsolutePathEntryIsUsed) {
  TempDir dir;
  fs::create_directories(dir / "a/git");    // a directory
  put(dir / "b/git", "#!/bin/sh\n", 0644);  // no execute bit
  put(dir / "real/git-binary", "#!/bin/sh\n", 0755);
  fs::create_directories(dir / "c");
  ASSERT_EQ(::symlink((dir / "real/git-binary").c_str(), (dir / "c/git").c_str()), 0);
  FaultyOs os;
  os.env = Environment{{"PATH", ".:bin::" + (dir / "missing") + ":" + (dir / "a") + ":" +
                                    (dir / "b") + ":" + (dir / "c") + ":/usr/bin"}};
  auto found = git_command(os, "/w", {"diff"});
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->program, dir / "c/git");

  // Both a PATH of only relative or empty entries and an empty PATH give the fixed NotFound error.
  for (const char* path : {".:bin::", ""}) {
    (*os.env)["PATH"] = path;
    auto none = git_command(os, "/w", {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, GitError::Kind::NotFound);
    EXPECT_EQ(none.error().message, "git executable not found in an absolute PATH entry");
  }
  // With no PATH at all, getenv yields nothing and the call fails as well.
  os.env->erase("PATH");
  EXPECT_FALSE(git_command(os, "/w", {}).ok());
}

TEST(GitCommand, FilterDriverNamesAreListedOnceOrRefused) {
  using namespace std::string_literals;
  // "lfs" appears twice and is kept once; "filter.a.b.process" splits at the last dot, giving
  // "a.b"; "filter.nodriver" has no dot after the prefix and is skipped; the final entry lacks its
  // NUL and still counts.
  const auto names = filter_driver_names(
      "filter.lfs.clean\ngit-lfs clean\0filter.a.b.process\0filter.lfs.smudge\n"
      "x\0filter.nodriver\0core.editor\nvi\0filter.last.clean"s);
  ASSERT_TRUE(names.ok()) << names.error().message;
  EXPECT_EQ(names.value(), (std::vector<std::string>{"lfs", "a.b", "last"}));
  // A driver named "x=y" is refused even after a valid one was read.
  const auto refused = filter_driver_names("filter.ok.clean\0filter.x=y.clean\ncat\0"s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GitError::Kind::FilterDriver);
  EXPECT_EQ(refused.error().message,
            "cannot neutralise the filter driver `x=y` of this repository");
}

// GIT_DIR and SECRET in the caller's environment must not reach the child; /nonexistent is
// searched first, so this expects a git at /usr/bin/git.
TEST(GitCommand, FixedArgumentsAndExactlyTheFixedEnvironment) {
  FaultyOs os;
  os.env = Environment{{"PATH", "/nonexistent:/usr/bin"},
                       {"HOME", "/home/u"},
                       {"GIT_DIR", "/elsewhere"},
                       {"SECRET", "x"}};
  auto c = git_command(os, "/w", {"diff", "--no-color"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->program, "/usr/bin/git");
  EXPECT_EQ(c->cwd, "/w");
  EXPECT_EQ(c->args,
            (std::vector<std::string>{"--no-optional-locks", "-c", "core.fsmonitor=", "-c",
                                      "core.hooksPath=/dev/null", "-c", "core.pager=cat", "-c",
                                      "core.sshCommand=false", "-c", "core.askpass=", "-c",
                                      "core.editor=false", "-c", "protocol.ext.allow=never", "-c",
                                      "diff.external=", "diff", "--no-color"}));
  EXPECT_EQ(c->env, (std::vector<std::string>{
                        "PATH=/nonexistent:/usr/bin", "HOME=/home/u", "LC_ALL=C", "LANG=C",
                        "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
                        "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat"}));
  // Without HOME that entry is dropped, so LC_ALL=C moves up to index 1.
  os.env->erase("HOME");
  auto homeless = git_command(os, "/w", {});
  ASSERT_TRUE(homeless.ok());
  EXPECT_EQ(homeless->env[1], "LC_ALL=C");
}

// A repository with one commit, a changed file and a new untracked one.
struct Repo {
  TempDir dir;
  std::string ws = dir / "ws";
  Repo() {
    put(ws + "/a.txt", "one\n");
    // The identity is passed with -c so the commit works without any user configuration.
    const std::string git = "git -C '" + ws + "' -c user.name=t -c user.email=t@t ";
    EXPECT_EQ(std::system(
                  ("git init -q '" + ws + "' && " + git + "add a.txt && " + git + "commit -qm init")
                      .c_str()),
              0);
    // After the commit a.txt differs from HEAD and new.txt is untracked, giving both kinds of
    // change.
    put(ws + "/a.txt", "two\n");
    put(ws + "/new.txt", "new\n");
  }
};

// TMPDIR decides where the scratch index is made.
Environment env_with_tmpdir(const std::string& tmpdir) {
  return {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmpdir}};
}

TEST(CaptureDiff, UntrackedFilesGoThroughAScratchIndexThatIsRemoved) {
  Repo repo;
  fs::create_directories(repo.dir / "tmp");
  FaultyOs os;
  os.env = env_with_tmpdir(repo.dir / "tmp");
  const std::string index_before = get(repo.ws + "/.git/index");
  auto diff = capture_diff(os, repo.ws);
  ASSERT_TRUE(diff.ok()) << diff.error().message;
  EXPECT_NE(diff->find("+two\n"), std::string::npos);
  EXPECT_NE(diff->find("new file mode 100644"), std::string::npos);
  EXPECT_NE(diff->find("+new\n"), std::string::npos);
  // An empty temp directory shows the scratch index was removed; an unchanged index shows the
  // intent to add never touched the repository.
  EXPECT_TRUE(fs::is_empty(repo.dir / "tmp"));
  EXPECT_EQ(get(repo.ws + "/.git/index"), index_before);
}

TEST(CaptureDiff, FailuresAreReportedNeverAnEmptyDiff) {
  struct Case {
    const char* name;
    CaptureLimits limits;
    int fail_mkdir_with;
    std::string message;
  };
  // A 0 ms deadline fails on the first run, the filter listing by git config; the mkdir failure is
  // sticky, so every attempt at a scratch index fails with EACCES, reported with its errno text.
  const Case cases[] = {
      {"deadline", {0, 1 << 20}, 0, "git config did not finish within 0 ms"},
      // Below the diff's size and above what the listing run beside it writes ("new.txt\0"): only
      // the diff may pass the cap.
      {"output cap", {60000, 20}, 0, "git diff output exceeds 20 bytes"},
      {"scratch index",
       {},
       EACCES,
       "could not prepare a scratch index for the untracked files: Permission denied (os error "
       "13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    FaultyOs os;
    os.env = env_with_tmpdir(repo.dir.path);
    if (c.fail_mkdir_with != 0)
      os.fail(testing::Call::Mkdir, "", c.fail_mkdir_with, 1, /*sticky=*/true);
    auto diff = capture_diff(os, repo.ws, c.limits);
    ASSERT_FALSE(diff.ok());
    EXPECT_EQ(diff.error().kind, GitError::Kind::Failed);
    EXPECT_EQ(diff.error().message, c.message);
  }
  // A relative PATH finds no git, and capture_diff wraps that NotFound as NotInvoked with its own
  // prefix.
  FaultyOs nowhere;
  nowhere.env = Environment{{"PATH", "bin"}};
  auto missing = capture_diff(nowhere, "/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, GitError::Kind::NotInvoked);
  EXPECT_EQ(missing.error().message,
            "could not invoke git diff: git executable not found in an absolute PATH entry");
}

}  // namespace
}  // namespace zirm::git
