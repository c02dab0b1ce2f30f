#include "tools/patch_applier.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "common/os_fault_test_support.h"
#include "json/diagnostics_test_support.h"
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
    EXPECT_EQ(tree(dir.path), (Tree{{"d", "<dir>"}, {"x", "x\n"}, {"z", "z\n"}}))
        << static_cast<int>(call);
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

// One diff of many one-line file patches of one large file, in an order that jumps from one end of
// the file to the other: each must cost about its own size, not the file's. Where every hunk
// matches only with white space ignored and only its pair of lines is unique in the file, finding
// that out reads the whole file for each: that work has a budget, and the diff is refused.
TEST(ApplyPatch, WorkIsLinearInTheFileAndTheSections) {
  struct Shape {
    const char* name;
    std::string (*line)(size_t i);    // the file's i-th line
    std::string (*change)(size_t i);  // a hunk's lines changing the lines from i on
    bool budgeted;
  };
  const Shape shapes[] = {
      {"exact", [](size_t i) { return "line " + std::to_string(i); },
       [](size_t i) { return "-line " + std::to_string(i) + "\n+LINE\n"; }, false},
      {"white space, unique lines", [](size_t i) { return "line " + std::to_string(i) + " "; },
       [](size_t i) { return "-line " + std::to_string(i) + "\n+LINE\n"; }, false},
      {"white space, unique pairs of common lines",
       [](size_t i) {
         return (i % 2 == 0 ? "a" : "b") + std::to_string(i / 2 % (300 + i % 2)) + " ";
       },
       [](size_t i) {
         return " a" + std::to_string(i / 2 % 300) + "\n-b" + std::to_string(i / 2 % 301) +
                "\n+c\n";
       },
       true},
  };
  const size_t n = 120000, sections = 1000, stride = n / sections;
  for (const Shape& s : shapes) {
    TempDir dir;
    std::string file, want;
    for (size_t i = 0; i < n; ++i) file += s.line(i) + "\n";
    std::string diff;
    size_t diff_lines = 0;
    for (size_t k = 0; k < sections; ++k) {
      const size_t at = stride * (k % 2 == 0 ? k / 2 : sections - 1 - k / 2);
      const std::string change = s.change(at);
      const size_t old_lines =
          static_cast<size_t>(std::count(change.begin(), change.end(), '\n')) - 1;
      diff += "--- a/f\n+++ b/f\n@@ -" + std::to_string(at + 1) + "," + std::to_string(old_lines) +
              " +" + std::to_string(at + 1) + "," + std::to_string(old_lines) + " @@\n" + change;
      diff_lines += 4 + old_lines;
    }
    put(dir / "f", file);
    uint64_t steps = 0;
    const std::string result = outcome(FuzzyApplier(&steps).apply(real_os(), dir.path, diff));
    if (s.budgeted) {
      EXPECT_TRUE(
          result.starts_with("diff needs too much work to place its hunks: hunk near line "))
          << result;
      EXPECT_EQ(tree(dir.path), (Tree{{"f", file}}));
    } else {
      EXPECT_EQ(result, "ok") << s.name;
      const std::string now = tree(dir.path)["f"];
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), static_cast<ptrdiff_t>(n)) << s.name;
      EXPECT_EQ(static_cast<size_t>(std::count(now.begin(), now.end(), 'E')), sections) << s.name;
    }
    uint64_t bound = 16 * (n + diff_lines) + 16 * kHunkSearchWindow * sections;
    if (s.budgeted) bound += kPatchWorkPerLine * (n + diff_lines) + kPatchWorkFloor;
    EXPECT_LE(steps, bound) << s.name;
  }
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
    FaultyOs os;
    os.env = zirm::testing::Environment{};
    if (value != nullptr) (*os.env)["ZIRM_PATCH_APPLIER"] = value;
    g_events.clear();
    EXPECT_EQ(select_patch_applier(os).name(), "fuzzy");
    EXPECT_EQ(g_events,
              event.empty() ? std::vector<std::string>{} : std::vector<std::string>{event});
  }
  set_diagnostic_sink(before);
}

}  // namespace
}  // namespace zirm::tools
