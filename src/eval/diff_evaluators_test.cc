/*
 * Tests the diff evaluators and copy_tree on the real file system, with real git except where a
 * script stands in for it, and a FaultyOs for a failing call. Sandbox points TMPDIR at a private
 * directory so that each diff_applies run can be checked for a scratch directory left behind, and
 * gives a baseline whose a.txt holds "one\ntwo\n", the file kDiff edits.
 */
#include "eval/diff_evaluators.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"
#include "eval/internal/scoped_env_test_support.h"
#include "eval/internal/scratch_tree.h"

namespace zirm::eval {
namespace {

namespace fs = std::filesystem;
using zirm::testing::get;
using zirm::testing::put;
using zirm::testing::ScopedEnv;
using zirm::testing::TempDir;

// model_id is fixed; raw and empty_flag default to no emission and no flag.
acp::TaskReply reply(std::string diff, std::optional<std::string> raw = std::nullopt,
                     bool empty_flag = false) {
  acp::TaskReply r;
  r.model_id = "m";
  r.diff = std::move(diff);
  r.empty_diff = empty_flag;
  r.raw_emission = std::move(raw);
  return r;
}

EvalContext context(acp::TaskReply r, std::string baseline = "") {
  EvalContext ctx;
  ctx.reply = std::move(r);
  ctx.baseline = std::move(baseline);
  return ctx;
}

// Changes the second line of "one\ntwo\n" from "two" to "TWO".
const std::string kDiff = "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";

// The flag fails even the nonblank "x", and a diff of only U+3000, the ideographic space, counts
// as blank.
TEST(DiffNonempty, TrustsTheFlagAndTheBlankRule) {
  const DiffNonemptyEvaluator e;
  // 2 + 116 + 2 = 120 bytes, which the pass details count in full.
  const std::string padded = "\n\n" + std::string(116, 'x') + "\n\n";
  struct Case {
    acp::TaskReply reply;
    bool passed;
    std::string details;
  } cases[] = {
      {reply("x", std::nullopt, true), false, "captured diff is empty (worker produced no edits)"},
      {reply("  \n"), false, "captured diff is empty (worker produced no edits)"},
      {reply("\u3000"), false, "captured diff is empty (worker produced no edits)"},
      {reply(padded), true, "captured 120 bytes of diff"},
  };
  for (const Case& c : cases) {
    const EvalResult r = e.evaluate(context(c.reply));
    EXPECT_EQ(r.evaluator, "diff_nonempty");
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.skipped);
  }
}

// A fenced emission loses the blank lines around it and its "```  " closing line; the CR LF case
// keeps no '\r'; a lone fence unwraps to "\n", then to nothing, and falls back; prose lacking a
// "+++ " line falls back; an unfenced emission loses leading CR LF pairs and gains a final '\n'
// but keeps its trailing blank lines.
TEST(ChooseDiff, PrefersARawEmissionThatLooksLikeADiff) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::string text;
    std::string_view label;
  } cases[] = {
      {"no raw emission", std::nullopt, "captured", "captured diff"},
      {"fenced", "\n```diff\n" + kDiff + "```  \n\n", kDiff, "raw emission"},
      {"fenced with CR LF", "```diff\r\n--- a/x\r\n+++ b/x\r\n@@ -1 +1 @@\r\n```",
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n", "raw emission"},
      {"a fence alone", "```", "captured", "captured diff"},
      {"prose", "see @@ -1 in\n--- a/x\nbut no new side", "captured", "captured diff"},
      {"leading CR LF", "\r\n\r\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b",
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "raw emission"},
      {"unfenced kept whole", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n\n\n",
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n\n\n", "raw emission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChosenDiff chosen = choose_diff(reply("captured", c.raw));
    EXPECT_EQ(chosen.text, c.text);
    EXPECT_EQ(chosen.label, c.label);
  }
}

// A scratch TMPDIR that must be empty again after every evaluation.
struct Sandbox {
  // dir is declared first because tmp and base are built from it.
  TempDir dir;
  std::string tmp = dir / "tmp";
  std::string base = dir / "base";
  ScopedEnv env;
  Sandbox() {
    fs::create_directories(tmp);
    put(base + "/a.txt", "one\ntwo\n");
    env.set("TMPDIR", tmp);
  }
  // Runs a fresh evaluator on the baseline, then checks that TMPDIR is empty again and that the
  // score matches the verdict.
  EvalResult run(acp::TaskReply r) {
    const EvalResult result = DiffAppliesEvaluator(real_os()).evaluate(context(std::move(r), base));
    EXPECT_TRUE(fs::is_empty(tmp)) << "a scratch directory was left behind";
    EXPECT_EQ(result.evaluator, "diff_applies");
    EXPECT_EQ(result.score, result.passed ? 1.0 : 0.0);
    return result;
  }
};

TEST(DiffApplies, ChecksTheDiffAgainstACopyWithRealGit) {
  Sandbox s;
  EvalResult r = s.run(reply(kDiff));
  EXPECT_TRUE(r.passed) << r.details;
  EXPECT_EQ(r.details, "git apply --check accepted the captured diff");
  // --check leaves the baseline as it was.
  EXPECT_EQ(get(s.base + "/a.txt"), "one\ntwo\n");

  // The captured "x" is no diff, but the fenced raw emission is chosen over it.
  r = s.run(reply("x", "```diff\n" + kDiff + "```\n"));
  EXPECT_EQ(r.details, "git apply --check accepted the raw emission");

  // Only the amount of white space inside a line differs.
  put(s.base + "/b.txt", "one two\nthree\n");
  // The context line "one   two" matches the file's "one two" only because of
  // --ignore-space-change.
  r = s.run(reply("--- a/b.txt\n+++ b/b.txt\n@@ -1,2 +1,2 @@\n one   two\n-three\n+THREE\n"));
  EXPECT_TRUE(r.passed) << r.details;

  // The context claims "three" where the file holds "two", so git refuses, and the details begin
  // with git's own error.
  r = s.run(reply("--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-three\n+TWO\n"));
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.details.rfind(
                "git apply --check rejected the captured diff: error: patch failed: a.txt:1", 0),
            0u)
      << r.details;

  // A blank captured diff with no emission stops before any copy is made.
  r = s.run(reply(" \n"));
  EXPECT_EQ(r.details, "no diff to apply");
}

