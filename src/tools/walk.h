// A depth-first walk over the regular files of a directory tree, each directory's entries in byte
// order of their names, a subdirectory's files standing where its name falls among its siblings.
//
// The walk never loops and never climbs out through a link: it keeps the (st_dev, st_ino) of every
// directory it has walked and of the root's own ancestors, and skips a directory already among
// them (two links to ".", a link to "/" or to a parent). A directory reached by several paths is
// walked once, under the first name the walk meets it by, so its work grows with the number of
// directories, never with the number of paths to them (links a -> n and b -> n at every level
// would make 3^depth). Files are read with read_regular's rules (opened non-blocking, regular
// files only, at most `max_file_bytes`), so a FIFO or a device never blocks it; a file reached
// through several links is seen under each name. The walk holds one open directory and one entry
// list per level of depth and one identity per directory walked, and the caller's visitor sees
// one file at a time; it keeps no state between calls and starts no threads.
#ifndef ZIRM_TOOLS_WALK_H_
#define ZIRM_TOOLS_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/os.h"
#include "tools/regular_file.h"
#include "tools/tools_error.h"

namespace zirm::tools {

struct WalkOptions {
  // Confined: every directory and file below the root is opened with the confined open from the
  // root's descriptor, so a symbolic link that leads out of the root is skipped and nothing
  // outside it is read. Otherwise symbolic links are followed wherever they lead.
  bool confined = false;
  // Names (of files and directories, at any depth below the root, never the root itself) that are
  // not visited; null visits everything.
  bool (*skip)(std::string_view name) = nullptr;
  // Larger files are skipped without a word.
  uint64_t max_file_bytes = kMaxReadBytes;
  // The visitor sees each regular file's path only (its bytes empty): no file is opened or read,
  // only directories and the metadata of links.
  bool names_only = false;
};

// Sees each regular file: its path relative to the root (names joined by "/") and its bytes, both
// valid only during the call. Returns false to end the walk at once.
using FileVisitor = FunctionRef<bool(std::string_view relative, std::string_view bytes)>;

// Walks `root`. A root or a directory below it that cannot be opened or listed ends the walk with
// the operating-system error as an OpenDirectory or ListDirectory error naming that directory (in
// confined mode a link leading out is skipped instead); a file
// that cannot be opened or read, that is not regular or is too large, or an entry that cannot be
// queried (a dangling link) is skipped.
TStatus walk_files(Os& os, std::string_view root, const WalkOptions& options, FileVisitor visit);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_WALK_H_
