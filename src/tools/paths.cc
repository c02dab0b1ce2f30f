/*
 * Splits slash-separated paths into root, current, parent and name parts and builds on that split:
 * guard_relative_path refuses any root or parent part, check_write_path also refuses `.git` names,
 * nameless paths and NUL bytes, and parent_of and join_names take apart or rebuild a path.
 */
#include "tools/internal/paths.h"

#include "common/os.h"

namespace zirm::tools {

std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    parts.push_back({PartKind::Root, path.substr(0, 1)});
    i = 1;
  }
  // A "." is kept only as the first piece of a path without a leading slash, so "./a" gives cur|a
  // while "/./a" and "a/./b" drop it.
  bool first = true;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    if (piece == ".") {
      if (first && parts.empty()) parts.push_back({PartKind::Current, piece});
    } else if (piece == "..") {
      parts.push_back({PartKind::Parent, piece});
    } else if (!piece.empty()) {
      parts.push_back({PartKind::Name, piece});
    }
    first = false;
    i = end + 1;
  }
  return parts;
}

bool guard_relative_path(std::string_view relative) {
  for (const PathPart& p : path_parts(relative)) {
    if (p.kind == PartKind::Root || p.kind == PartKind::Parent) return false;
  }
  return true;
}

bool is_git_name(std::string_view name) {
  // Exactly four bytes, compared with ASCII case folded, so ".GiT" matches and ".gitignore" does
  // not.
  if (name.size() != 4 || name[0] != '.') return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

TResult<std::vector<std::string_view>> check_write_path(std::string_view relative) {
  // The guard runs first, so "../.git" reports escaping the workspace rather than a `.git`
  // directory; the names returned are views into `relative` and last only as long as it does.
  if (!guard_relative_path(relative)) return err(ToolsError::escapes_workspace(relative));
  std::vector<std::string_view> names;
  for (const PathPart& p : path_parts(relative)) {
    if (p.kind != PartKind::Name) continue;
    if (is_git_name(p.text)) return err(ToolsError::inside_git_directory(relative));
    names.push_back(p.text);
  }
  if (names.empty()) return err(ToolsError::names_no_file(relative));
  if (relative.find('\0') != std::string_view::npos) return err(ToolsError::nul_in_path());
  return names;
}

std::string parent_of(std::string_view path, std::string_view* file) {
  const LastName last = split_last_name(path);
  *file = {};
  // With an empty last name or "..", the file stays empty, and the parent is "/" only for an empty
  // name in a path starting with '/': "/" gives "/", but "/.." gives ".".
  if (last.name.empty() || last.name == "..")
    return last.name.empty() && path.starts_with('/') ? "/" : ".";
  *file = last.name;
  return last.before.empty() ? "." : std::string(last.before);
}

std::string join_names(const std::vector<std::string_view>& names, size_t from, size_t to) {
  std::string joined;
  for (size_t i = from; i < to; ++i) {
    if (i > from) joined.push_back('/');
    joined.append(names[i]);
  }
  return joined;
}

}  // namespace zirm::tools
