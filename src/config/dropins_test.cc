/*
 * Tests drop-in listing and loading, and how resolution treats project-local and working-directory
 * configuration. Tests that check diagnostics swap in a recording sink around the calls and then
 * restore the previous one. Scene gives each resolver test a fresh home with the working directory
 * below it. The cases cover filtering and order, whole-entry replacement, warnings on malformed
 * files, project over user precedence, loadouts restricted to the configuration directory, the
 * built-in backend, and project drop-ins whose links lead out of the project.
 */
#include "config/internal/dropins.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/diagnostics.h"
#include "common/temp_dir_test_support.h"
#include "config/resolver.h"

namespace zirm::config {
namespace {

using testing::put;
using testing::TempDir;

// Shared by collect; the test clears it before installing the sink.
std::vector<std::string> g_warned;
// Keeps only target, message and the path field, so the expected lines do not depend on the
// wording of decode errors.
void collect(const Diagnostic& d) {
  std::string line = std::string(d.target) + " " + std::string(d.message);
  for (const auto& [k, v] : d.fields) {
    if (k == "path") line += " " + std::string(v);
  }
  g_warned.push_back(line);
}

TEST(Dropins, OnlyTomlEntriesInNameOrder) {
  TempDir dir;
  for (const char* n :
       {"b.toml", "a.b.toml", ".toml", "x.TOML", "x.toml.bak", "notes.txt", "a.toml"})
    put(dir / n, "");
  Os os;
  EXPECT_EQ(toml_dropin_entries(os, dir.path),
            (std::vector<std::string>{dir / "a.b.toml", dir / "a.toml", dir / "b.toml"}));
  EXPECT_EQ(dropin_stem(dir / "a.b.toml"), "a.b");
  EXPECT_TRUE(toml_dropin_entries(os, dir / "missing").empty());
}

TEST(Dropins, EntriesReplaceByNameAndMalformedFilesAreSkippedWithADiagnostic) {
  TempDir dir;
  put(dir / "crews/alpha.toml", "planner = \"p2\"\n");
  // This file is expected to fail decoding and produce the crew warning.
  put(dir / "crews/broken.toml", "navigator = \"n\"\n");  // no planner
  put(dir / "bundles/notes.toml", "about = \"new\"\n");
  put(dir / "bundles/bad.toml", "about = [\n");
  put(dir / "dgx/b.toml", "ollama = \"http://b\"\n");
  // The stem "a" wins over this name key.
  put(dir / "dgx/a.toml", "name = \"other\"\nollama = \"http://a\"\n");
  put(dir / "dgx/spark.toml", "ollama = \"http://spark2\"\n");
  put(dir / "loadouts/fast.toml", "model = \"m\"\n");
  Config c;
  // A pre-existing entry with navigator set shows that a drop-in replaces the whole entry rather
  // than merging fields.
  c.crews["alpha"] = Crew{};
  c.crews["alpha"].planner = "p1";
  c.crews["alpha"].navigator = "kept?";
  c.dgx.emplace();
  // "spark" exists before loading, so spark.toml must replace it at index 0.
  c.dgx->nodes.push_back(DgxNode{.name = "spark"});
  g_warned.clear();
  // The sink is global, so the previous one is restored right after the loads.
  DiagnosticSink previous = set_diagnostic_sink(collect);
  Os os;
  load_bundle_dropins(os, c, dir / "bundles");
  load_loadout_dropins(os, c, dir / "loadouts");
  load_crew_dropins(os, c, dir / "crews");
  load_dgx_node_dropins(os, c, dir / "dgx");
  set_diagnostic_sink(previous);
  EXPECT_EQ(c.crews.at("alpha").planner, "p2");
  EXPECT_EQ(c.crews.at("alpha").navigator, std::nullopt);  // replaced whole
  EXPECT_EQ(c.crews.count("broken"), 0u);
  EXPECT_EQ(c.bundles.at("notes").about, std::optional<std::string>("new"));
  EXPECT_EQ(c.loadouts.at("fast").model, std::optional<std::string>("m"));
  ASSERT_EQ(c.dgx->nodes.size(), 3u);
  EXPECT_EQ(c.dgx->nodes[0].ollama,
            std::optional<std::string>("http://spark2"));  // replaced where it stood
  EXPECT_EQ(c.dgx->nodes[1].name, "a");
  EXPECT_EQ(c.dgx->nodes[2].name, "b");
  // Warnings follow call order, bundles then crews; loadouts and dgx emit none.
  EXPECT_EQ(
      g_warned,
      (std::vector<std::string>{
          "zirm_core::config::profile skipping malformed bundle file " + (dir / "bundles/bad.toml"),
          "zirm_core::config::crew skipping malformed crew file " + (dir / "crews/broken.toml")}));
}

// A home, a working directory below it and the environment of one resolution; all restored after.
struct Scene {
  // Saves the working directory and clears the variables that could redirect resolution. It then
  // points HOME into the temp dir and moves into home/src/app, so project configuration in
  // home/src/.zirm sits in a parent of the working directory.
  Scene() {
    ::getcwd(cwd, sizeof cwd);
    for (const char* v :
         {"ZIRM_CONFIG", "ZIRM_CONFIG_DIR", "USERPROFILE", "ZIRM_PROVIDER", "OLLAMA_HOST"})
      ::unsetenv(v);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    testing::fs::create_directories(dir / "home/src/app");
    EXPECT_EQ(::chdir((dir / "home/src/app").c_str()), 0);
  }
  // Returns to the saved directory before TempDir, declared after, is removed.
  ~Scene() { EXPECT_EQ(::chdir(cwd), 0); }
  std::string home(const char* rel) const { return dir / ("home/" + std::string(rel)); }
  TempDir dir;
  char cwd[4096];
};

// The user file gives servers a and b. The project file appends c with arrays = "append", so only
// the third server is project-local. The project bundle x overrides the user one, and the project
// loadout is refused with one notice.
TEST(Resolve, ProjectServersAreMarkedAndProjectBundlesWin) {
  Scene s;
  put(s.home(".zirm/config.toml"),
      "[[mcp_servers]]\nname = \"a\"\ncommand = \"a\"\n[[mcp_servers]]\nname = \"b\"\ncommand = "
      "\"b\"\n");
  put(s.home("src/.zirm/config.toml"),
      "[merge]\narrays = \"append\"\n[[mcp_servers]]\nname = \"c\"\ncommand = \"c\"\n");
  put(s.home(".zirm/bundles/x.toml"), "about = \"user\"\n");
  put(s.home("src/.zirm/bundles/x.toml"), "about = \"project\"\n");
  put(s.home("src/.zirm/loadouts/fast.toml"), "model = \"project\"\n");
  Os os;
  Notices notices;
  auto c = resolve_with_overrides(os, notices);
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_EQ(c->mcp_servers.size(), 3u);
  EXPECT_EQ((std::vector<bool>{c->mcp_servers[0].project_local, c->mcp_servers[1].project_local,
                               c->mcp_servers[2].project_local}),
            (std::vector<bool>{false, false, true}));
  EXPECT_EQ(c->bundles.at("x").about, std::optional<std::string>("project"));
  EXPECT_EQ(c->loadouts.count("fast"), 0u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].text.find("loadouts drop-ins come only from your configuration directory"),
            std::string::npos);
  EXPECT_TRUE(c->unkeyed_flag);  // only the built-in backend stands in
}

TEST(Resolve, AWorkingDirectoryFileMarksEverythingAndStagesTheBuiltinBackend) {
  Scene s;
  // A zirm.toml in the working directory marks its server project-local, but its backend "x" is
  // not taken.
  put(s.home("src/app/zirm.toml"),
      "[[mcp_servers]]\nname = \"a\"\ncommand = \"a\"\n[[backends]]\nname = \"x\"\nendpoint = "
      "\"http://x\"\n");
  Os os;
  Notices notices;
  auto c = resolve_with_overrides(os, notices);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->mcp_servers.size(), 1u);
  EXPECT_TRUE(c->mcp_servers[0].project_local);
  ASSERT_EQ(c->backends.size(), 1u);
  // Only the built-in backend named "ollama" is present.
  EXPECT_EQ(c->backends[0].name, "ollama");
  EXPECT_TRUE(c->unkeyed_flag);
  // An operator drop-in supplies a backend instead.
  put(s.home(".zirm/backends/gpu.toml"), "endpoint = \"http://gpu\"\n");
  c = resolve_with_overrides(os, notices);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->backends.size(), 1u);
  EXPECT_EQ(c->backends[0].name, "gpu");
  EXPECT_FALSE(c->unkeyed_flag);
}

