#include "coder/prompt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/diagnostics_test_support.h"
#include "tools/tools_test_support.h"

namespace zirm::coder {
namespace {

using tools::testing::put;
using tools::testing::TempDir;

std::vector<std::string> shown(const CResult<std::vector<ScannedFile>>& scan) {
  std::vector<std::string> out;
  if (!scan.ok()) return {scan.error().display()};
  for (const ScannedFile& f : scan.value()) out.push_back(f.shown);
  return out;
}

// Nothing outside the workspace reaches a prompt: a link that leads out is never listed, links
// that stay inside are followed, and a directory reached by two names is listed under the first
// one the walk meets (lib before src).
TEST(CoderPrompt, TheScanStaysInsideTheWorkspace) {
  TempDir dir;
  put(dir / "home/.ssh/id_rsa", "SECRET KEY");
  put(dir / "home/outside.rs", "fn outside() {}");
  put(dir / "ws/src/main.rs", "fn main() {}");
  ASSERT_EQ(::symlink((dir / "home/.ssh/id_rsa").c_str(), (dir / "ws/notes.md").c_str()), 0);
  ASSERT_EQ(::symlink("../home", (dir / "ws/up").c_str()), 0);
  ASSERT_EQ(::symlink("src", (dir / "ws/lib").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir / "ws/src/loop").c_str()), 0);
  Os& os = real_os();
  EXPECT_EQ(shown(scan_workspace(os, dir / "ws", "notes")),
            (std::vector<std::string>{"lib/main.rs"}));
  auto prompt = build_prompt(os, dir / "ws", "read notes.md and outside.rs");
  ASSERT_TRUE(prompt.ok()) << prompt.error().display();
  EXPECT_EQ(prompt->user.find("SECRET"), std::string::npos);
  EXPECT_EQ(prompt->user.find("outside()"), std::string::npos);
  EXPECT_EQ(prompt->included_files, (std::vector<std::string>{"lib/main.rs"}));
}

std::vector<std::string> g_events;
void record(const Diagnostic& d) { g_events.push_back(zirm::testing::event_json(d)); }

// A file too large to fit is checked as a whole as it streams past (a character cut by a read's
// end included), and the cap is announced once.
TEST(CoderPrompt, AFileThatDoesNotFitIsCheckedWholeAndAnnounced) {
  TempDir dir;
  const std::string big = std::string(65535, 'x') + "\xc3\xa9" + std::string(40000, 'y');
  put(dir / "a.md", "small");
  put(dir / "b.md", big);
  put(dir / "c.md", "\xff never read");
  g_events.clear();
  DiagnosticSink previous = set_diagnostic_sink(record);
  auto prompt = build_prompt(real_os(), dir.path, "fix it");
  set_diagnostic_sink(previous);
  ASSERT_TRUE(prompt.ok()) << prompt.error().display();
  EXPECT_EQ(prompt->included_files, (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          R"({"fields":{"cap":"32000","included":"1","total":"3"},"level":"warn",)"
                          R"("message":"zirm-coder context cap reached; dropping remaining files",)"
                          R"("target":"zirm_coder::prompt"})"}));

  put(dir / "b.md", big + "\xc3");  // cut short at its very end
  auto refused = build_prompt(real_os(), dir.path, "fix it");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "workspace error: read " + (dir / "b.md") + ": stream did not contain valid UTF-8");
}

TEST(CoderPrompt, AnUnreadableDirectoryNamesItselfAndAnUnlistableOneIsAnIoError) {
  TempDir dir;
  put(dir / "sub/a.rs", "x");
  tools::testing::FaultyOs unopenable;
  unopenable.fail(tools::testing::Call::Openat2, 1, EACCES);
  EXPECT_EQ(shown(scan_workspace(unopenable, dir.path, "")),
            (std::vector<std::string>{"workspace error: read_dir " + (dir / "sub") +
                                      ": Permission denied (os error 13)"}));
  tools::testing::FaultyOs unlistable;
  unlistable.fail(tools::testing::Call::Getdents, 3, EIO);
  EXPECT_EQ(shown(scan_workspace(unlistable, dir.path, "")),
            (std::vector<std::string>{"io: Input/output error (os error 5)"}));
  EXPECT_EQ(shown(scan_workspace(unlistable, dir / "missing", "")),
            (std::vector<std::string>{"workspace error: read_dir " + (dir / "missing") +
                                      ": No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace zirm::coder
