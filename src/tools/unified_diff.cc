#include "tools/internal/unified_diff.h"

#include <optional>
#include <utility>

#include "common/utf8.h"
#include "tools/lines.h"

namespace zirm::tools {

namespace {

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The extended header lines git writes between "diff --git" and "---", and what the applier does
// with the change each one announces.
enum class GitHeaderKind : uint8_t {
  Ignored,      // nothing to do beyond the hunks
  OldMode,      // the file's mode before: only a regular file's
  NewMode,      // the file's mode after: the executable bit changes
  NewFileMode,  // a created file's mode
  Refused,      // a change the applier cannot make (rename, copy, binary)
};
struct GitHeader {
  std::string_view prefix;
  GitHeaderKind kind;
};
constexpr GitHeader kGitHeaders[] = {
    {"index ", GitHeaderKind::Ignored},
    {"new file mode ", GitHeaderKind::NewFileMode},
    {"deleted file mode ", GitHeaderKind::Ignored},  // the "+++ /dev/null" that follows is refused
    {"similarity index ", GitHeaderKind::Ignored},
    {"dissimilarity index ", GitHeaderKind::Ignored},
    {"old mode ", GitHeaderKind::OldMode},
    {"new mode ", GitHeaderKind::NewMode},
    {"rename from ", GitHeaderKind::Refused},
    {"rename to ", GitHeaderKind::Refused},
    {"copy from ", GitHeaderKind::Refused},
    {"copy to ", GitHeaderKind::Refused},
    {"Binary files ", GitHeaderKind::Refused},
    {"GIT binary patch", GitHeaderKind::Refused},
};

// The modes of a regular file: anything else (a symbolic link, a submodule) is no text to patch.
constexpr std::string_view kRegularMode = "100644";
constexpr std::string_view kExecutableMode = "100755";

const GitHeader* git_header(std::string_view line) {
  for (const GitHeader& h : kGitHeaders) {
    if (starts(line, h.prefix)) return &h;
  }
  return nullptr;
}

// The line GNU diff writes in place of a hunk for files it takes for binary.
bool binary_files_line(std::string_view line) {
  constexpr std::string_view kDiffer = " differ";
  return starts(line, "Binary files ") && line.size() >= kDiffer.size() &&
         line.substr(line.size() - kDiffer.size()) == kDiffer;
}

// An unsigned decimal with an optional leading "+", as Rust's u64 parser reads it.
TResult<uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return err(ToolsError::empty_number());
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return err(ToolsError::invalid_digit());
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return err(ToolsError::invalid_digit());
  }
  for (char c : s) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return err(ToolsError::number_too_large());
    v = v * 10 + digit;
  }
  return v;
}

struct Range {
  uint64_t start;
  uint64_t count;
};

TResult<Range> parse_range(std::string_view s) {
  size_t comma = s.find(',');
  ZIRM_ASSIGN_OR_RETURN(uint64_t start, parse_number(s.substr(0, comma)));
  uint64_t count = 1;
  if (comma != std::string_view::npos) {
    ZIRM_ASSIGN_OR_RETURN(count, parse_number(s.substr(comma + 1)));
  }
  return Range{start, count};
}

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t i = 0, piece = std::string_view::npos;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    bool white = len > 0 && is_unicode_white_space(cp);
    if (len == 0) len = 1;
    if (white && piece != std::string_view::npos) {
      pieces.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!white && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) pieces.push_back(s.substr(piece));
  return pieces;
}

// A path as git quotes one with special characters: "..." with C escapes and octal bytes.
bool unquote_git_path(std::string_view quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string text;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      text.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (char c = s[i]) {
      case 'a':
        text.push_back('\a');
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'v':
        text.push_back('\v');
        break;
      case '"':
      case '\\':
        text.push_back(c);
        break;
      default:
        if (c < '0' || c > '3' || i + 2 >= s.size() || s[i + 1] < '0' || s[i + 1] > '7' ||
            s[i + 2] < '0' || s[i + 2] > '7') {
          return false;
        }
        text.push_back(
            static_cast<char>(((c - '0') << 6) | ((s[i + 1] - '0') << 3) | (s[i + 2] - '0')));
        i += 2;
    }
  }
  *out = std::move(text);
  return true;
}

