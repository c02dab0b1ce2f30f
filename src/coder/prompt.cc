/*
 * Builds the coder's user prompt. scan_workspace lists the files with a listed extension and
 * narrows them to those the task mentions. build_prompt opens the workspace once, opens each file
 * relative to it, and streams it through read_checked, which keeps its bytes while they fit under
 * kDefaultContextCapChars. The first file that does not fit ends the loop with one warning, and
 * any open or read failure fails the whole prompt.
 */
#include "coder/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/common_error.h"
#include "common/diagnostics.h"
#include "common/os.h"
#include "common/text.h"
#include "common/utf8.h"
#include "tools/regular_file.h"
#include "tools/tools_error.h"
#include "tools/walk.h"
#include "tools/workspace.h"

namespace zirm::coder {

namespace {

// Compared case-sensitively with the text after the name's last dot, so neither "a.RS" nor
// "Makefile" is listed.
constexpr std::string_view kExtensions[] = {"rs",  "py",  "js",   "ts",   "go", "md",
                                            "cpp", "hpp", "toml", "java", "c",  "h"};

bool skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

bool listed_extension(std::string_view relative) {
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = relative.substr(relative.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return std::find(std::begin(kExtensions), std::end(kExtensions), name.substr(dot + 1)) !=
         std::end(kExtensions);
}

// Used only for error texts: ("ws", "src/a.rs") gives "ws/src/a.rs", "ws/" gets no second slash,
// and an empty relative gives the workspace as it is.
std::string joined(std::string_view workspace, std::string_view relative) {
  std::string out(workspace);
  if (!relative.empty()) {
    if (!out.ends_with('/')) out.push_back('/');
    out.append(relative);
  }
  return out;
}

// Whether the task names the file: its path, its name or its stem (the name up to its last ".").
bool mentioned(std::string_view task, std::string_view shown) {
  const std::string_view name = shown.substr(shown.rfind('/') + 1);
  // With no dot, rfind gives npos and the stem is the whole name; "src/main.rs" gives the name
  // "main.rs" and the stem "main".
  const std::string_view stem = name.substr(0, name.rfind('.'));
  return task.find(shown) != std::string_view::npos ||
         (!name.empty() && task.find(name) != std::string_view::npos) ||
         (!stem.empty() && task.find(stem) != std::string_view::npos);
}

// Reads the file open at `fd` to its end, checking that the whole of it is UTF-8, and keeps its
// bytes in `kept` while they number no more than `keep_at_most`. Returns whether all were kept, or
// the reason the file cannot be read.
Result<bool, std::string> read_checked(Os& os, int fd, std::string_view shown, size_t keep_at_most,
                                       std::string& kept) {
  struct stat st;
  if (int rc = os.fstat(fd, &st); rc < 0) return err(os_error_text(-rc));
  if (!S_ISREG(st.st_mode)) return err(tools::ToolsError::not_a_regular_file(shown).display());
  constexpr size_t kChunk = 65536;
  // A UTF-8 character is at most 4 bytes, so at most 3 are carried over from a cut character, and
  // the buffer holds them plus a full chunk.
  char buf[kChunk + 4];
  size_t pending = 0;  // bytes of a character cut by the end of the last chunk, at buf[0..)
  size_t total = 0;
  bool all = true;
  for (;;) {
    const ssize_t n = os.read(fd, buf + pending, kChunk);
    if (n == -EINTR) continue;
    if (n < 0) return err(os_error_text(static_cast<int>(-n)));
    if (n == 0) break;
    const std::string_view chunk(buf + pending, static_cast<size_t>(n));
    total += chunk.size();
    // The first chunk that crosses the limit clears what was kept and stops the keeping, but
    // reading goes on so the rest is still checked: with a limit of 100, a 150-byte file returns
    // false with nothing kept.
    if (all && total <= keep_at_most) {
      kept.append(chunk);
    } else if (all) {
      all = false;
      kept.clear();
    }
    const std::string_view data(buf, pending + chunk.size());
    const std::optional<CommonError> bad = check_utf8(data);
    if (bad && bad->error_len != 0) return err(std::string(kNotUtf8StreamText));
    // error_len 0 means the data ends inside a character, and its bytes from valid_up_to move to
    // the buffer's front. For 65535 'x' then "\xc3\xa9", the first 65536-byte read ends at \xc3,
    // which is carried and checked with \xa9 on the next read.
    pending = bad ? data.size() - bad->valid_up_to : 0;
    std::copy(data.end() - pending, data.end(), buf);
  }
  if (pending != 0) return err(std::string(kNotUtf8StreamText));
  return all;
}

void warn_cap(size_t included, size_t total) {
  // Held in locals because the Diagnostic's fields are string_views that must outlive emit.
  const std::string shown_included = u64_text(included), shown_total = u64_text(total),
                    shown_cap = u64_text(kDefaultContextCapChars);
  emit(Diagnostic{"warn",
                  "zirm_coder::prompt",
                  "zirm-coder context cap reached; dropping remaining files",
                  {{"included", shown_included}, {"total", shown_total}, {"cap", shown_cap}}});
}

}  // namespace

CResult<std::vector<ScannedFile>> scan_workspace(Os& os, std::string_view workspace,
                                                 std::string_view task) {
  std::vector<ScannedFile> files;
  tools::WalkOptions options;
  options.confined = true;
  options.skip = skipped_name;
  options.names_only = true;
  auto walked =
      tools::walk_files(os, workspace, options, [&](std::string_view relative, std::string_view) {
        if (listed_extension(relative))
          files.push_back({std::string(relative), tools::lossy_text(relative)});
        return true;
      });
  if (!walked.ok()) {
    const tools::ToolsError& e = walked.error();
    // A listing failure becomes an io error without a directory. Any other walk error names its
    // directory joined to the workspace, which is the workspace itself when e.directory is empty.
    if (e.kind == tools::ToolsError::Kind::ListDirectory) return err(CoderError::io(e.display()));
    return err(CoderError::read_dir(joined(workspace, e.directory), e.display()));
  }
  // The walk yields each directory's entries in byte order, a directory's files where its name
  // falls: that is already the order of the paths' components.
  std::vector<ScannedFile> kept;
  for (ScannedFile& f : files) {
    if (mentioned(task, f.shown)) kept.push_back(std::move(f));
  }
  // files is returned only when nothing was moved out of it, so a task that names no file gets
  // every listed file.
  if (kept.empty()) return files;
  return kept;
}

CResult<CoderPrompt> build_prompt(Os& os, std::string_view workspace, std::string_view task) {
  ZIRM_ASSIGN_OR_RETURN(std::vector<ScannedFile> files, scan_workspace(os, workspace, task));
  CoderPrompt prompt;
  prompt.user = "Task:\n";
  prompt.user.append(trim_white_space(task));
  prompt.user += "\n\nFiles in the workspace (verbatim contents):\n";
  // Only the bytes after this mark count against the cap, so the task's length takes no room from
  // the files.
  const size_t section_start = prompt.user.size();
  if (files.empty()) return prompt;

  const std::string c_workspace(workspace);
  const int opened = os.open(c_workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (opened < 0) return err(CoderError::read_dir(workspace, os_error_text(-opened)));
  const Fd root(os, opened);
  std::string contents;
  for (const ScannedFile& f : files) {
    const std::string path_text = joined(workspace, f.shown);
    const int fd =
        tools::confined_open(os, root.get(), f.path.c_str(), tools::read_open_flags(), 0);
    if (fd < 0) return err(CoderError::read(path_text, os_error_text(-fd)));
    const Fd file(os, fd);
    // "FILE: {path}\n" and "\nEND-FILE\n\n" around the contents.
    const size_t frame = f.shown.size() + 18;
    const size_t used = prompt.user.size() - section_start;
    // Cannot wrap, because a block is appended only when its contents fit within room minus frame.
    const size_t room = kDefaultContextCapChars - used;
    contents.clear();
    // When even the frame does not fit, the limit is 0, yet the file is still read and checked as
    // UTF-8. With 31990 bytes used and the path "a.md" (frame 22), room is 10 and the limit is 0.
    auto fits = read_checked(os, file.get(), f.shown, room >= frame ? room - frame : 0, contents);
    if (!fits.ok()) return err(CoderError::read(path_text, fits.error()));
    // An empty file also stops here when room < frame. The files after this one are never opened.
    if (room < frame || !fits.value()) {
      warn_cap(prompt.included_files.size(), files.size());
      break;
    }
    prompt.user += "FILE: " + f.shown + "\n";
    prompt.user += contents;
    prompt.user += "\nEND-FILE\n\n";
    prompt.included_files.push_back(f.shown);
  }
  return prompt;
}

}  // namespace zirm::coder
