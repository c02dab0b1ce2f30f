#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/workspace.h"

namespace zirm::tools {

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(id.dev));
  }
};

DirId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct Entry {
  uint32_t offset;  // into the level's name arena
  uint32_t length;
  unsigned char type;  // d_type
};

// One directory on the current path.
struct Level {
  Fd fd;
  std::string names;  // every entry's name followed by a NUL, so each can be passed to the kernel
  std::vector<Entry> entries;
  size_t next = 0;
  size_t path_length = 0;  // of this directory's relative path

  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// The linux_dirent64 record getdents64 fills.
struct RawDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Lists the directory open at `level.fd` and sorts its entries by name bytes.
TStatus list(Os& os, Level& level) {
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = os.getdents(level.fd.get(), buf, sizeof buf);
    if (n == -EINTR) continue;
    if (n < 0) return err(ToolsError::os(static_cast<int>(-n)));
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const RawDirent*>(buf + at);
      at += d->reclen;
      std::string_view name(d->name);
      if (name == "." || name == "..") continue;
      level.entries.push_back(
          {static_cast<uint32_t>(level.names.size()), static_cast<uint32_t>(name.size()), d->type});
      level.names.append(name);
      level.names.push_back('\0');
    }
  }
  std::sort(level.entries.begin(), level.entries.end(),
            [&level](const Entry& a, const Entry& b) { return level.name(a) < level.name(b); });
  return Unit{};
}

// The root's ancestors up to "/", found through "..", added to `out`.
void add_ancestors(Os& os, int root, std::unordered_set<DirId, DirIdHash>& out) {
  Fd current(os, os.dup_cloexec(root));
  DirId last{};
  bool have_last = false;
  while (current.valid()) {
    struct stat st;
    if (os.fstat(current.get(), &st) < 0) break;
    DirId id = id_of(st);
    if (have_last && id == last) break;  // ".." of "/" is "/" itself
    out.insert(id);
    last = id;
    have_last = true;
    current = Fd(os, os.openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  }
}

class Walker {
 public:
  Walker(Os& os, const WalkOptions& options, FileVisitor visit)
      : os_(os), options_(options), visit_(visit) {}

  TStatus run(std::string_view root) {
    if (root.find('\0') != std::string_view::npos) return err(ToolsError::nul_in_path());
    const std::string c_root(root);
    int fd = os_.open(c_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return failed(-fd, false);
    Level top;
    top.fd = Fd(os_, fd);
    root_fd_ = fd;
    struct stat st;
    if (int rc = os_.fstat(fd, &st); rc < 0) return failed(-rc, false);
    seen_.insert(id_of(st));
    add_ancestors(os_, fd, seen_);
    if (auto listed = list(os_, top); !listed.ok()) return failed(std::move(listed).error(), true);
    levels_.push_back(std::move(top));
    return walk();
  }

 private:
  // Ends the walk in the directory path_ names, saying where.
  Err<ToolsError> failed(ToolsError e, bool listing) {
    e.kind = listing ? ToolsError::Kind::ListDirectory : ToolsError::Kind::OpenDirectory;
    e.directory = path_;
    return err(std::move(e));
  }
  Err<ToolsError> failed(int code, bool listing) { return failed(ToolsError::os(code), listing); }

  // Opens `name` in the directory `dir`, whose relative path (with the name) is `path_`.
  int open_entry(int dir, const char* name, int flags) {
    if (options_.confined) return confined_open(os_, root_fd_, path_.c_str(), flags, 0);
    return os_.openat(dir, name, flags | O_CLOEXEC, 0);
  }

  // The entry's type after following a symbolic link; DT_UNKNOWN when it cannot be queried.
  unsigned char resolved_type(int dir, const char* name) {
    struct stat st;
    if (options_.confined) {
      Fd handle(os_, open_entry(dir, name, O_PATH));
      if (!handle.valid() || os_.fstat(handle.get(), &st) < 0) return DT_UNKNOWN;
    } else if (os_.fstatat(dir, name, &st, 0) < 0) {
      return DT_UNKNOWN;
    }
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  TStatus walk() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        levels_.pop_back();
        continue;
      }
      const Entry& entry = level.entries[level.next++];
      std::string_view name = level.name(entry);
      if (options_.skip != nullptr && options_.skip(name)) continue;
      path_.resize(level.path_length);
      if (!path_.empty()) path_.push_back('/');
      path_.append(name);
      const char* c_name = name.data();  // NUL-terminated in the arena
      const int dir = level.fd.get();

      unsigned char type = entry.type;
      if (type == DT_LNK || type == DT_UNKNOWN) type = resolved_type(dir, c_name);
      if (type == DT_DIR) {
        ZIRM_TRY(enter(dir, c_name));
      } else if (type == DT_REG && options_.names_only) {
        if (!visit_(path_, {})) return Unit{};
      } else if (type == DT_REG) {
        Fd file(os_, open_entry(dir, c_name, read_open_flags()));
        if (!file.valid()) continue;
        if (!read_regular_into(os_, file.get(), options_.max_file_bytes, path_, buffer_).ok())
          continue;
        file.reset();
        if (!visit_(path_, buffer_)) return Unit{};
      }
    }
    return Unit{};
  }

  TStatus enter(int dir, const char* name) {
    int fd = open_entry(dir, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (options_.confined && (fd == -EXDEV || fd == -ELOOP)) return Unit{};
    if (fd < 0) return failed(-fd, false);
    Level next;
    next.fd = Fd(os_, fd);
    struct stat st;
    if (int rc = os_.fstat(fd, &st); rc < 0) return failed(-rc, false);
    // Each directory is walked once, under the first name the walk meets it by: links that reach
    // one directory by several paths would otherwise multiply the work with every level.
    if (!seen_.insert(id_of(st)).second) return Unit{};
    next.path_length = path_.size();
    if (auto listed = list(os_, next); !listed.ok()) return failed(std::move(listed).error(), true);
    levels_.push_back(std::move(next));
    return Unit{};
  }

  Os& os_;
  const WalkOptions& options_;
  FileVisitor visit_;
  int root_fd_ = -1;
  // The directories walked so far, and the root's ancestors, which are never walked.
  std::unordered_set<DirId, DirIdHash> seen_;
  std::vector<Level> levels_;
  std::string path_;    // the relative path of the entry being visited
  std::string buffer_;  // the bytes of the file being visited
};

}  // namespace

TStatus walk_files(Os& os, std::string_view root, const WalkOptions& options, FileVisitor visit) {
  Walker walker(os, options, visit);
  return walker.run(root);
}

}  // namespace zirm::tools
