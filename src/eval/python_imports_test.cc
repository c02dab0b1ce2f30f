/*
 * Tests for the Python import check. They cover line parsing on sample sources, dotted-prefix
 * lookup, the workspace walk over real temporary trees with links and FIFOs, and end-to-end
 * verdicts of the evaluator. The verdict tests write a surface file in a case directory and output
 * files under a `ws` workspace below it.
 */
#include "eval/internal/python_imports.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir_test_support.h"

namespace zirm::eval {
namespace {

namespace fs = std::filesystem;
using zirm::testing::put;
using zirm::testing::TempDir;

// Renders records as space-separated "line:module" with "/name" added when a name is present, so
// one string compares a whole extraction.
std::string shown(const std::vector<ImportRecord>& records) {
  std::string out;
  for (const ImportRecord& r : records) {
    if (!out.empty()) out += " ";
    out += std::to_string(r.line) + ":" + r.module + (r.name ? "/" + *r.name : "");
  }
  return out;
}

TEST(ExtractImports, ReadsEachLineByTheTwoPatterns) {
  // Each pair is a source and its expected rendering. They include multi-line parenthesised
  // imports reduced to the module, relative imports dropped, CRLF endings, indented and quoted
  // lines still counted, Unicode separators, and keywords joined to neighbouring words not
  // matching.
  const std::pair<std::string, std::string> cases[] = {
      {"import os, sys", "1:os 1:sys"},
      {"import numpy as np", "1:numpy"},
      {"  import os.path as osp", "1:os.path"},
      {"import a,  , b", "1:a 1:b"},
      {"from . import x\nfrom .pkg import y", ""},
      {"from __future__ import annotations", "1:__future__/annotations"},
      {"from pkg import (a, b)", "1:pkg/a 1:pkg/b"},
      {"from pkg import (\n    a,\n)", "1:pkg"},
      {"from pkg import *", "1:pkg"},
      {"from fake import a, b", "1:fake/a 1:fake/b"},
      {"x = 1\r\nimport json\r\n", "2:json"},
      {"def f():\n    import csv\n", "2:csv"},
      {"\"\"\"\nimport this\n\"\"\"", "2:this"},
      {"from\u00a0mödule.sub import\u3000x", "1:mödule.sub/x"},  // Unicode white space and letters
      {"from a-b import c", "1:a-b/c"},
      {"importer = 1\nfrom x importy", ""},
      {"import", ""},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(shown(extract_imports(source)), expected);
  }
}

TEST(ModuleKnown, TestsDottedPrefixes) {
  // Pins the standard set at 35 names, so adding or removing one must update this count.
  const auto known = python_stdlib_modules();
  EXPECT_EQ(known.size(), 35u);
  EXPECT_TRUE(module_known(known, "os"));
  EXPECT_TRUE(module_known(known, "os.path"));
  EXPECT_FALSE(module_known(known, "osx"));
  EXPECT_FALSE(module_known(known, "xml.etree.ElementTree"));
  // A known dotted name does not make its parent known, but it does make its children known.
  EXPECT_FALSE(module_known({{"a.b"}}, "a"));
  EXPECT_TRUE(module_known({{"a.b"}}, "a.b.c"));
}

TEST(CollectPythonFiles, SkipsToolDirectoriesAndWalksEachDirectoryOnce) {
  TempDir dir;
  // Covers an unskipped hidden directory (.tox), each skipped directory, an upper-case extension,
  // a `.pyi` file, a bare ".py" name and a hidden file in a subdirectory.
  for (const char* path :
       {"a.py", "pkg/b.py", ".tox/c.py", ".venv/x.py", "venv/x.py", ".git/x.py", "target/x.py",
        "__pycache__/x.py", "node_modules/x.py", "a.PY", "a.pyi", ".py", "pkg/.hidden.py"}) {
    put(dir / path, "import os\n");
  }
  // A file with a byte that is not UTF-8 is left out of the collected files.
  put(dir / "bad.py", "import os \xff\n");
  // Two links to the root: without a record of the directories seen, the walk is exponential.
  fs::create_directory_symlink(dir.path, dir / "pkg/up");
  fs::create_directory_symlink(dir.path, dir / "pkg/up2");
  // A FIFO and a link to /dev/zero named `.py` must neither block the walk nor appear in the
  // result.
  ASSERT_EQ(::mkfifo((dir / "fifo.py").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.py");
  std::vector<std::string> paths;
  for (const SourceFile& f : collect_python_files(real_os(), dir.path))
    paths.push_back(f.relative_path);
  std::sort(paths.begin(), paths.end());
  // Of the entries created, only these four are expected back.
  EXPECT_EQ(paths, (std::vector<std::string>{".tox/c.py", "a.py", "pkg/.hidden.py", "pkg/b.py"}));
}

// Builds the context that `evaluate` reads: language, case directory holding the surface file, and
// workspace.
EvalContext context(std::string language, std::string case_dir, std::string workspace) {
  EvalContext ctx;
  ctx.test_case.language = std::move(language);
  ctx.test_case.case_dir = std::move(case_dir);
  ctx.workspace = std::move(workspace);
  return ctx;
}

TEST(PythonImports, VerdictsAndDetails) {
  struct Case {
    const char* name;
    std::string language;
    std::optional<std::string> surface;
    std::vector<std::pair<std::string, std::string>> files;
    bool passed, skipped;
    double score;
    std::string details;
  };
  // The cases cover each skip, each pass message and two scored failures. Files inside the
  // workspace are not modules ("local files are not modules"), and one line importing two names
  // from one unknown module is listed twice.
  const Case cases[] = {
      {"python3", "python3", "{}", {}, true, true, 1.0, "non-Python case — skipped"},
      {"no surface",
       "Python",
       std::nullopt,
       {},
       true,
       true,
       1.0,
       "no python_surface.json — module check skipped"},
      {"surface not UTF-8",
       "python",
       "{\"modules\": [\"\xff\"]}",
       {},
       true,
       true,
       1.0,
       "no python_surface.json — module check skipped"},
      {"no files", "python", "{}", {}, true, false, 1.0, "no Python files in output"},
      {"no imports",
       "python",
       "[]",
       {{"a.py", "x = 1\n"}},
       true,
       false,
       1.0,
       "no imports to resolve"},
      {"all known",
       "python",
       "{\"version\": 2, \"modules\": [\"requests\"]}",
       {{"a.py", "import requests.adapters\nimport os\n"}},
       true,
       false,
       1.0,
       "2/2 imports resolve to real modules"},
      {"array form",
       "python",
       "[[\"requests\"]]",
       {{"a.py", "import requests\n"}},
       true,
       false,
       1.0,
       "1/1 imports resolve to real modules"},
      {"local files are not modules",
       "python",
       "{}",
       {{"pkg/util.py", ""}, {"main.py", "import util\n"}},
       false,
       false,
       0.0,
       "1 fabricated module import(s) [module-level/crawl]: main.py:1 `util`"},
      {"sorted files",
       "python",
       "{}",
       {{"b.py", "\n\nimport fake\n"}, {"a.py", "import nope\nimport os\n"}},
       false,
       false,
       1.0 / 3.0,
       "2 fabricated module import(s) [module-level/crawl]: a.py:1 `nope`, b.py:3 `fake`"},
      {"one line, two items",
       "python",
       "{}",
       {{"a.py", "from fake import a, b\n"}},
       false,
       false,
       0.0,
       "2 fabricated module import(s) [module-level/crawl]: a.py:1 `fake`, a.py:1 `fake`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "ws");
    // A case without a surface writes no file, which gives the "no python_surface.json" skip.
    if (c.surface) put(dir / "python_surface.json", *c.surface);
    for (const auto& [path, text] : c.files) put(dir / ("ws/" + path), text);
    const EvalResult r =
        PythonImportsEvaluator(real_os()).evaluate(context(c.language, dir.path, dir / "ws"));
    EXPECT_EQ(r.evaluator, "python_imports");
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_DOUBLE_EQ(r.score, c.score);
    EXPECT_EQ(r.details, c.details);
  }
}

TEST(PythonImports, AnInvalidSurfaceFailsWithTheReadersMessage) {
  // Non-object text, trailing text, a non-string module, a repeated key and a second array element
  // must each fail with the path in the message.
  for (const char* text :
       {"null", "{} {}", "{\"modules\": [1]}", "{\"modules\": [], \"modules\": []}", "[[], []]"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    put(dir / "python_surface.json", text);
    const EvalResult r =
        PythonImportsEvaluator(real_os()).evaluate(context("python", dir.path, dir.path));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.score, 0.0);
    EXPECT_EQ(r.details.rfind("invalid " + (dir / "python_surface.json") + ": ", 0), 0u)
        << r.details;
  }
  // A surface file that is a FIFO is no surface file, and does not block.
  TempDir dir;
  // A FIFO in place of the surface file must be treated as missing rather than read, which would
  // wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "python_surface.json").c_str(), 0600), 0);
  EXPECT_EQ(
      PythonImportsEvaluator(real_os()).evaluate(context("python", dir.path, dir.path)).details,
      "no python_surface.json — module check skipped");
}

// A surface file that is another file's name, a link out of the case or a second name of a file
// outside it, is no surface file: nothing of the file it names shows in the details.
TEST(PythonImports, ASurfaceFileFromOutsideTheCaseIsNotRead) {
  // A file outside the case directory whose contents must never show in the result details.
  TempDir root;
  const std::string secret = root / "secrets.json";
  put(secret, "[\"hunter2\"]");
  // Runs once with a symbolic link and once with a hard link, each to the outside file; both must
  // give the skip.
  for (auto make : {::symlink, ::link}) {
    const std::string dir = root / "case";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(make(secret.c_str(), (dir + "/python_surface.json").c_str()), 0);
    const EvalResult r = PythonImportsEvaluator(real_os()).evaluate(context("python", dir, dir));
    EXPECT_EQ(r.details, "no python_surface.json — module check skipped");
    EXPECT_TRUE(r.skipped);
  }
}

}  // namespace
}  // namespace zirm::eval
