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

namespace zirm::eval {

// Settings of the `output_matches` evaluator, from the case's `output_match` table.
struct OutputMatch {
  std::vector<std::string> run;          // program, then its arguments
  std::optional<uint64_t> timeout_ms;
  std::vector<std::string> normalize;    // normalisation step names, in order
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

// `dir` and `name` with one "/" between them, unless `dir` is empty (then `name`) or already
// ends with "/".
std::string join_path(std::string_view dir, std::string_view name);

// The case's `case_dir` joined with "workspace". Touches no file.
std::string workspace_fixture(const TestCase& test_case);

// Whether `language` is exactly the four letters "rust" in any mix of ASCII case.
bool is_rust(const TestCase& test_case);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_TEST_CASE_H_
