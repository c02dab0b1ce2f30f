#include "tools/patch_applier.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "common/diagnostics_test_support.h"
#include "json/json.h"
#include "tools/tools_test_support.h"

namespace zirm::tools {
namespace {

using testing::Call;
using testing::FaultyOs;
using testing::put;
using testing::TempDir;
using testing::tree;
using Tree = std::map<std::string, std::string>;

std::string outcome(const TStatus& s) { return s.ok() ? "ok" : s.error().message; }

constexpr std::string_view kThreeFiles =
    "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-x\n+X\n"
    "--- /dev/null\n+++ b/d/y\n@@ -0,0 +1 @@\n+y\n"
    "--- a/z\n+++ b/z\n@@ -1 +1 @@\n-z\n+Z\n";

TEST(ApplyPatch, AllThreeFilesAreWritten) {
  TempDir dir;
  put(dir / "x", "x\n");
  put(dir / "z", "z\n");
  EXPECT_EQ(outcome(apply_patch(real_os(), kThreeFiles, dir.path)), "ok");
  EXPECT_EQ(tree(dir.path), (Tree{{"d", "<dir>"}, {"d/y", "y\n"}, {"x", "X\n"}, {"z", "Z\n"}}));
}

// The last file's new text cannot be written beside it: the call stops before any target changes.
TEST(ApplyPatch, AFailedWriteOfAnyFileChangesNone) {
  // The calls that make, fill and close z's temporary file.
  for (const Call call : {Call::Openat2, Call::Write, Call::Close}) {
    TempDir dir;
    put(dir / "x", "x\n");
    put(dir / "z", "z\n");
    FaultyOs os;
    os.fail(call, "*/z.*.zirm-tmp", ENOSPC);
    EXPECT_EQ(outcome(apply_patch(os, kThreeFiles, dir.path)), ToolsError::os(ENOSPC).message);
    // The directory made for the new file stays; no temporary file does.
    EXPECT_EQ(tree(dir.path), (Tree{{"d", "<dir>"}, {"x", "x\n"}, {"z", "z\n"}})) << static_cast<int>(call);
  }
}

// Should a rename fail halfway, the targets already replaced get their old text back and a file
// already created is removed.
TEST(ApplyPatch, AFailedRenamePutsBackWhatWasReplaced) {
  TempDir dir;
  put(dir / "x", "x\n");
  put(dir / "z", "z\n");
  FaultyOs os;
  os.fail(Call::Renameat, "*/z", EBUSY);
  EXPECT_EQ(outcome(apply_patch(os, kThreeFiles, dir.path)), ToolsError::os(EBUSY).message);
  EXPECT_EQ(tree(dir.path), (Tree{{"d", "<dir>"}, {"x", "x\n"}, {"z", "z\n"}}));
}

std::vector<std::string> g_events;
void record(const Diagnostic& d) { g_events.push_back(zirm::testing::event_json(d)); }

TEST(PatchApplier, TheSettingIsReadOnEveryCallAndOnlyWarns) {
  DiagnosticSink before = set_diagnostic_sink(record);
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, ""},
      {"fuzzy", ""},
      {"\xff", ""},
      {"xyz",
       R"({"fields":{"applier":"xyz"},"level":"warn","message":"unknown ZIRM_PATCH_APPLIER; using fuzzy",)"
       R"("target":"zirm_tools::patch"})"},
      {"Fuzzy",
       R"({"fields":{"applier":"Fuzzy"},"level":"warn","message":"unknown ZIRM_PATCH_APPLIER; using fuzzy",)"
       R"("target":"zirm_tools::patch"})"},
      {"git",
       R"({"fields":{},"level":"warn","message":"ZIRM_PATCH_APPLIER=git: the `git-applier` build feature is not )"
       R"(compiled in; using the fuzzy applier","target":"zirm_tools::patch"})"},
  };
  for (const auto& [value, event] : cases) {
    if (value == nullptr) ::unsetenv("ZIRM_PATCH_APPLIER");
    else ::setenv("ZIRM_PATCH_APPLIER", value, 1);
    g_events.clear();
    EXPECT_EQ(select_patch_applier().name(), "fuzzy");
    EXPECT_EQ(g_events, event.empty() ? std::vector<std::string>{} : std::vector<std::string>{event});
  }
  ::unsetenv("ZIRM_PATCH_APPLIER");
  set_diagnostic_sink(before);
}

}  // namespace
}  // namespace zirm::tools