// Unlike collect, record keeps every field, so any diagnostic that quoted file contents would show
// up here.
std::vector<std::string> g_events;
void record(const Diagnostic& d) {
  std::string line(d.message);
  for (const auto& [k, v] : d.fields) line += " " + std::string(k) + "=" + std::string(v);
  g_events.push_back(line);
}

// A project drop-in whose real path leaves the project (a link into the home, or a bundles
// directory that is one) is passed over with a notice, and nothing quotes the file it leads to.
TEST(Resolve, AProjectDropInLeadingOutIsPassedOverUnquoted) {
  Scene s;
  // A file outside the project that must never be quoted in a notice or diagnostic.
  put(s.home(".aws/credentials"), "[default]\naws_secret_access_key = SECRET-KEY\n");
  put(s.home("src/.zirm/config.toml"), "");
  put(s.home("src/.zirm/bundles/notes.toml"), "about = \"project\"\n");
  // Seen from src/.zirm/bundles, three ".." steps reach the home, so this link leads outside
  // home/src.
  ASSERT_EQ(::symlink("../../../.aws/credentials", s.home("src/.zirm/bundles/aws.toml").c_str()),
            0);
  put(s.home("src/shared/team.toml"), "about = \"team\"\n");
  // This link resolves to src/shared/team.toml, still inside the project, so it is loaded.
  ASSERT_EQ(::symlink("../../shared/team.toml", s.home("src/.zirm/bundles/team.toml").c_str()), 0);
  Os os;
  Notices notices;
  g_events.clear();
  DiagnosticSink previous = set_diagnostic_sink(record);
  auto c = resolve_with_overrides(os, notices);
  set_diagnostic_sink(previous);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->bundles.count("aws"), 0u);
  EXPECT_EQ(c->bundles.at("notes").about, std::optional<std::string>("project"));
  EXPECT_EQ(c->bundles.at("team").about,
            std::optional<std::string>("team"));  // stays in the project
  // On failure, the first event is printed.
  EXPECT_TRUE(g_events.empty()) << g_events[0];
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "zirm: warning: ignoring " + s.home("src/.zirm/bundles/aws.toml") +
                                 ": it leads out of " + s.home("src"));

  // The whole bundles directory linked out: each of its files is passed over.
  testing::fs::remove_all(s.home("src/.zirm/bundles"));
  // The whole bundles directory now links to home/.aws. The rename gives the credentials file a
  // .toml name so it gets listed.
  ASSERT_EQ(::symlink("../../.aws", s.home("src/.zirm/bundles").c_str()), 0);
  ASSERT_EQ(::rename(s.home(".aws/credentials").c_str(), s.home(".aws/credentials.toml").c_str()),
            0);
  notices.clear();
  previous = set_diagnostic_sink(record);
  c = resolve_with_overrides(os, notices);
  set_diagnostic_sink(previous);
  ASSERT_TRUE(c.ok()) << c.error().display();
  // notes.toml went with the removed directory, so nothing is loaded.
  EXPECT_TRUE(c->bundles.empty());
  EXPECT_TRUE(g_events.empty()) << g_events[0];
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "zirm: warning: ignoring " +
                                 s.home("src/.zirm/bundles/credentials.toml") +
                                 ": it leads out of " + s.home("src"));
}

}  // namespace
}  // namespace zirm::config