// The baseline's .git, whose filter would create the marker and whose whitespace = error would
// refuse the diff, is left out of the copy, and HOME's configuration is not read; the copied
// .gitattributes still names evil, but no configuration git reads defines it.
TEST(DiffApplies, RepositorySettingsNeitherRunAnythingNorChangeTheVerdict) {
  Sandbox s;
  const std::string marker = s.dir / "filter-ran";
  fs::create_directories(s.base + "/.git");
  fs::create_directories(s.base + "/target/debug");
  put(s.base + "/target/debug/out", "built");
  // The baseline's own repository names a clean filter for every file and refuses white-space
  // errors; so does the user's configuration.
  put(s.base + "/.gitattributes", "* filter=evil\n");
  put(s.base + "/.git/config",
      "[filter \"evil\"]\n\tclean = touch " + marker + "\n\tprocess = touch " + marker +
          "\n[apply]\n\twhitespace = error\n[core]\n\thooksPath = /nonexistent\n");
  const std::string home = s.dir / "home";
  put(home + "/.gitconfig", "[apply]\n\twhitespace = error\n");
  s.env.set("HOME", home);
  s.env.set("GIT_DIR", s.dir / "elsewhere");  // would point git at another repository
  // The added line ends in spaces, a white-space error that whitespace = error would refuse.
  const std::string trailing = "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO   \n";
  const EvalResult r = s.run(reply(trailing));
  EXPECT_TRUE(r.passed) << r.details;
  // No marker means neither filter command ran, and no directory at GIT_DIR means git never used
  // that variable.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(s.dir / "elsewhere"));
}

TEST(DiffApplies, AGitLinkInTheBaselineIsNotFollowed) {
  Sandbox s;
  const std::string other = s.dir / "other";
  fs::create_directories(other);
  ASSERT_EQ(::system(("git init -q " + other).c_str()), 0);
  const std::string config_before = get(other + "/.git/config");
  // The baseline's .git is a link to another repository; copy_tree leaves it out, so git init in
  // the copy cannot write through it and the other config stays as it was.
  fs::create_directory_symlink(other + "/.git", s.base + "/.git");
  const EvalResult r = s.run(reply(kDiff));
  EXPECT_TRUE(r.passed) << r.details;
  EXPECT_EQ(get(other + "/.git/config"), config_before);
}

