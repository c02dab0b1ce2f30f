/*
 * Builds every ToolsError the file tools return, pairing each fixed wording with the kind that
 * says which stage failed. Two local helpers cover the common shapes: quoted wraps a path in
 * single quotes between a head and a tail, and with_number appends a decimal count. Any path,
 * header or diff line that may hold arbitrary bytes is passed through lossy UTF-8 conversion, so a
 * message is always valid text whatever the input. The only state involved is the returned value.
 */
#include "tools/tools_error.h"

#include "common/common_error.h"
#include "common/os.h"
#include "common/text.h"
#include "common/utf8.h"

namespace zirm::tools {

namespace {

// "{head}'{path}'{tail}" with the path shown as text.
ToolsError quoted(ToolsError::Kind kind, std::string_view head, std::string_view path,
                  std::string_view tail) {
  // Head text first, then the quoted path, then the tail; for example not_a_regular_file("a/b")
  // gives "refusing to read 'a/b': not a regular file".
  std::string m(head);
  m.push_back('\'');
  // The path may not be UTF-8, so each invalid sequence becomes U+FFFD rather than passing raw
  // bytes into the message.
  append_utf8_lossy(path, m);
  m.push_back('\'');
  m.append(tail);
  return {std::move(m), kind};
}

// The tail defaults to empty, so a message can end on the number itself, as edit_needs_one_file(2)
// gives "edit expects a diff of exactly one file, found 2".
ToolsError with_number(ToolsError::Kind kind, std::string_view head, uint64_t n,
                       std::string_view tail = {}) {
  std::string m(head);
  append_u64(n, m);
  m.append(tail);
  return {std::move(m), kind};
}

}  // namespace

// Converts into a fresh string, so callers can join the result to a message with operator+.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(bytes, out);
  return out;
}

ToolsError ToolsError::os(int code) { return {os_error_text(code), Kind::Io}; }

ToolsError ToolsError::write_zero() { return {std::string(kWroteNothingText), Kind::Io}; }
ToolsError ToolsError::invalid_utf8() { return {std::string(kNotUtf8StreamText), Kind::Io}; }
ToolsError ToolsError::nul_in_path() { return {std::string(kNulInFileNameText), Kind::Io}; }

// Gives, for example, size 5000000 and max 1048576 as "file too large: 5000000 bytes (max
// 1048576)".
ToolsError ToolsError::file_too_large(uint64_t size, uint64_t max) {
  std::string m = "file too large: ";
  append_u64(size, m);
  m += " bytes (max ";
  append_u64(max, m);
  m.push_back(')');
  return {std::move(m), Kind::Read};
}

ToolsError ToolsError::not_valid_utf8(std::string_view inner) {
  // The inner text is appended unchanged, not lossily converted, so the caller must already pass
  // valid text.
  return {"file is not valid UTF-8: " + std::string(inner), Kind::Read};
}

ToolsError ToolsError::not_a_regular_file(std::string_view path) {
  return quoted(Kind::Read, "refusing to read ", path, ": not a regular file");
}

ToolsError ToolsError::invalid_regex(std::string_view description) {
  return {"invalid regex: " + std::string(description), Kind::Search};
}

ToolsError ToolsError::escapes_workspace(std::string_view path) {
  return quoted(Kind::Refused, "refusing to write ", path,
                ": path escapes the workspace (absolute or `..` component)");
}

ToolsError ToolsError::inside_git_directory(std::string_view path) {
  return quoted(Kind::Refused, "refusing to write ", path, ": path leads into a `.git` directory");
}

ToolsError ToolsError::names_no_file(std::string_view path) {
  return quoted(Kind::Refused, "refusing to write ", path, ": path names no file");
}

ToolsError ToolsError::no_file_patches() { return {"no file patches found in diff", Kind::Diff}; }

// The parser passes the 1-based number of the "---" line that lacks its "+++" partner.
ToolsError ToolsError::expected_plus_header(uint64_t line) {
  return with_number(Kind::Diff, "expected +++ header after --- at line ", line);
}

