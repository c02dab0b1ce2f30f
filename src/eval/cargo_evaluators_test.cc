/*
 * Checks the two cargo evaluators and has_rust_test against real trees made in temporary
 * directories. Each evaluator is built over real_os() and given an EvalContext from context(); the
 * language decides whether a case is skipped, and a missing manifest fails it before cargo runs. A
 * script placed first on PATH records how cargo was invoked. A test with the real cargo runs only
 * when cargo is found on PATH.
 */
#include "eval/cargo_evaluators.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir_test_support.h"
#include "eval/internal/scoped_env_test_support.h"
#include "process/run.h"

namespace zirm::eval {
namespace {

namespace fs = std::filesystem;
using zirm::testing::get;
using zirm::testing::put;
using zirm::testing::ScopedEnv;
using zirm::testing::TempDir;

// Only the language and workspace are set; every other field keeps its default.
EvalContext context(std::string language, std::string workspace) {
  EvalContext ctx;
  ctx.test_case.language = std::move(language);
  ctx.workspace = std::move(workspace);
  return ctx;
}

TEST(CargoEvaluators, SkipOtherLanguagesAndFailWithoutAManifest) {
  TempDir dir;
  put(dir / "src/lib.rs", "#[test] fn t() {}\n");
  const RustCompilesEvaluator compiles(real_os());
  const TestsPassEvaluator tests(real_os());
  // Only "rust" in some letter case runs: a trailing space, the short form and the empty string
  // all skip, as "RUST" and "Rust" below show.
  for (const char* language : {"python", "rust ", "rs", ""}) {
    for (const Evaluator* e :
         {static_cast<const Evaluator*>(&compiles), static_cast<const Evaluator*>(&tests)}) {
      const EvalResult r = e->evaluate(context(language, dir.path));
      EXPECT_TRUE(r.skipped && r.passed) << language;
      EXPECT_EQ(r.details, "non-Rust case — skipped");
    }
  }
  for (const Evaluator* e :
       {static_cast<const Evaluator*>(&compiles), static_cast<const Evaluator*>(&tests)}) {
    const EvalResult r = e->evaluate(context("RUST", dir.path + "/"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.details, "no Cargo.toml at " + dir.path + "/Cargo.toml");
    // A workspace named by bytes that are not UTF-8 is shown with U+FFFD in their place.
    EXPECT_EQ(e->evaluate(context("rust", dir / "w\xff")).details,
              "no Cargo.toml at " + dir.path + "/w\ufffd/Cargo.toml");
  }
}

TEST(HasRustTest, SearchesSrcAndTestsOnlyAndFollowsNoLinkBelowThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool found;
  };
  // Matching is by text, so a commented-out attribute counts. Only files ending in lower-case
  // ".rs" with a name before the extension, and only valid UTF-8 text, are searched.
  const Case cases[] = {
      {"in a comment", {{"src/lib.rs", "// #[test]\n"}}, true},
      {"deep under tests", {{"tests/a/b/c/it.rs", "#[test]"}}, true},
      {"benches and examples", {{"benches/b.rs", "#[test]"}, {"examples/e.rs", "#[test]"}}, false},
      {"upper-case extension", {{"src/lib.RS", "#[test]"}}, false},
      {"a name that is only an extension", {{"src/.rs", "#[test]"}}, false},
      {"not UTF-8", {{"src/lib.rs", "#[test] \xff"}}, false},
      {"none", {{"src/lib.rs", "fn main() {}"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, text] : c.files) put(dir / path, text);
    EXPECT_EQ(has_rust_test(real_os(), dir.path), c.found);
  }
  // Links below src that lead elsewhere or back into src, a FIFO and a link to an endless device
  // must all be passed over unread, so the search ends false.
  TempDir dir;
  put(dir / "elsewhere/t.rs", "#[test]");
  fs::create_directories(dir / "src");
  fs::create_directory_symlink(dir / "elsewhere", dir / "src/linked");
  fs::create_directory_symlink(dir / "src", dir / "src/loop");
  ASSERT_EQ(::mkfifo((dir / "src/fifo.rs").c_str(), 0600), 0);  // would block a plain read
  fs::create_symlink("/dev/zero", dir / "src/zero.rs");         // would never end
  EXPECT_FALSE(has_rust_test(real_os(), dir.path));
  // The starting directory itself may be a link.
  TempDir linked;
  // A link given as the starting tests directory is followed, so the file under elsewhere is
  // found.
  fs::create_directory_symlink(dir / "elsewhere", linked / "tests");
  EXPECT_TRUE(has_rust_test(real_os(), linked.path));
}

// A stand-in cargo that writes down how it was run.
TEST(CargoEvaluators, CargoRunsFromPathWithTheAllowedEnvironmentAndATargetInTheWorkspace) {
  TempDir dir;
  const std::string ws = dir / "ws";
  put(ws + "/Cargo.toml", "");
  put(ws + "/src/lib.rs", "#[test] fn t() {}\n");
  const std::string log = dir / "log";
  // The script appends its arguments, working directory and sorted environment to the log. It
  // writes a padded error to stderr and exits 101. The reported details keep only the trimmed line
  // "error: boom".
  put(dir / "bin/cargo",
      "#!/bin/sh\n{ echo \"args: $*\"; echo \"cwd: $(pwd)\"; env | sort | sed 's/^/env: /'; } >> " +
          log + "\nprintf '\\n\\n  error: boom\\n\\n' >&2\nexit 101\n");
  ::chmod((dir / "bin/cargo").c_str(), 0755);
  ScopedEnv env;
  env.set("PATH", dir / "bin" + ":/usr/bin:/bin");
  // Both values are planted so the log can show that the first is replaced by ws/target and the
  // second is never passed to cargo.
  env.set("CARGO_TARGET_DIR", dir / "elsewhere");
  env.set("CARGO_REGISTRY_TOKEN", "secret-token");
  const EvalResult check = RustCompilesEvaluator(real_os()).evaluate(context("rust", ws));
  EXPECT_EQ(check.details, "cargo check failed: error: boom");
  EXPECT_FALSE(check.passed);
  const EvalResult test = TestsPassEvaluator(real_os()).evaluate(context("Rust", ws));
  EXPECT_EQ(test.details, "cargo test failed: error: boom");
  const std::string text = get(log);
  EXPECT_NE(text.find("args: check --quiet --manifest-path " + ws + "/Cargo.toml\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("args: test --quiet --manifest-path " + ws + "/Cargo.toml\n"),
            std::string::npos)
      << text;
  // Cargo runs in the test's own directory, not the workspace; the crate is named by
  // --manifest-path instead.
  EXPECT_NE(text.find("cwd: " + fs::current_path().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env: CARGO_TARGET_DIR=" + ws + "/target\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env: CARGO_NET_OFFLINE=true\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;

  // With no cargo on PATH, the evaluator reports the launch error's system text.
  env.set("PATH", dir / "nothing-here");
  EXPECT_EQ(RustCompilesEvaluator(real_os()).evaluate(context("rust", ws)).details,
            "invoke cargo: No such file or directory (os error 2)");
}

// The real cargo, when there is one: a crate of a manifest and src/lib.rs.
TEST(CargoEvaluators, RealCargoChecksAndTestsACrate) {
  const char* path = ::getenv("PATH");
  // getenv returns null when PATH is unset; an empty search path then finds nothing.
  if (!process::find_program(real_os(), path ? path : "", "cargo"))
    GTEST_SKIP() << "no cargo on PATH";
  TempDir dir;
  put(dir / "Cargo.toml", "[package]\nname = \"probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  put(dir / "src/lib.rs",
      "pub fn two() -> i32 { 2 }\n#[test]\nfn adds() { assert_eq!(two(), 2); }\n");
  EXPECT_EQ(RustCompilesEvaluator(real_os()).evaluate(context("rust", dir.path)).details,
            "cargo check succeeded");
  EXPECT_EQ(TestsPassEvaluator(real_os()).evaluate(context("rust", dir.path)).details,
            "cargo test succeeded");
  // The target directory is placed inside the crate even if CARGO_TARGET_DIR is set elsewhere in
  // the environment.
  EXPECT_TRUE(fs::is_directory(dir / "target"));

  put(dir / "src/lib.rs",
      "pub fn two() -> i32 { 2 }\n#[test]\nfn adds() { assert_eq!(two(), 3); }\n");
  const EvalResult failing = TestsPassEvaluator(real_os()).evaluate(context("rust", dir.path));
  EXPECT_FALSE(failing.passed);
  // rfind with position 0 equals 0 only when the details begin with the prefix.
  EXPECT_EQ(failing.details.rfind("cargo test failed: ", 0), 0u) << failing.details;

  put(dir / "src/lib.rs", "pub fn two() -> i32 { \"two\" }\n");
  const EvalResult broken = RustCompilesEvaluator(real_os()).evaluate(context("rust", dir.path));
  EXPECT_FALSE(broken.passed);
  // The compiler's first error line follows the prefix directly.
  EXPECT_EQ(broken.details.rfind("cargo check failed: error[E0308]: mismatched types", 0), 0u)
      << broken.details;
}

}  // namespace
}  // namespace zirm::eval
