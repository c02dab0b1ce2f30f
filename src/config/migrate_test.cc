/*
 * Exercises the migration of old psyche labels in two layers. A table of examples runs through
 * translate_psyche_labels, each output compared byte for byte and then passed to
 * check_translation, and the check is shown refusing any other edit. migrate_config_file then runs
 * on real files in a TempDir through a FaultyOs that skips and counts every sleep, so lock waits
 * cost no time. The lock-failure test leans on the process-wide once-only flag: its first notice
 * names the failure only when no earlier call in the same process failed to lock.
 */
#include "config/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"
#include "config/internal/config_lock.h"

namespace zirm::config {
namespace {

using testing::get;
using testing::put;
using testing::TempDir;
using testing::tree;

// One translation example: `in` is the input text, `out` the exact text expected back, and
// `changes` the change lines expected in the order they were made.
struct Case {
  const char* name;
  const char* in;
  const char* out;  // nullptr: nothing to translate
  std::vector<std::string> changes;
};

// The outputs show how the translator places what it moves. A table holding only levels is renamed
// in place with its comments. A table holding another key keeps it, and a new [initiative] is
// appended after a blank line. When [initiative] already has a default, both change lines appear,
// the old entry is dropped and its comments ("# above", " # old") go at the end. Levels always
// come out double-quoted, even when written with single quotes. A level in the wrong case,
// "Standard", moves unrenamed with no change line.
const Case kCases[] = {
    {"whole table keeps its place and comments",
     "# top\n[tenacity] # head\n# before\ndefault = 'standard' # after\n\n[other]\nx = 1\n",
     "# top\n[initiative] # head\n# before\ndefault = \"measured\" # after\n\n[other]\nx = 1\n",
     {"tenacity.default 'standard' -> initiative.default 'measured'"}},
    {"families in table order",
     "[tenacity.families]\na = \"relaxed\"\nb = \"relentless\"\n",
     "[initiative.families]\na = \"patient\"\nb = \"eager\"\n",
     {"tenacity.families.a 'relaxed' -> initiative.families.a 'patient'",
      "tenacity.families.b 'relentless' -> initiative.families.b 'eager'"}},
    {"mixed table keeps its other keys",
     "[tenacity]\ndefault = \"standard\"\nkeep = 1\n",
     "[tenacity]\nkeep = 1\n\n[initiative]\ndefault = \"measured\"\n",
     {"tenacity.default 'standard' -> initiative.default 'measured'"}},
    {"existing default wins, dropped comments go last",
     "# above\n[tenacity]\ndefault = \"relaxed\" # old\n\n[initiative]\ndefault = \"eager\"\n",
     "\n[initiative]\ndefault = \"eager\"\n\n# above\n # old\n",
     {"tenacity.default 'relaxed' -> initiative.default 'patient'",
      "kept the existing [initiative] default"}},
    {"inline table after the root's values",
     "tenacity = { default = \"insistent\" }\nname = 1\n",
     "name = 1\ninitiative = { default = \"decisive\" }\n",
     {"tenacity.default 'insistent' -> initiative.default 'decisive'"}},
    {"unknown level moves untranslated",
     "[tenacity]\ndefault = \"Standard\"\n",
     "[initiative]\ndefault = \"Standard\"\n",
     {}},
    {"plain initiative blocks", "initiative = 3\n[tenacity]\ndefault = 'standard'\n", nullptr, {}},
    {"kind conflict blocks",
     "[tenacity]\nfamilies = { a = 'relaxed' }\n[initiative]\nfamilies = 'x'\n",
     nullptr,
     {}},
    {"tenacity not a table", "tenacity = \"standard\"\n", nullptr, {}},
    {"tenacity without levels", "[tenacity]\nother = 1\n", nullptr, {}},
    {"no TOML", "[tenacity\n", nullptr, {}},
    {"escaped key",
     "[\"tenac\\u0069ty\"]\ndefault = \"relaxed\"\n",
     "[initiative]\ndefault = \"patient\"\n",
     {"tenacity.default 'relaxed' -> initiative.default 'patient'"}},
};

// Each example checks the translator and the checker together: a produced text must also pass
// check_translation, so the two cannot drift apart.
TEST(Migrate, TranslatesTheExamplesExactly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Translation> t = translate_psyche_labels(c.in);
    // A null `out` means translate_psyche_labels must give no translation at all.
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->text, c.out);
    EXPECT_EQ(t->changes, c.changes);
    EXPECT_TRUE(check_translation(c.in, t->text).ok());
  }
}

