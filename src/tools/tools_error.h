// The one failure value of the file tools (read, search, the directory walk, whole-file writes and
// the diff applier): a kind and a message text, which is all that reaches Python. Every text the
// tools produce is made by one of the functions below, so the wording lives in one place.
#ifndef ZIRM_TOOLS_TOOLS_ERROR_H_
#define ZIRM_TOOLS_TOOLS_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zirm::tools {

struct ToolsError {
  enum class Kind : uint8_t {
    Io,             // a system call or the input and output layer
    Read,           // read and the confined read refused the file
    Search,         // the search pattern
    Refused,        // a write's lexical guards
    Diff,           // the diff parser
    Apply,          // the diff applier
    OpenDirectory,  // a walk could not open `directory`; the message is the system's
    ListDirectory,  // a walk could not list `directory`; the message is the system's
  };
  std::string message;
  Kind kind = Kind::Io;
  // OpenDirectory, ListDirectory: the directory the walk stopped in, relative to its root ("" for
  // the root itself).
  std::string directory;

  const std::string& display() const { return message; }

  // The platform's description of a positive errno, then " (os error {code})".
  static ToolsError os(int code);
  // Failures the input and output layer reports by its own text.
  static ToolsError write_zero();    // "failed to write whole buffer"
  static ToolsError invalid_utf8();  // "stream did not contain valid UTF-8"
  static ToolsError nul_in_path();   // "file name contained an unexpected NUL byte"

  // read and the confined read.
  static ToolsError file_too_large(uint64_t size, uint64_t max);
  static ToolsError not_valid_utf8(std::string_view inner);  // "file is not valid UTF-8: {inner}"
  static ToolsError not_a_regular_file(std::string_view path);

  // search.
  static ToolsError invalid_regex(std::string_view description);

  // Writes: the lexical guards.
  static ToolsError escapes_workspace(std::string_view path);
  static ToolsError inside_git_directory(std::string_view path);
  static ToolsError names_no_file(std::string_view path);

  // The diff parser.
  static ToolsError no_file_patches();
  static ToolsError expected_plus_header(uint64_t line);
  static ToolsError no_target_path(std::string_view plus_line);
  static ToolsError no_hunks(std::string_view target);
  static ToolsError malformed_hunk_header(std::string_view header);
  static ToolsError empty_number();
  static ToolsError invalid_digit();
  static ToolsError number_too_large();
  static ToolsError hunk_outside_file_patch(uint64_t line);
  static ToolsError unsupported_git_header(std::string_view header);
  static ToolsError git_section_without_patch(std::string_view diff_line);
  static ToolsError binary_files(std::string_view diff_line);

  // The diff applier.
  static ToolsError hunk_not_found(uint64_t old_start, uint64_t window,
                                   std::string_view first_line);
  static ToolsError hunk_ambiguous(uint64_t old_start, uint64_t first, uint64_t second,
                                   uint64_t window);
  static ToolsError hunk_overlaps(uint64_t old_start, uint64_t line);
  static ToolsError too_much_work(uint64_t old_start);
  static ToolsError creation_of_existing(std::string_view target);
  static ToolsError edit_needs_one_file(uint64_t found);
};

template <class T>
using TResult = Result<T, ToolsError>;
using TStatus = Status<ToolsError>;

// Text for messages from bytes that may not be UTF-8: each maximal invalid sequence becomes
// U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_TOOLS_ERROR_H_
