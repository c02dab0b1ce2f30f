// Paths as text: their components, and the lexical guards every write passes before any file is
// touched. Nothing here touches the file system.
#ifndef ZIRM_TOOLS_INTERNAL_PATHS_H_
#define ZIRM_TOOLS_INTERNAL_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/tools_error.h"

namespace zirm::tools {

// A path's components as the usual path parser reads them: a leading "/" is a root component, a
// leading "." a current-directory component, ".." a parent component; empty components (from
// "//") and "." components after the first are dropped.
enum class PartKind { Root, Current, Parent, Name };
struct PathPart {
  PartKind kind;
  std::string_view text;  // a view into the parsed path
};
std::vector<PathPart> path_parts(std::string_view path);

// True when every component is a current-directory component or a plain name: no root and no
// "..". The empty path and "." pass.
bool guard_relative_path(std::string_view relative);

// The check a path to be written below a workspace passes, in this order: no root or ".."
// component (escapes_workspace), no component named ".git" in any letter case
// (inside_git_directory), at least one plain name (names_no_file: the empty path, "."), no NUL
// byte (nul_in_path). Gives the plain names, the last being the file's own.
TResult<std::vector<std::string_view>> check_write_path(std::string_view relative);

// True for ".git" in any letter case.
bool is_git_name(std::string_view name);

// `path` without its last component, as text: "." when nothing is left (a bare name, the empty
// path), "/" for a name right below the root. `file` receives the last component when it is a
// plain name, and stays empty otherwise ("/", "..", ".", the empty path).
std::string parent_of(std::string_view path, std::string_view* file);

// `names[from]` to `names[to - 1]` joined with "/"; empty when `from >= to`. Requires
// `to <= names.size()`.
std::string join_names(const std::vector<std::string_view>& names, size_t from, size_t to);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_INTERNAL_PATHS_H_