// Against one input, the single documented change is accepted and each of five deviations is
// refused; the last is not TOML at all (an unclosed header), so the check fails on reading it.
TEST(Migrate, TheCheckRefusesAnyOtherChange) {
  const std::string in = "x = 1\n[tenacity]\ndefault = \"standard\"\n";
  EXPECT_TRUE(check_translation(in, "x = 1\n[initiative]\ndefault = \"measured\"\n").ok());
  for (const char* wrong :
       {"x = 2\n[initiative]\ndefault = \"measured\"\n",         // another value changed
        "x = 1\n[initiative]\ndefault = \"standard\"\n",         // level not renamed
        "x = 1\ny = 1\n[initiative]\ndefault = \"measured\"\n",  // a key appeared
        "x = 1\n[tenacity]\ndefault = \"measured\"\n",           // not moved
        "x = 1\n[initiative\n"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(check_translation(in, wrong).ok());
  }
}

// The sleeps of a lock wait are only counted; every other call stays real.
const std::vector<testing::Fault> kNoSleeps = {
    {testing::Call::Sleep, "", testing::FaultyOs::kSkip, 1, /*sticky=*/true}};

// kNew keeps the leading comment and the header's place, renames the table, and turns 'standard'
// into "measured".
const std::string kOld = "# mine\n[tenacity]\ndefault = \"standard\"\n";
const std::string kNew = "# mine\n[initiative]\ndefault = \"measured\"\n";

// With may_rewrite false, the caller gets kNew while the file keeps kOld, and a single warning
// lists the change.
TEST(Migrate, WithoutLeaveTheFileIsOnlyTranslated) {
  TempDir dir;
  put(dir / "zirm.toml", kOld);
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  auto text = migrate_config_file(os, dir / "zirm.toml", false, notices);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kNew);
  EXPECT_EQ(get(dir / "zirm.toml"), kOld);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].severity, Severity::Warning);
  EXPECT_EQ(notices[0].text,
            "zirm: warning: config " + (dir / "zirm.toml") +
                " uses old psyche labels (tenacity.default 'standard' -> initiative.default "
                "'measured'); loading translated original text in memory, the file is unchanged");
}

// With may_rewrite true, the file is replaced by kNew and keeps the 0640 mode set before
// migration.
TEST(Migrate, WithLeaveTheFileIsRewrittenUnderTheLockAndNothingIsLeft) {
  TempDir dir;
  put(dir / "c/config.toml", kOld);
  ::chmod((dir / "c/config.toml").c_str(), 0640);
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  auto text = migrate_config_file(os, dir / "c/config.toml", true, notices);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kNew);
  EXPECT_EQ(get(dir / "c/config.toml"), kNew);
  // The mode is read back from the replaced file, so a replacement that came with other permission
  // bits would fail here.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "c/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No lock, no temporary file stays beside it.
  EXPECT_EQ(tree(dir / "c").size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].severity, Severity::Info);
  EXPECT_EQ(notices[0].text,
            "zirm: migrated config " + (dir / "c/config.toml") +
                ": tenacity.default 'standard' -> initiative.default 'measured'; loaded translated "
                "original text");
  // A migrated file has nothing left to translate.
  notices.clear();
  // The second pass reads kNew, which has no `tenacity`, so nothing is translated and no notice is
  // added.
  ASSERT_TRUE(migrate_config_file(os, dir / "c/config.toml", true, notices).ok());
  EXPECT_TRUE(notices.empty());
}

// A file with no `tenacity` comes back exactly as read, adds no notice, and leaves the directory
// with only the file, so no lock was taken.
TEST(Migrate, AFileWithoutOldLabelsIsNeitherLockedNorTouched) {
  TempDir dir;
  put(dir / "config.toml", "x = 1\n");
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  auto text = migrate_config_file(os, dir / "config.toml", true, notices);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "x = 1\n");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(tree(dir.path).size(), 1u);  // no lock companion: nothing was locked
}