// The path of a "--- " or "+++ " line (without its marker): cut at the first tab, unquoted.
std::string header_path(std::string_view rest) {
  rest = rest.substr(0, rest.find('\t'));
  std::string unquoted;
  if (unquote_git_path(rest, &unquoted)) return unquoted;
  return std::string(rest);
}

class Parser {
 public:
  explicit Parser(std::string_view diff) : lines_(split_lines(diff)) {}

  TResult<UnifiedDiff> run() {
    UnifiedDiff out;
    for (const Line& l : lines_) out.has_crlf = out.has_crlf || l.ending.size() == 2;
    size_t i = 0;
    ModeChange pending_mode = ModeChange::Keep;  // from the git section whose file header is next
    while (i < lines_.size()) {
      std::string_view line = text(i);
      if (starts(line, "--- ")) {
        ZIRM_ASSIGN_OR_RETURN(FilePatch patch, file_patch(i));
        patch.mode = std::exchange(pending_mode, ModeChange::Keep);
        out.files.push_back(std::move(patch));
      } else if (starts(line, "@@ ")) {
        return err(ToolsError::hunk_outside_file_patch(i + 1));
      } else if (starts(line, "diff --git ")) {
        ZIRM_ASSIGN_OR_RETURN(i, git_section(i, &pending_mode));
        continue;
      } else if (binary_files_line(line)) {
        return err(ToolsError::binary_files(line));
      } else {
        ++i;  // prose, "diff -u a b" lines and the like
      }
    }
    if (out.files.empty()) return err(ToolsError::no_file_patches());
    return out;
  }

 private:
  std::string_view text(size_t i) const { return lines_[i].text; }
  bool has(size_t i) const { return i < lines_.size(); }

  // L[i] begins with "diff --git "; gives the index of its "--- " line and the mode the section
  // gives the file. A section that changes only the mode has no text to patch and is refused.
  TResult<size_t> git_section(size_t i, ModeChange* mode) const {
    std::optional<size_t> mode_line;
    size_t j = i + 1;
    for (; has(j); ++j) {
      const GitHeader* h = git_header(text(j));
      if (h == nullptr) break;
      const std::string_view value = text(j).substr(h->prefix.size());
      switch (h->kind) {
        case GitHeaderKind::Ignored:
          break;
        case GitHeaderKind::Refused:
          return err(ToolsError::unsupported_git_header(text(j)));
        case GitHeaderKind::OldMode:
        case GitHeaderKind::NewMode:
        case GitHeaderKind::NewFileMode:
          if (value != kRegularMode && value != kExecutableMode)
            return err(ToolsError::unsupported_git_header(text(j)));
          if (!mode_line && h->kind != GitHeaderKind::NewFileMode) mode_line = j;
          if (h->kind != GitHeaderKind::OldMode) {
            *mode = value == kExecutableMode ? ModeChange::Executable : ModeChange::NotExecutable;
          }
          break;
      }
    }
    if (!has(j) || !starts(text(j), "--- ")) {
      if (mode_line) return err(ToolsError::unsupported_git_header(text(*mode_line)));
      return err(ToolsError::git_section_without_patch(text(i)));
    }
    return j;
  }

  // L[i] begins with "--- "; leaves i after the file patch's last hunk.
  TResult<FilePatch> file_patch(size_t& i) {
    if (!has(i + 1) || !starts(text(i + 1), "+++ "))
      return err(ToolsError::expected_plus_header(i + 1));
    FilePatch patch;
    patch.creates = header_path(text(i).substr(4)) == "/dev/null";
    patch.path = header_path(text(i + 1).substr(4));
    if (starts(patch.path, "b/")) patch.path.erase(0, 2);
    if (patch.path.empty() || patch.path == "/dev/null")
      return err(ToolsError::no_target_path(text(i + 1)));
    i += 2;
    if (!has(i) || !starts(text(i), "@@ ")) return err(ToolsError::no_hunks(patch.path));
    while (has(i) && starts(text(i), "@@ ")) {
      ZIRM_ASSIGN_OR_RETURN(Hunk hunk, read_hunk(i));
      patch.hunks.push_back(std::move(hunk));
    }
    return patch;
  }

