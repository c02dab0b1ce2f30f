// The coder's whole-file prompt: a fixed system prompt asking for complete files between
// "FILE: {path}" and "END-FILE" lines, and a user prompt carrying the task and the verbatim
// contents of the workspace files that look relevant to it.
//
// The workspace is walked with the file tools' confined walker and every file is read through the
// confined open, so nothing outside the workspace reaches a prompt: a symbolic link that leads
// out (`notes.md -> ~/.ssh/id_rsa`) is never listed, and a file swapped for such a link after the
// scan is refused when it is read. Each directory is walked once, under the first name the walk
// meets it by, however many links lead to it. Names that begin with "." and the names
// "node_modules" and "target" are skipped at every depth.
//
// Nothing is kept between calls; the calls may run on any thread.
#ifndef ZIRM_CODER_PROMPT_H_
#define ZIRM_CODER_PROMPT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "coder/coder_error.h"
#include "common/os.h"

namespace zirm::coder {

inline constexpr std::string_view kWholeFileSystemPrompt =
    "You are a coding assistant editing files. For each file you change, emit ONLY the complete "
    "updated file "
    "contents. Do not include diffs, code fences, prose, or explanations. Start each file with a "
    "single line:  "
    "FILE: <relative path>\nThen the verbatim updated file contents, followed by a line containing "
    "only END-FILE. "
    "Output the COMPLETE file body only; do NOT repeat the FILE: line inside the body, and do NOT "
    "emit a unified "
    "diff. If you do not change a file, do not emit it. Do not invent files that don't exist.";

// The most bytes of file blocks one user prompt carries.
inline constexpr size_t kDefaultContextCapChars = 32000;

// A file the scan selected, by its path relative to the workspace: as bytes (for opening it) and
// as text (any byte that is not UTF-8 shown as U+FFFD), components joined by "/".
struct ScannedFile {
  std::string path;
  std::string shown;
};

// The regular files below `workspace` (symbolic links followed within it) whose extension is one
// of rs, py, js, ts, go, md, cpp, hpp, toml, java, c, h, in path-component order, narrowed to
// those whose stem, name or path the task mentions (byte-wise, case-sensitive) when any is.
// Reads directory entries and metadata only. A directory that cannot be opened fails with
// "read_dir {dir}: {reason}", one that cannot be listed with the io kind.
CResult<std::vector<ScannedFile>> scan_workspace(Os& os, std::string_view workspace,
                                                 std::string_view task);

struct CoderPrompt {
  std::string user;
  std::vector<std::string> included_files;  // shown paths, in the order of their blocks
};

// Reads the selected files in order and adds each as "FILE: {path}\n{contents}\nEND-FILE\n\n" while
// the blocks stay within kDefaultContextCapChars bytes; at the first that does not fit it warns
// (target zirm_coder::prompt) and stops without reading further. A file read must be UTF-8 as a
// whole, the one that does not fit included ("read {path}: stream did not contain valid UTF-8").
// The user prompt is "Task:\n{task, trimmed}\n\nFiles in the workspace (verbatim contents):\n"
// followed by the blocks. Memory stays within the cap: a file too large to fit is checked as it
// streams past, never held.
CResult<CoderPrompt> build_prompt(Os& os, std::string_view workspace, std::string_view task);

}  // namespace zirm::coder

#endif  // ZIRM_CODER_PROMPT_H_
