/*
 * Scratch directories and tree copies for evaluation workspaces. `ScratchDir::create` makes a new
 * private directory with a random name under TMPDIR or /tmp, and the destructor removes it with
 * `remove_tree`. `copy_tree` copies a directory's contents into an existing target, depth first,
 * omitting every `.git` entry and stopping at the first error, which leaves a partial copy. Every
 * system call goes through the given `Os`.
 */
#include "eval/internal/scratch_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::eval {

namespace {

// Random names to try before `create` gives up when each one already exists.
constexpr int kNameAttempts = 64;
// Matched by exact name in every directory, not only at the top.
constexpr std::string_view kGitEntry = ".git";

// The path is quoted with `debug_quoted` inside each message; only valid UTF-8 paths reach these
// helpers.
CaseError no_access(std::string_view path) {
  return CaseError{CaseError::Kind::TreeInaccessible,
                   "Path " + debug_quoted(path) + " does not exist or you don't have access!"};
}

CaseError not_a_file(std::string_view path) {
  return CaseError{CaseError::Kind::EntryNotFile, "Path " + debug_quoted(path) + " is not a file!"};
}

CaseError invalid_path() { return CaseError{CaseError::Kind::TreePathNotUtf8, "Invalid path"}; }

CaseError copy_failed(int code) {
  return CaseError{CaseError::Kind::CopyFailed, os_error_text(code)};
}

// Copies the regular file `from` to the new file `to` with its permission bits; 0 or the negated
// errno (-EINVAL when `from` is no longer a regular file).
int copy_file(Os& os, const std::string& from, const std::string& to) {
  // O_NOFOLLOW makes a link fail instead of being followed. O_NONBLOCK keeps the open from waiting
  // when a FIFO has taken the file's place; `fstat` then rejects it.
  const int in = os.open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (in < 0) return in;
  Fd in_fd(os, in);
  struct stat st;
  if (int rc = os.fstat(in, &st); rc < 0) return rc;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  // Created owner-only and truncated; the source's permission bits are set only once all data is
  // written.
  const int out = os.open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return out;
  Fd out_fd(os, out);
  char buf[65536];
  for (;;) {
    const ssize_t n = os.read(in, buf, sizeof buf);
    // An interrupted read is retried.
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    const int rc = write_all(os, out, std::string_view(buf, static_cast<size_t>(n)));
    // A write that makes no progress is reported as an I/O error rather than looping.
    if (rc == kWroteNothing) return -EIO;
    if (rc < 0) return rc;
  }
  // Only the permission bits are copied; setuid, setgid and sticky bits are dropped.
  if (int rc = os.fchmod(out, st.st_mode & 0777); rc < 0) return rc;
  // The close result is returned so that an error reported at close is not lost.
  return out_fd.close();
}

// Recreates the link with the same target text, so relative links stay relative to their new
// place.
int copy_link(Os& os, const std::string& from, const std::string& to) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = os.readlink(from.c_str(), target.data(), target.size());
  if (n < 0) return static_cast<int>(n);
  // readlink fills the buffer without a terminator; a result as long as the buffer may be
  // truncated, so it is refused.
  if (static_cast<size_t>(n) >= target.size()) return -ENAMETOOLONG;
  target.resize(static_cast<size_t>(n));
  return os.symlink(target.c_str(), to.c_str());
}

}  // namespace

// `path_` is set only after a successful `create`, so a failed or uncalled `create` removes
// nothing.
ScratchDir::~ScratchDir() {
  if (!path_.empty()) remove_tree(os_, path_);
}

// Returns "" on success and an error text otherwise; on failure `path_` stays empty.
std::string ScratchDir::create() {
  std::string base = os_.getenv("TMPDIR").value_or("");
  // An unset or empty TMPDIR falls back to /tmp.
  if (base.empty()) base = "/tmp";
  constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char random[6];
    if (int rc = os_.random_bytes(random, sizeof random); rc < 0) return os_error_text(-rc);
    std::string path = join_path(base, ".tmp");
    // Each of the six random bytes picks one of 62 letters and digits, appended after ".tmp".
    for (unsigned char b : random) path.push_back(kChars[b % 62]);
    // mkdir fails with EEXIST on a name already in use, so the name is tried again rather than an
    // existing directory being reused.
    const int rc = os_.mkdir(path.c_str(), 0700);
    if (rc == -EEXIST) continue;
    if (rc < 0) return os_error_text(-rc);
    path_ = std::move(path);
    return "";
  }
  return "too many temporary files exist";
}

