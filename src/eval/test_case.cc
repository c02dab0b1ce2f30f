/*
 * Derives a case's workspace path and tests its language, byte by byte after folding ASCII
 * capitals, so "Rust" and "RUST" count but " rust" does not.
 */
#include "eval/test_case.h"

namespace zirm::eval {

std::string workspace_fixture(const TestCase& test_case) {
  return join_path(test_case.case_dir, "workspace");
}

bool is_rust(const TestCase& test_case) {
  const std::string& lang = test_case.language;
  if (lang.size() != 4) return false;
  static constexpr char kRust[] = "rust";
  for (size_t i = 0; i < 4; ++i) {
    char c = lang[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRust[i]) return false;
  }
  return true;
}

}  // namespace zirm::eval