  // A "--- " line inside a hunk is the next file's header when a "+++ " line and a hunk header
  // follow it; a removed line that reads "-- ..." is taken for one only when the hunk's own counts
  // do not say that it and the line after are the hunk's last two.
  bool file_header_at(size_t j, uint64_t old_left, uint64_t new_left) const {
    if (!has(j + 2) || !starts(text(j + 1), "+++ ") || !starts(text(j + 2), "@@ ")) return false;
    return !(old_left == 1 && new_left == 1);
  }

  // A "diff " line inside a hunk starts the next section when what follows is a section's header:
  // git's extended header lines, then a file header (or nothing more at all).
  bool section_at(size_t j) const {
    size_t k = j + 1;
    while (has(k) && git_header(text(k)) != nullptr) ++k;
    if (has(k + 1) && starts(text(k), "--- ") && starts(text(k + 1), "+++ ")) return true;
    return k > j + 1 || (!has(k) && starts(text(j), "diff --git "));
  }

  // Whether L[j] ends the hunk before it: a hunk header, the next file's header or the next
  // section.
  bool ends_hunk(size_t j, uint64_t old_left, uint64_t new_left) const {
    std::string_view line = text(j);
    if (line.empty()) return false;
    switch (line[0]) {
      case '@':
        return starts(line, "@@ ");
      case '-':
        return starts(line, "--- ") && file_header_at(j, old_left, new_left);
      case 'd':
        return starts(line, "diff ") && section_at(j);
      case 'B':
        return binary_files_line(line);
      default:
        return false;
    }
  }

  // L[i] begins with "@@ "; leaves i on the line that ended the hunk.
  TResult<Hunk> read_hunk(size_t& i) {
    std::string_view header = text(i);
    std::string_view ranges = header.substr(3);
    if (size_t close = ranges.find(" @@"); close != std::string_view::npos)
      ranges = ranges.substr(0, close);
    std::vector<std::string_view> pieces = split_white(ranges);
    if (pieces.size() != 2) return err(ToolsError::malformed_hunk_header(header));
    std::string_view old_piece = pieces[0], new_piece = pieces[1];
    if (starts(old_piece, "-")) old_piece.remove_prefix(1);
    if (starts(new_piece, "+")) new_piece.remove_prefix(1);
    ZIRM_ASSIGN_OR_RETURN(Range old_range, parse_range(old_piece));
    ZIRM_ASSIGN_OR_RETURN(Range new_range, parse_range(new_piece));

    Hunk hunk;
    hunk.old_start = old_range.start;
    hunk.old_count = old_range.count;
    uint64_t old_left = old_range.count, new_left = new_range.count;
    auto take = [](uint64_t& left) { left -= left > 0; };
    size_t j = i + 1;
    hunk.lines.reserve(16);
    for (; has(j) && !ends_hunk(j, old_left, new_left); ++j) {
      std::string_view line = text(j);
      if (!line.empty() && line[0] == '\\') {  // "\ No newline at end of file"
        if (!hunk.lines.empty()) hunk.lines.back().no_newline = true;
        continue;
      }
      HunkLine hl{HunkLineKind::Context, false, line, lines_[j].ending};
      if (!line.empty()) {
        switch (line[0]) {
          case '-':
            hl = {HunkLineKind::Remove, false, line.substr(1), hl.ending};
            break;
          case '+':
            hl = {HunkLineKind::Add, false, line.substr(1), hl.ending};
            break;
          case ' ':
            hl.text = line.substr(1);
            break;
          default:
            break;  // a context line that lost its leading blank
        }
      }
      if (hl.kind != HunkLineKind::Add) take(old_left);
      if (hl.kind != HunkLineKind::Remove) take(new_left);
      hunk.lines.push_back(hl);
    }
    i = j;
    return hunk;
  }

  std::vector<Line> lines_;
};

}  // namespace

TResult<UnifiedDiff> parse_unified_diff(std::string_view diff) { return Parser(diff).run(); }

}  // namespace zirm::tools