// Removes `path` and everything beneath it without following links, ignoring every failure. For a
// directory `d` holding file `f`, `d` is pushed back as listed below `f`, so `f` is unlinked first
// and `d` removed after.
void remove_tree(Os& os, const std::string& path) {
  // Directories to empty, and those emptied, deepest last; each is removed after its contents.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    auto [dir, listed] = std::move(stack.back());
    stack.pop_back();
    if (listed) {
      (void)os.rmdir(dir.c_str());
      continue;
    }
    struct stat st;
    // Entries already gone, or otherwise unreadable, are passed over.
    if (os.lstat(dir.c_str(), &st) < 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)os.unlink(dir.c_str());
      continue;
    }
    stack.push_back({dir, true});
    std::vector<std::string> names;
    // If listing fails, the rmdir already queued for `dir` still runs and fails unless it is
    // empty.
    if (os.list_dir(dir.c_str(), &names) < 0) continue;
    for (const std::string& name : names) stack.push_back({join_path(dir, name), false});
  }
}

// Copies the entry at `source` to `target`: a directory is made empty (true, for its entries to
// follow), a symbolic link or a regular file is copied, anything else is refused.
CaseResult<bool> copy_entry(Os& os, const std::string& source, const std::string& target) {
  struct stat st;
  // `lstat`, so a link is copied as a link and never followed.
  if (os.lstat(source.c_str(), &st) < 0) return err(no_access(source));
  int rc = 0;
  if (S_ISDIR(st.st_mode)) {
    // Made with 0777, so the process umask decides the final bits.
    rc = os.mkdir(target.c_str(), 0777);
  } else if (S_ISLNK(st.st_mode)) {
    rc = copy_link(os, source, target);
  } else if (S_ISREG(st.st_mode)) {
    rc = copy_file(os, source, target);
    // The entry vanished or turned into a link between `lstat` and open, which is reported as no
    // access.
    if (rc == -ENOENT || rc == -ELOOP) return err(no_access(source));
    // The entry stopped being a regular file after `lstat`.
    if (rc == -EINVAL) return err(not_a_file(source));
  } else {
    return err(not_a_file(source));
  }
  if (rc < 0) return err(copy_failed(-rc));
  // True only for a directory, telling `copy_tree` to queue it for its entries.
  return S_ISDIR(st.st_mode);
}

// `to` must already exist; entries are created beneath it. The root of `from` is followed if it is
// a link, but links inside it are copied as links.
CaseStatus copy_tree(Os& os, const std::string& from, const std::string& to) {
  struct stat st;
  const bool utf8 = is_utf8(from);
  if (os.stat(from.c_str(), &st) < 0) {
    // A path that is not UTF-8 is left out of the message text.
    if (!utf8) {
      return err(CaseError{CaseError::Kind::TreeInaccessible,
                           "Path does not exist Or you don't have access!"});
    }
    return err(no_access(from));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (!utf8) return err(CaseError{CaseError::Kind::TreeNotDirectory, "Path is not a directory!"});
    return err(CaseError{CaseError::Kind::TreeNotDirectory,
                         "Path " + debug_quoted(from) + " is not a directory!"});
  }
  // Checked only after existence and type, so those errors are reported first.
  if (!utf8) return err(invalid_path());
  // The empty relative path stands for `from` itself; directories are copied depth first, last
  // queued first.
  std::vector<std::string> pending{""};  // directories relative to `from`, still to copy
  std::vector<std::string> names;
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir = rel.empty() ? from : join_path(from, rel);
    names.clear();
    if (int rc = os.list_dir(dir.c_str(), &names); rc < 0) return err(copy_failed(-rc));
    for (const std::string& name : names) {
      if (name == kGitEntry) continue;
      const std::string source = join_path(dir, name);
      // A single entry name that is not UTF-8 stops the whole copy; it is checked before the entry
      // is copied.
      if (!is_utf8(name)) return err(invalid_path());
      std::string entry = join_path(rel, name);
      ZIRM_ASSIGN_OR_RETURN(const bool directory, copy_entry(os, source, join_path(to, entry)));
      // The directory just made is queued so that its entries are copied on a later pass.
      if (directory) pending.push_back(std::move(entry));
    }
  }
  return Unit{};
}

}  // namespace zirm::eval