TEST(DiffApplies, CopyFailuresNameBothPaths) {
  Sandbox s;
  DiffAppliesEvaluator e(real_os());
  const EvalResult r = e.evaluate(context(reply(kDiff), s.dir / "missing"));
  // The scratch directory sits in TMPDIR with a ".tmp" prefix, the message ends with copy_tree's
  // own text, and TMPDIR is empty again after the failure.
  const std::string prefix =
      "copy baseline: copy " + (s.dir / "missing") + " -> " + s.tmp + "/.tmp";
  EXPECT_EQ(r.details.rfind(prefix, 0), 0u) << r.details;
  EXPECT_TRUE(r.details.ends_with(": Path \"" + (s.dir / "missing") +
                                  "\" does not exist or you don't have access!"))
      << r.details;
  EXPECT_TRUE(fs::is_empty(s.tmp));
}

// Stands in for git on PATH and writes down how it was run.
TEST(DiffApplies, GitRunsFromPathWithACleanEnvironmentInAPrivateDirectory) {
  Sandbox s;
  const std::string bin = s.dir / "bin";
  const std::string log = s.dir / "log";
  // The script logs its arguments, the mode of its working directory and its sorted environment;
  // for apply it saves its input and succeeds, for config it fails, and otherwise, as for init, it
  // makes .git.
  put(bin + "/git",
      "#!/bin/sh\n"
      "{ echo \"args: $*\"; echo \"mode: $(stat -c %a .)\"; env | sort | sed 's/^/env: /'; } >> " +
          log +
          "\n"
          "case \" $* \" in *' apply '*) cat > " +
          s.dir.path +
          "/stdin; exit 0;; *' config '*) exit 1;; esac\n"
          "mkdir -p .git\n");
  ::chmod((bin + "/git").c_str(), 0755);
  // The relative entry comes first and must be passed over for the absolute bin directory.
  s.env.set("PATH", "relative:" + bin + ":/usr/bin:/bin");
  // A secret in the parent's environment must not reach git.
  s.env.set("OPENAI_API_KEY", "sk-secret");
  const EvalResult r = s.run(reply(kDiff));
  EXPECT_TRUE(r.passed) << r.details;
  EXPECT_EQ(get(s.dir / "stdin"), kDiff);
  const std::string text = get(log);
  // The settings git_command puts before every run's own arguments.
  const std::string fixed =
      "--no-optional-locks -c core.fsmonitor= -c core.hooksPath=/dev/null -c core.pager=cat -c "
      "core.sshCommand=false "
      "-c core.askpass= -c core.editor=false -c protocol.ext.allow=never -c diff.external= ";
  EXPECT_NE(text.find("args: " + fixed + "init -q -b main\n"), std::string::npos) << text;
  EXPECT_NE(text.find("args: " + fixed +
                      "-c core.attributesFile=/dev/null -c apply.whitespace=warn apply --check "
                      "--ignore-space-change\n"),
            std::string::npos)
      << text;
  // The scratch directory git runs in has mode 700.
  EXPECT_NE(text.find("mode: 700\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // Global and system configuration off, the C locale, and no protocol allowed.
  EXPECT_NE(text.find("env: GIT_CONFIG_GLOBAL=/dev/null\n"), std::string::npos);
  EXPECT_NE(text.find("env: GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
  EXPECT_NE(text.find("env: LC_ALL=C\n"), std::string::npos);
  EXPECT_NE(text.find("env: GIT_ALLOW_PROTOCOL=\n"), std::string::npos);
}

TEST(CopyTree, CopiesLinksAsLinksAndFilesWithTheirModes) {
  TempDir dir;
  const std::string from = dir / "from";
  const std::string to = dir / "to";
  put(from + "/run.sh", "#!/bin/sh\n");
  ::chmod((from + "/run.sh").c_str(), 0751);
  put(from + "/.hidden/x", "x");
  fs::create_directories(from + "/empty");
  // A link to the root, one to an ancestor and a dangling one are copied as links, not followed;
  // comparing both trees covers the empty directory and the 0751 mode as well.
  fs::create_directory_symlink("/", from + "/root");
  fs::create_directory_symlink("..", from + "/.hidden/up");  // an ancestor
  fs::create_symlink("nowhere", from + "/dangling");
  fs::create_directories(to);
  auto copied = copy_tree(real_os(), from, to);
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(zirm::testing::tree(to), zirm::testing::tree(from));
  struct stat st;
  ASSERT_EQ(::stat((to + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_TRUE(fs::is_symlink(to + "/root"));
  EXPECT_TRUE(fs::is_symlink(to + "/dangling"));
}

// Every .git is left out, whatever it is (a directory, a link, a file, a FIFO): a copy never
// holds what git would read of a repository.
TEST(CopyTree, LeavesEveryGitEntryOut) {
  TempDir dir;
  const std::string from = dir / "from";
  put(from + "/.git/config", "[core]\n");
  put(from + "/sub/.git", "gitdir: /elsewhere\n");
  fs::create_directories(from + "/deep/er");
  // A FIFO named .git is left out like the others.
  ASSERT_EQ(::mkfifo((from + "/deep/er/.git").c_str(), 0600), 0);
  // Only the exact name .git is left out; .gitignore stays.
  put(from + "/keep/.gitignore", "x\n");
  fs::create_directories(dir / "to");
  auto copied = copy_tree(real_os(), from, dir / "to");
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  // sub and deep/er remain as directories without their .git.
  EXPECT_EQ(zirm::testing::tree(dir / "to"),
            (std::map<std::string, std::string>{{"deep", "<dir>"},
                                                {"deep/er", "<dir>"},
                                                {"keep", "<dir>"},
                                                {"keep/.gitignore", "x\n"},
                                                {"sub", "<dir>"}}));
}

// Paths that are not UTF-8 never reach a message; a baseline of such a name that exists but is no
// directory is told as such.
TEST(CopyTree, APathThatIsNotUtf8IsNeverShown) {
  TempDir dir;
  const std::string file = dir / "f\xff";
  put(file, "");
  fs::create_directories(dir / "to");
  // For such a path the tree errors carry no path at all, unlike the UTF-8 case in the next test.
  const auto not_dir = copy_tree(real_os(), file, dir / "to");
  EXPECT_EQ(not_dir.error().kind, CaseError::Kind::TreeNotDirectory);
  EXPECT_EQ(not_dir.error().message, "Path is not a directory!");
  const auto missing = copy_tree(real_os(), dir / "missing\xff", dir / "to");
  EXPECT_EQ(missing.error().kind, CaseError::Kind::TreeInaccessible);
  EXPECT_EQ(missing.error().message, "Path does not exist Or you don't have access!");
  put(dir / "from/bad\xff", "");
  const auto bad_entry = copy_tree(real_os(), dir / "from", dir / "to");
  EXPECT_EQ(bad_entry.error().kind, CaseError::Kind::TreePathNotUtf8);
  EXPECT_EQ(bad_entry.error().message, "Invalid path");
  // Sandbox gives TMPDIR a private place for the scratch directory.
  Sandbox s;
  const EvalResult r = DiffAppliesEvaluator(real_os()).evaluate(context(reply(kDiff), file));
  // diff_applies still shows the path, with U+FFFD for the byte that is not UTF-8.
  EXPECT_EQ(r.details.rfind("copy baseline: copy " + dir.path + "/f\ufffd -> ", 0), 0u)
      << r.details;
  EXPECT_TRUE(r.details.ends_with(": Path is not a directory!")) << r.details;
}

TEST(CopyTree, RefusesWhatIsNeitherDirectoryNorFileNorLink) {
  TempDir dir;
  const std::string from = dir / "from";
  fs::create_directories(from);
  // A FIFO is neither directory, file nor link, so the copy refuses it with EntryNotFile.
  ASSERT_EQ(::mkfifo((from + "/fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "to");
  auto copied = copy_tree(real_os(), from, dir / "to");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().kind, CaseError::Kind::EntryNotFile);
  EXPECT_EQ(copied.error().message, "Path \"" + from + "/fifo\" is not a file!");
  put(dir / "file", "");
  const auto not_dir = copy_tree(real_os(), dir / "file", dir / "to");
  EXPECT_EQ(not_dir.error().kind, CaseError::Kind::TreeNotDirectory);
  // A UTF-8 path is named in the message.
  EXPECT_EQ(not_dir.error().message, "Path \"" + (dir / "file") + "\" is not a directory!");
}

// A call of the copy that fails ends it with the system's text.
TEST(CopyTree, AFailingCallEndsTheCopyWithTheSystemsText) {
  TempDir dir;
  put(dir / "from/sub/x", "x");
  fs::create_directories(dir / "to");
  testing::FaultyOs os;
  // Making "to/sub" fails with EACCES, and that errno's text becomes the message, with kind
  // CopyFailed.
  os.fail(testing::Call::Mkdir, "*/to/sub", EACCES);
  const auto copied = copy_tree(os, dir / "from", dir / "to");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().kind, CaseError::Kind::CopyFailed);
  EXPECT_EQ(copied.error().message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace zirm::eval
