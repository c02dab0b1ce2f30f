// One evaluation case as read from a case directory: the record `TestCase` with its sub-records
// `OutputMatch` and `MockResponse`. All three are plain values that own their texts; copying a
// case copies everything and nothing changes a case after loading. Texts are UTF-8; `case_dir` is
// a path, a byte string of the operating system.
#ifndef ZIRM_EVAL_TEST_CASE_H_
#define ZIRM_EVAL_TEST_CASE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "common/result.h"
#include "eval/case_error.h"

namespace zirm::eval {

// Settings of the `output_matches` evaluator, from the case's `output_match` table.
struct OutputMatch {
  std::vector<std::string> run;  // program, then its arguments
  std::optional<uint64_t> timeout_ms;
  std::vector<std::string> normalize;  // normalisation step names, in order
  std::optional<double> epsilon;
  std::optional<std::string> extract_pattern;
};

// The case's canned model reply.
struct MockResponse {
  std::string content;
};

inline constexpr std::string_view kDefaultDifficulty = "L1";

struct TestCase {
  std::string name;
  std::string description;
  std::string language;
  std::string prompt;
  std::vector<std::string> evaluators;
  std::vector<std::string> expected_patterns;
  std::optional<std::string> expected_output;
  std::optional<OutputMatch> output_match;
  MockResponse mock_response;
  std::string difficulty{kDefaultDifficulty};
  // The directory the case was loaded from, exactly as given (neither absolute nor resolved).
  std::string case_dir;
};

// The largest case.toml read; a larger one fails as too large, before the parser sees it.
inline constexpr uint64_t kMaxCaseFileBytes = uint64_t{4} << 20;

// Reads the case in `dir`: `dir`/case.toml (read as a case file, eval/internal/case_file.h: opened
// once, beneath dir, without blocking, so a FIFO or a device there fails at once; a regular file
// with no other name, of at most kMaxCaseFileBytes), then tests that `dir`/workspace exists.
// Failures, in the order they are tested, with their kinds:
//   MissingCaseFile  "missing case.toml in {dir}"      no entry at dir/case.toml (links followed)
//   OutsideCase      "refusing to read '{dir/case.toml}': it leads out of '{dir}'"
//                                                      a link that leaves dir; nothing of the file
//                                                      is given, as for those below
//                    "refusing to read '{dir/case.toml}': it has {n} hard links"
//                    "refusing to read '{dir/case.toml}': it was replaced while it was opened"
//                    "refusing to read '{dir/case.toml}': it is a symbolic link"
//                                                      any link, on a kernel without openat2
//                    "refusing to read '{dir/case.toml}': {the system's text}"
//                                                      /proc cannot tell whether it was replaced
//   Unreadable       the read failure's own text       not a readable regular file, too large
//   NotUtf8          "stream did not contain valid UTF-8"
//   Parse            "parse {dir/case.toml}: {framed report}"
//                                                      TOML syntax, a wrong type, a value out of
//                                                      range or a missing required key
//   NoWorkspace      "case {name} declares no workspace fixture at {dir/workspace}"
// Keys of a table are read in ascending byte order of their names, the first failing conversion
// is the one reported, then the first absent required key (name, description, language, prompt,
// evaluators, mock_response; content inside mock_response). Unknown keys are not looked at.
// `case_dir` is `dir` exactly as given. Paths in messages show invalid UTF-8 as U+FFFD.
CaseResult<TestCase> load_dir(Os& os, std::string_view dir);

// The case in `text`, the bytes of a case.toml; `shown_path` names the file in the messages, as
// load_dir's do (NotUtf8 "stream did not contain valid UTF-8", Parse "parse {shown_path}: {framed
// report}"). The fields are read by the rows of eval/case_format.h.
// `case_dir` is left empty.
CaseResult<TestCase> read_case(std::string_view text, std::string_view shown_path);

// Every case directory right below `cases_dir`, in ascending byte order of the entries' names: an
// entry is loaded when it is (or links to) a directory holding an entry case.toml; anything else,
// a dangling link included, is passed over. All cases or the first failure (load_dir's error
// unchanged); also NoCasesDir "cases dir does not exist: {cases_dir}" and CasesDirUnlisted, the
// system's text, when the directory cannot be listed.
CaseResult<std::vector<TestCase>> load_all(Os& os, std::string_view cases_dir);

// The directory "cases" under the evaluation library's source directory, fixed at build time,
// whether or not it exists.
std::string default_cases_dir();

// The case's `case_dir` joined with "workspace". Touches no file.
std::string workspace_fixture(const TestCase& test_case);

// Whether `language` is exactly the four letters "rust" in any mix of ASCII case.
bool is_rust(const TestCase& test_case);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_TEST_CASE_H_
