// Workspace-confined file access. Every path below the workspace is opened with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, so the kernel refuses any resolution that would leave
// the directory it starts from ("..", an absolute symbolic link, a link that climbs too high)
// with EXDEV, and a magic link under /proc with ELOOP. A Workspace reports EXDEV for a path as
// the lexical guard reports "..": ToolsError::escapes_workspace. On a kernel without openat2
// every such open fails with ENOSYS: there is no fallback to unconfined opens.
//
// Writes replace a file whole: the new bytes go to a temporary sibling named
// "{name}.{random}.zirm-tmp", created with O_CREAT | O_EXCL (a planted file, symbolic link or hard
// link of that name is never written through), given the replaced file's permission bits, and
// renamed over the target; a failure removes the temporary file. Nothing is flushed with fsync.
//
// A Workspace is used by one thread at a time; it owns its descriptors and closes them when
// dropped. Every descriptor is opened close-on-exec.
#ifndef ZIRM_TOOLS_WORKSPACE_H_
#define ZIRM_TOOLS_WORKSPACE_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/os.h"
#include "tools/tools_error.h"

namespace zirm::tools {

// How many times a confined open is tried while the kernel answers EAGAIN.
inline constexpr int kConfinedOpenAttempts = 32;

// openat2 from `dirfd` with `flags` | O_CLOEXEC and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS
// (plus `extra_resolve`): a descriptor, or a negated errno. The kernel answers a lookup that
// passes through ".." with EAGAIN when any rename happens on the system meanwhile; such an open
// is tried again, up to kConfinedOpenAttempts times in all, and then fails with EAGAIN.
int confined_open(Os& os, int dirfd, const char* path, int flags, mode_t mode,
                  uint64_t extra_resolve = 0);

// What reading a target found, so that writing it need not look again.
struct KnownFile {
  bool exists = false;
  mode_t mode = 0;  // its st_mode, when it exists (a regular file)
};

// A new file's bytes waiting in its temporary sibling; commit or discard it through the Workspace
// that staged it, and before that Workspace is dropped.
struct StagedFile {
  int dir = -1;  // the directory holding both names (owned by the Workspace)
  std::string temp_name;
  std::string name;
};

class Workspace {
 public:
  // Opens the directory `path` (absolute or relative to the current directory) with a plain open,
  // so the path itself may pass through symbolic links. It must exist; it is never created.
  static TResult<Workspace> open(Os& os, std::string_view path);

  // The file at `relative` as bytes, or nullopt when it does not exist. A file that is not
  // regular, larger than `cap`, or resolved outside the workspace fails (read_regular's texts,
  // escapes_workspace for a path that leads out, the operating-system text otherwise). `found`,
  // when given, receives what was found.
  TResult<std::optional<std::string>> read(std::string_view relative, uint64_t cap,
                                           KnownFile* found = nullptr) const;

  // Both halves of a whole-file write, for callers that must know every file can be written
  // before they replace any. `relative` must have passed check_write_path, whose names are
  // `names`. Staging creates the missing parent directories (mode 0755; they stay after a
  // failure) and writes the temporary file; a parent reached through a symbolic link that leads
  // into a `.git` directory is refused. The contents are the concatenation of `pieces`. `known`,
  // when given, is what reading the target found (its mode is then not looked up again).
  // Committing renames it over the target; on failure the temporary file is removed and the
  // target is untouched.
  // `executable`, when given, sets (true) or clears (false) the executable bits: set where the
  // file has read bits (a new file is then 0755 less the creation mask), cleared everywhere.
  TResult<StagedFile> stage(std::string_view relative, const std::vector<std::string_view>& names,
                            std::span<const std::string_view> pieces,
                            const KnownFile* known = nullptr,
                            std::optional<bool> executable = std::nullopt);
  TStatus commit(StagedFile& staged);
  void discard(StagedFile& staged);
  // Removes the file `names` leads to (undoing a creation); errors are ignored.
  void remove(const std::vector<std::string_view>& names);

  // What `names` (checked by check_write_path) lead to, as text: the device and inode of the
  // deepest existing directory on the way, then the names below it. Two paths that reach one
  // directory entry, through symbolic links to directories or not, give one key; a file that does
  // not exist yet has the key it will be created under. Fails as staging would (a link out of
  // the workspace, into `.git`, a file in place of a directory).
  TResult<std::string> entry_key(const std::vector<std::string_view>& names);

  // Whether the workspace directory itself lies inside a `.git` directory, by the path the kernel
  // holds for it (false when /proc cannot tell).
  bool inside_git() const;

  // check_write_path, stage and commit.
  TStatus write(std::string_view relative, std::string_view contents);

  Workspace(Workspace&&) = default;
  Workspace& operator=(Workspace&&) = default;

 private:
  Workspace(Os& os, Fd root) : os_(&os), root_(std::move(root)) {}
  // The directory holding the last of `names`, created as needed, opened beneath its own parent.
  // Without `create`, a missing level fails with ENOENT, or, when `reached` is given, ends the
  // walk: `reached` then tells how many levels were opened (all of them when none is missing).
  TResult<int> parent_dir(std::string_view relative, const std::vector<std::string_view>& names,
                          bool create, size_t* reached = nullptr);

  // The process's file-creation mask as /proc tells it, read once; nullopt when it cannot.
  std::optional<mode_t> creation_mask();

  Os* os_;
  Fd root_;
  std::optional<std::optional<mode_t>> mask_;
  // Parent directories already opened (and checked), by their names joined with "/"; the
  // staged files refer to them, so none is replaced or closed before the Workspace is dropped.
  struct OpenDir {
    Fd fd;
    bool through_link;  // reached through a symbolic link at this level or above
  };
  std::map<std::string, OpenDir, std::less<>> dirs_;
};

// One-shot forms: open the workspace, then read or write one file.
TResult<std::optional<std::string>> read_beneath(Os& os, std::string_view workspace,
                                                 std::string_view relative);
TStatus atomic_write_file(Os& os, std::string_view workspace, std::string_view relative,
                          std::string_view contents);

// `apply_whole_files`: writes each (relative path, contents) pair in order, each file replaced
// whole. The first failure stops the call: the pairs before it stay written, the failing pair's
// target keeps its old content, the pairs after it are not attempted. Returns the paths written,
// as given. An empty list opens nothing.
TResult<std::vector<std::string>> write_whole_files(
    Os& os, std::string_view workspace,
    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_WORKSPACE_H_
