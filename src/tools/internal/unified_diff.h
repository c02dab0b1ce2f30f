// The unified-diff reader of the applier. It is lenient where models are careless (hunk counts
// never bound a hunk; an empty line is an empty context line; a line without a marker is context)
// and strict where a silent misreading would drop or misplace an edit: a hunk header outside a
// file patch, a git section it cannot apply (rename, copy, binary, a mode change without text, a
// file that is not a regular one), GNU diff's "Binary files ... differ" line and a git section
// without file headers are errors, never skipped.
#ifndef ZIRM_TOOLS_INTERNAL_UNIFIED_DIFF_H_
#define ZIRM_TOOLS_INTERNAL_UNIFIED_DIFF_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools_error.h"

namespace zirm::tools {

enum class HunkLineKind : uint8_t { Context, Add, Remove };

struct HunkLine {
  HunkLineKind kind;
  // Followed by a "\ No newline at end of file" marker: the line is its side's last and has no
  // line ending (both sides for context, the old side for a removal, the new side for an addition).
  bool no_newline = false;
  std::string_view text;    // without its marker and ending; a view into the diff
  std::string_view ending;  // the diff line's own ending: "\n", "\r\n" or ""
};

struct Hunk {
  uint64_t old_start = 0;  // the first number of the header's old range
  uint64_t old_count = 0;  // its count (1 when the header gives none)
  std::vector<HunkLine> lines;
};

// What a file patch does to its file's executable bit.
enum class ModeChange : uint8_t { Keep, Executable, NotExecutable };

struct FilePatch {
  // The target, relative to the root: the "+++ " path cut at a tab (the timestamp `diff -u`
  // writes), unquoted when git quoted it, without a leading "b/".
  std::string path;
  // The "--- " path is /dev/null: the patch creates the file.
  bool creates = false;
  // From git's "new mode" or "new file mode" header (only the modes of regular files are read).
  ModeChange mode = ModeChange::Keep;
  std::vector<Hunk> hunks;  // never empty
};

struct UnifiedDiff {
  std::vector<FilePatch> files;  // never empty
  // Some line of the diff ends in "\r\n": its line endings are then taken as written.
  bool has_crlf = false;
};

// Reads `diff`, which must outlive the result (the hunk lines are views into it).
TResult<UnifiedDiff> parse_unified_diff(std::string_view diff);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_INTERNAL_UNIFIED_DIFF_H_
