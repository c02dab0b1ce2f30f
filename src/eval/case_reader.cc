// case.toml into a TestCase, read by the case's field rows (eval/case_format.h) on the section
// reader's plain road.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_error.h"
#include "common/os.h"
#include "common/utf8.h"
#include "config/node.h"
#include "config/section_reader.h"
#include "eval/case_format.h"
#include "eval/internal/case_file.h"
#include "eval/test_case.h"
#include "toml/document.h"

namespace zirm::eval {
namespace {

std::string shown(std::string_view path) {
  std::string out;
  append_utf8_lossy(path, out);
  return out;
}

// Whether the status of `path` can be read, links followed; `st` receives it.
bool status_of(Os& os, const std::string& path, struct stat* st) {
  // A NUL would cut the path short: nothing can be named so.
  if (path.find('\0') != std::string::npos) return false;
  return os.stat(path.c_str(), st) == 0;
}

}  // namespace

CaseResult<TestCase> read_case(std::string_view text, std::string_view shown_path) {
  if (!is_utf8(text))
    return err(CaseError{CaseError::Kind::NotUtf8, std::string(kNotUtf8StreamText)});
  auto parse_failure = [&](std::string_view framed) {
    return err(CaseError{CaseError::Kind::Parse,
                         "parse " + std::string(shown_path) + ": " + std::string(framed)});
  };
  // The parser takes its own copy; a refusal is framed against `text`.
  auto doc = toml::Document::parse(std::string(text));
  if (!doc.ok()) return parse_failure(doc.error().display(text));
  auto test_case = config::read(kTestCase, config::Node(doc->root(), config::FileRoad::Plain));
  if (!test_case.ok()) return parse_failure(test_case.error().display(doc->text()));
  return std::move(test_case).value();
}

CaseResult<TestCase> load_dir(Os& os, std::string_view dir) {
  const std::string toml_path = join_path(dir, "case.toml");
  struct stat st;
  if (!status_of(os, toml_path, &st))
    return err(CaseError{CaseError::Kind::MissingCaseFile, "missing case.toml in " + shown(dir)});
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_case_file(os, dir, "case.toml", kMaxCaseFileBytes));
  ZIRM_ASSIGN_OR_RETURN(TestCase test_case, read_case(text, shown(toml_path)));
  test_case.case_dir.assign(dir);
  const std::string workspace = join_path(dir, "workspace");
  if (!status_of(os, workspace, &st)) {
    return err(CaseError{
        CaseError::Kind::NoWorkspace,
        "case " + test_case.name + " declares no workspace fixture at " + shown(workspace)});
  }
  return test_case;
}

CaseResult<std::vector<TestCase>> load_all(Os& os, std::string_view cases_dir) {
  const std::string dir(cases_dir);
  struct stat st;
  if (!status_of(os, dir, &st))
    return err(
        CaseError{CaseError::Kind::NoCasesDir, "cases dir does not exist: " + shown(cases_dir)});
  std::vector<std::string> names;
  if (int rc = os.list_dir(dir.c_str(), &names); rc < 0)
    return err(CaseError{CaseError::Kind::CasesDirUnlisted, os_error_text(-rc)});
  // std::string orders by unsigned bytes, a prefix first.
  std::sort(names.begin(), names.end());
  std::vector<TestCase> cases;
  for (const std::string& name : names) {
    const std::string path = join_path(cases_dir, name);
    if (!status_of(os, path, &st) || !S_ISDIR(st.st_mode)) continue;
    if (!status_of(os, join_path(path, "case.toml"), &st)) continue;
    ZIRM_ASSIGN_OR_RETURN(TestCase test_case, load_dir(os, path));
    cases.push_back(std::move(test_case));
  }
  return cases;
}

}  // namespace zirm::eval