// The wrong translator writes "eager" while claiming "measured"; check_translation refuses it, so
// neither the file nor the directory changes.
TEST(Migrate, ATranslationThatDoesNotReadBackIsNeverWritten) {
  TempDir dir;
  put(dir / "config.toml", kOld);
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  // A translator that gets a value wrong.
  auto wrong = [](std::string_view) -> std::optional<Translation> {
    return Translation{"# mine\n[initiative]\ndefault = \"eager\"\n",
                       {"tenacity.default 'standard' -> initiative.default 'measured'"}};
  };
  auto text = migrate_config_file(os, dir / "config.toml", true, notices, wrong);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(get(dir / "config.toml"), kOld);
  EXPECT_EQ(tree(dir.path).size(), 1u);
  // What is loaded holds the right values.
  EXPECT_NE(text.value().find("default = \"measured\""), std::string::npos);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].text.find("the file is unchanged, since the edited text did not read back"),
            std::string::npos);
}

// A file edited by someone else between the first read and the lock is left alone.
std::string g_edit_path;
// On its first call only, since it clears g_edit_path, this translator overwrites the file after
// translating, standing in for another writer between the first read and the lock. Later calls
// translate normally, which is how the re-read text yields 'relaxed' -> 'patient'.
std::optional<Translation> translate_then_edit(std::string_view text) {
  auto t = translate_psyche_labels(text);
  if (!g_edit_path.empty()) {
    put(g_edit_path, "# edited\n[tenacity]\ndefault = \"relaxed\"\n");
    g_edit_path.clear();
  }
  return t;
}

// The text loaded is the translation of what the file now holds, not of kOld, and the file keeps
// the other writer's text.
TEST(Migrate, AFileChangedBeforeTheLockIsLoadedAsItNowStandsAndNotWritten) {
  TempDir dir;
  put(dir / "config.toml", kOld);
  g_edit_path = dir / "config.toml";
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  auto text = migrate_config_file(os, dir / "config.toml", true, notices, translate_then_edit);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "# edited\n[initiative]\ndefault = \"patient\"\n");
  EXPECT_EQ(get(dir / "config.toml"), "# edited\n[tenacity]\ndefault = \"relaxed\"\n");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text,
            "zirm: warning: config " + (dir / "config.toml") +
                " changed during migration; loading latest text in memory (tenacity.default "
                "'relaxed' -> initiative.default 'patient'), the file is unchanged");
}

// Two files with held locks: only the first failure is reported, the second notice saying nothing
// of the lock.
TEST(Migrate, ALockFailureIsToldOncePerProcess) {
  TempDir dir;
  put(dir / "a.toml", kOld);
  put(dir / "b.toml", kOld);
  // Both locks are held by this very process, which is alive: every pass waits, then gives up.
  put(dir / "a.toml.lock", std::to_string(::getpid()) + ":held\n");
  put(dir / "b.toml.lock", std::to_string(::getpid()) + ":held\n");
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  ASSERT_TRUE(migrate_config_file(os, dir / "a.toml", true, notices).ok());
  ASSERT_TRUE(migrate_config_file(os, dir / "b.toml", true, notices).ok());
  // Each call sleeps once per reclaim pass before giving up, so the two calls together sleep 2 *
  // kMaxReclaimPasses times.
  EXPECT_EQ(os.calls(testing::Call::Sleep), 2 * kMaxReclaimPasses);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].text.find("; cannot lock config " + (dir / "a.toml") +
                                 " for migration: could not acquire"),
            std::string::npos);
  // The second notice omits the lock failure because of the process-wide flag set by the first
  // call.
  EXPECT_EQ(notices[1].text.find("cannot lock"), std::string::npos);
  EXPECT_EQ(get(dir / "a.toml"), kOld);
  EXPECT_EQ(get(dir / "b.toml"), kOld);
}

// A missing file fails before anything is translated, so no notice arises.
TEST(Migrate, AnUnreadableFileIsTheOnlyFailure) {
  TempDir dir;
  testing::FaultyOs os(kNoSleeps);
  Notices notices;
  EXPECT_FALSE(migrate_config_file(os, dir / "missing.toml", true, notices).ok());
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace zirm::config