ToolsError ToolsError::no_target_path(std::string_view plus_line) {
  return {"cannot determine target path from: " + lossy_text(plus_line), Kind::Diff};
}

ToolsError ToolsError::no_hunks(std::string_view target) {
  return quoted(Kind::Diff, "file patch for ", target, " has no hunks");
}

ToolsError ToolsError::malformed_hunk_header(std::string_view header) {
  return {"malformed hunk header: " + lossy_text(header), Kind::Diff};
}

// These three wordings come from parse_number in the diff parser, which is why they carry
// Kind::Diff.
ToolsError ToolsError::empty_number() {
  return {"cannot parse integer from empty string", Kind::Diff};
}
ToolsError ToolsError::invalid_digit() { return {"invalid digit found in string", Kind::Diff}; }
ToolsError ToolsError::number_too_large() {
  return {"number too large to fit in target type", Kind::Diff};
}

ToolsError ToolsError::hunk_outside_file_patch(uint64_t line) {
  // The parser passes the 1-based line of a "@@ " header met before any file header.
  return with_number(Kind::Diff, "hunk header at line ", line,
                     " does not follow a --- and +++ file header");
}

ToolsError ToolsError::unsupported_git_header(std::string_view header) {
  return {"unsupported git diff header (only content changes apply): " + lossy_text(header),
          Kind::Diff};
}

ToolsError ToolsError::binary_files(std::string_view diff_line) {
  return {"unsupported binary file change (only content changes apply): " + lossy_text(diff_line),
          Kind::Diff};
}

ToolsError ToolsError::git_section_without_patch(std::string_view diff_line) {
  return {"git diff section has no --- and +++ file header: " + lossy_text(diff_line), Kind::Diff};
}

// old_start is the hunk's own claimed start line and window is how far the applier searched around
// it; the first expected line is quoted after lossy conversion.
ToolsError ToolsError::hunk_not_found(uint64_t old_start, uint64_t window,
                                      std::string_view first_line) {
  std::string m = "context mismatch: hunk near line ";
  append_u64(old_start, m);
  m += " does not match the file (no location found within ";
  append_u64(window, m);
  m += " lines even with whitespace tolerance); first expected context/remove line was '";
  append_utf8_lossy(first_line, m);
  m.push_back('\'');
  return {std::move(m), Kind::Apply};
}

ToolsError ToolsError::hunk_ambiguous(uint64_t old_start, uint64_t first, uint64_t second,
                                      uint64_t window) {
  std::string m = "context mismatch: hunk near line ";
  append_u64(old_start, m);
  m += " matches the file at line ";
  append_u64(first, m);
  m += " and at line ";
  append_u64(second, m);
  m += " (ambiguous within ";
  append_u64(window, m);
  m += " lines)";
  return {std::move(m), Kind::Apply};
}

// line is where the hunk would land; it falls on lines an earlier hunk of the same file already
// changed.
ToolsError ToolsError::hunk_overlaps(uint64_t old_start, uint64_t line) {
  std::string m = "context mismatch: hunk near line ";
  append_u64(old_start, m);
  m += " resolves to line ";
  append_u64(line, m);
  m += " which overlaps an already-applied hunk";
  return {std::move(m), Kind::Apply};
}

ToolsError ToolsError::too_much_work(uint64_t old_start) {
  std::string m = "diff needs too much work to place its hunks: hunk near line ";
  append_u64(old_start, m);
  m += " matches only with whitespace tolerance, and too many such hunks of its file had to be "
       "checked against the whole file; send each file's hunks in one file patch";
  return {std::move(m), Kind::Apply};
}

ToolsError ToolsError::creation_of_existing(std::string_view target) {
  return quoted(Kind::Apply, "refusing to create ", target, ": the file already exists");
}

ToolsError ToolsError::edit_needs_one_file(uint64_t found) {
  return with_number(Kind::Apply, "edit expects a diff of exactly one file, found ", found);
}

}  // namespace zirm::tools
