#include "git/diff_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "common/text.h"
#include "common/utf8.h"
#include "git/git_command.h"
#include "tools/tools_error.h"

namespace zirm::git {

namespace {

using process::Command;
using process::Exit;
using process::RunError;
using process::RunFailure;

constexpr std::string_view kTarget = "zirm_acp_worker::diff";
constexpr uint64_t kMaxStderrBytes = 65536;

// The capture's warning, for a host that installs a diagnostics sink.
void warn(const GitError& e) {
  emit(Diagnostic{
      "warn",
      kTarget,
      e.kind == GitError::Kind::NotInvoked ? "could not invoke git diff" : "git diff failed",
      {{"error", e.message}}});
}

std::string run_failure_text(const RunError& e, std::string_view name,
                             const CaptureLimits& limits) {
  std::string m;
  switch (e.kind) {
    case RunFailure::Spawn:
      m = "could not invoke ";
      m.append(name);
      m += ": " + os_error_text(e.error);
      break;
    case RunFailure::Io:
      m.append(name);
      m += ": " + os_error_text(e.error);
      break;
    case RunFailure::OutputTooLarge:
      m.append(name);
      m += " output exceeds ";
      append_u64(limits.max_output_bytes, m);
      m += " bytes";
      break;
    case RunFailure::TimedOut:
      m.append(name);
      m += " did not finish within ";
      append_u64(limits.timeout_ms, m);
      m += " ms";
      break;
    case RunFailure::Interrupted:
      m.append(name);
      m += " was interrupted";
      break;
  }
  return m;
}

// "{name} returned non-zero status ({how}): {what it wrote to standard error}".
std::string status_text(const Exit& exit, std::string_view name) {
  std::string m(name);
  m += " returned non-zero status (" + exit.describe() + ")";
  const std::string said = tools::lossy_text(exit.err);
  const std::string_view trimmed = trim_white_space(said);
  if (!trimmed.empty()) {
    m += ": ";
    m.append(trimmed);
  }
  return m;
}

// The untracked files of a NUL-separated `git ls-files --others` listing; an untracked nested
// repository, listed as its directory with a trailing slash, is left out.
std::vector<std::string_view> untracked_files(std::string_view listing) {
  std::vector<std::string_view> files;
  for (std::string_view path : nul_separated(listing)) {
    if (!path.empty() && path.back() != '/') files.push_back(path);
  }
  return files;
}

// A directory of this capture's scratch files, removed with them when dropped.
class ScratchDir {
 public:
  explicit ScratchDir(Os& os) : os_(os) {}
  ~ScratchDir() {
    for (const std::string& name :
         {std::string("index"), std::string("index.lock"), std::string("paths")}) {
      if (!path_.empty()) (void)os_.unlink(join_path(path_, name).c_str());
    }
    if (!path_.empty()) (void)os_.rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Creates "zirm-diff-{16 random hex digits}" (mode 0700) in $TMPDIR, or in /tmp when that is
  // unset or not absolute; 0 or the negated errno.
  int create() {
    std::string base = os_.getenv("TMPDIR").value_or("/tmp");
    if (base.empty() || base.front() != '/') base = "/tmp";
    constexpr char kHex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char random[8];
      if (int rc = os_.random_bytes(random, sizeof random); rc < 0) return rc;
      std::string path = join_path(base, "zirm-diff-");
      for (unsigned char b : random) {
        path.push_back(kHex[b >> 4]);
        path.push_back(kHex[b & 0xf]);
      }
      const int rc = os_.mkdir(path.c_str(), 0700);
      if (rc == -EEXIST) continue;
      if (rc < 0) return rc;
      path_ = std::move(path);
      return 0;
    }
    return -EEXIST;
  }
  std::string file(std::string_view name) const { return join_path(path_, name); }

 private:
  Os& os_;
  std::string path_;
};

// write_all, with a write that took nothing counted as an input/output error.
int write_bytes(Os& os, int fd, std::string_view bytes) {
  const int rc = zirm::write_all(os, fd, bytes);
  return rc == kWroteNothing ? -EIO : rc;
}

// Creates `path` (which must not exist) holding `bytes`; 0 or the negated errno.
int create_file(Os& os, const std::string& path, std::string_view bytes) {
  const int fd = os.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  int rc = write_bytes(os, fd, bytes);
  const int closed = os.close(fd);
  return rc < 0 ? rc : closed;
}

// Reads the regular file at `path` (no link followed, at most 4096 bytes) into `out`; 0 or the
// negated errno (-EFBIG for a longer file).
int read_small_file(Os& os, const std::string& path, std::string* out) {
  constexpr size_t kMax = 4096;
  const int fd = os.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return fd;
  struct stat st;
  int rc = os.fstat(fd, &st);
  if (rc == 0 && !S_ISREG(st.st_mode)) rc = -EINVAL;
  out->clear();
  char buf[kMax + 1];
  while (rc == 0) {
    const ssize_t n = os.read(fd, buf, sizeof buf);
    if (n == -EINTR) continue;
    if (n < 0) rc = static_cast<int>(n);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMax) rc = -EFBIG;
  }
  (void)os.close(fd);
  return rc;
}

// Copies the index at `from` to the new file `to`, with its access and modification times; a
// missing `from` copies nothing (a repository without commits or staged files has no index yet).
// 0 or the negated errno.
//
// The times matter: git compares file times in whole seconds, so a file rewritten with the same
// size in the second its index entry was taken matches the entry by its status, and git reads
// it again only because the index is no older than that second. A copy dated now would make
// such a change vanish from the diff.
int copy_if_present(Os& os, const std::string& from, const std::string& to) {
  const int in = os.open(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in == -ENOENT) return 0;
  if (in < 0) return in;
  const int out = os.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int rc = out;
  if (out >= 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = os.read(in, buf, sizeof buf);
      if (n == -EINTR) continue;
      rc = static_cast<int>(std::min<ssize_t>(n, 0));
      if (n <= 0) break;
      if (rc = write_bytes(os, out, std::string_view(buf, static_cast<size_t>(n))); rc < 0) break;
    }
    struct stat st {};
    if (rc == 0) rc = os.fstat(in, &st);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (rc == 0) rc = os.futimens(out, times);
    const int closed = os.close(out);
    if (rc == 0) rc = closed;
  }
  (void)os.close(in);
  return rc;
}

class Capture {
 public:
  Capture(Os& os, std::string_view workspace, const CaptureLimits& limits)
      : os_(os),
        workspace_(workspace),
        limits_(limits),
        deadline_(os.now_ms() + limits.timeout_ms) {}

  Result<std::string, GitError> run() {
    std::string real;
    if (int rc = os_.realpath(std::string(workspace_).c_str(), &real); rc < 0) {
      return invoke_failure(os_error_text(-rc));
    }
    const size_t slash = real.rfind('/');
    if (real != "/")
      env_.push_back("GIT_CEILING_DIRECTORIES=" +
                     (slash == 0 ? std::string("/") : real.substr(0, slash)));
    // The work tree is the workspace, whatever core.worktree says: the diff would otherwise show
    // (and the listing below add) the files of any directory the repository names.
    ZIRM_TRY(check_git_entry(real));
    env_.push_back("GIT_WORK_TREE=" + real);
    // No transport at all, whatever the repository's protocol settings say: a partial clone would
    // otherwise fetch the blobs the diff needs from its promisor remote, running the repository's
    // remote.<name>.uploadpack command (or reaching the network) on the way.
    env_.push_back("GIT_ALLOW_PROTOCOL=");

    ZIRM_ASSIGN_OR_RETURN(Exit drivers,
                          run_one("git config", {"config", "-z", "--get-regexp", "^filter\\."}));
    // Status 1 is git config's answer for "no such key".
    if (!drivers.succeeded() &&
        !(WIFEXITED(drivers.wait_status) && WEXITSTATUS(drivers.wait_status) == 1)) {
      return failed(status_text(drivers, "git config"));
    }
    auto names = filter_driver_names(drivers.out);
    if (!names.ok()) return failed(std::move(names).error());
    for (const std::string& name : names.value()) {
      for (const char* var : {".clean=", ".process="}) {
        neutralised_.push_back("-c");
        neutralised_.push_back("filter." + name + var);
      }
    }

    // The diff of the tracked files and the list of untracked ones at the same time: most
    // captures need only the first, and nothing else runs beside them to slow them down.
    ZIRM_ASSIGN_OR_RETURN(Command diff, command(diff_args(), {}));
    ZIRM_ASSIGN_OR_RETURN(Command others,
                          command({"ls-files", "--others", "--exclude-standard", "-z"}, {}));
    const Command first[] = {std::move(diff), std::move(others)};
    constexpr std::string_view kFirstNames[] = {"git diff", "git ls-files"};
    ZIRM_ASSIGN_OR_RETURN(std::vector<Exit> exits, run_all(first, kFirstNames));
    for (size_t i = 0; i < exits.size(); ++i) {
      if (!exits[i].succeeded()) return failed(status_text(exits[i], kFirstNames[i]));
    }
    const std::vector<std::string_view> untracked = untracked_files(exits[1].out);
    if (untracked.empty()) return std::move(exits[0].out);
    // Where the index lies (a linked worktree keeps it under the main repository's git dir).
    ZIRM_ASSIGN_OR_RETURN(Exit index,
                          run_one("git rev-parse", {"rev-parse", "--git-path", "index"}));
    if (!index.succeeded()) return failed(status_text(index, "git rev-parse"));
    return with_untracked(untracked, trim_white_space_end(index.out));
  }

 private:
  // --submodule=short: any other format (diff.submodule=diff or log) makes git look inside a
  // moved submodule, and with "diff" run a git diff there that honours the submodule's own diff
  // commands and textconv.
  static std::vector<std::string> diff_args() {
    return {"diff",
            "--no-color",
            "--no-ext-diff",
            "--no-textconv",
            "--ignore-submodules=dirty",
            "--submodule=short"};
  }

  // The workspace's .git is its own repository: a directory, or a file naming a linked worktree
  // whose administrative directory names this workspace's .git file in return (as git checks a
  // worktree). Anything else could show the blobs of another repository. No .git at all is left
  // to git, which then finds no repository.
  Result<Unit, GitError> check_git_entry(const std::string& real) {
    const std::string entry = join_path(real, ".git");
    const std::string shown = join_path(workspace_, ".git");
    struct stat st;
    if (int rc = os_.lstat(entry.c_str(), &st); rc < 0) {
      if (rc == -ENOENT) return Unit{};
      return failed(shown + ": " + os_error_text(-rc));
    }
    if (S_ISDIR(st.st_mode)) return Unit{};
    if (S_ISLNK(st.st_mode))
      return failed(shown + " is a symbolic link, not the workspace's own repository");
    if (!S_ISREG(st.st_mode)) return failed(shown + " is neither a directory nor a file");
    std::string text;
    if (int rc = read_small_file(os_, entry, &text); rc < 0)
      return failed(shown + ": " + os_error_text(-rc));
    constexpr std::string_view kPrefix = "gitdir: ";
    const std::string_view named = trim_white_space_end(text);
    if (!named.starts_with(kPrefix) || named.size() == kPrefix.size()) {
      return failed(shown + " is a file that names no git directory");
    }
    const std::string_view target = named.substr(kPrefix.size());
    if (!names_back(real, target, entry)) {
      return failed(shown + " names " + std::string(target) +
                    ", which is not a worktree of this workspace");
    }
    return Unit{};
  }

  // Whether the administrative directory `target` (relative to the workspace `real`) names
  // `entry` in its gitdir file in return.
  bool names_back(const std::string& real, std::string_view target, const std::string& entry) {
    std::string admin(target);
    if (admin.front() != '/') admin = join_path(real, admin);
    std::string admin_real;
    if (os_.realpath(admin.c_str(), &admin_real) < 0) return false;
    std::string back_text;
    if (read_small_file(os_, join_path(admin_real, "gitdir"), &back_text) < 0) return false;
    std::string back(trim_white_space(back_text));
    if (back.empty()) return false;
    if (back.front() != '/') back = join_path(admin_real, back);
    std::string back_real;
    return os_.realpath(back.c_str(), &back_real) >= 0 && back_real == entry;
  }

  Err<GitError> failed(GitError e) {
    warn(e);
    return err(std::move(e));
  }
  Err<GitError> failed(std::string message) { return failed(GitError::failed(std::move(message))); }
  Err<GitError> invoke_failure(const std::string& why) {
    return failed(GitError{GitError::Kind::NotInvoked, "could not invoke git diff: " + why});
  }

  // git with the filter drivers neutralised, then `args`, with `extra` added to its environment.
  Result<Command, GitError> command(std::vector<std::string> args,
                                    const std::vector<std::string>& extra) {
    std::vector<std::string> all = neutralised_;
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    auto c = git_command(os_, workspace_, std::move(all));
    if (!c.ok()) return invoke_failure(c.error().message);
    c->env.insert(c->env.end(), env_.begin(), env_.end());
    c->env.insert(c->env.end(), extra.begin(), extra.end());
    return std::move(c).value();
  }

  Result<std::vector<Exit>, GitError> run_all(std::span<const Command> commands,
                                              std::span<const std::string_view> names) {
    const process::RunLimits limits{deadline_, limits_.max_output_bytes, kMaxStderrBytes};
    auto exits = process::run_commands(os_, commands, limits);
    if (!exits.ok()) {
      const RunError& e = exits.error();
      return failed(GitError{
          e.kind == RunFailure::Spawn ? GitError::Kind::NotInvoked : GitError::Kind::Failed,
          run_failure_text(e, names[e.command], limits_)});
    }
    return std::move(exits).value();
  }

  Result<Exit, GitError> run_one(std::string_view name, std::vector<std::string> args,
                                 const std::vector<std::string>& extra = {}) {
    ZIRM_ASSIGN_OR_RETURN(Command c, command(std::move(args), extra));
    ZIRM_ASSIGN_OR_RETURN(std::vector<Exit> exits, run_all(std::span(&c, 1), std::span(&name, 1)));
    return std::move(exits.front());
  }

  // The diff again, against a scratch copy of the index in which the untracked files are
  // recorded as intended additions.
  Result<std::string, GitError> with_untracked(const std::vector<std::string_view>& untracked,
                                               std::string_view index_path) {
    auto scratch_failure = [this](int rc) {
      return failed("could not prepare a scratch index for the untracked files: " +
                    os_error_text(-rc));
    };
    ScratchDir scratch(os_);
    if (int rc = scratch.create(); rc < 0) return scratch_failure(rc);
    std::string index(index_path);
    if (index.empty() || index.front() != '/') index = join_path(workspace_, index);
    const std::string scratch_index = scratch.file("index");
    if (int rc = copy_if_present(os_, index, scratch_index); rc < 0) return scratch_failure(rc);
    std::string listing;
    for (std::string_view path : untracked) {
      listing.append(path);
      listing.push_back('\0');
    }
    const std::string paths = scratch.file("paths");
    if (int rc = create_file(os_, paths, listing); rc < 0) return scratch_failure(rc);

    const std::vector<std::string> extra = {"GIT_INDEX_FILE=" + scratch_index};
    // A split index would write its shared part into the repository.
    ZIRM_ASSIGN_OR_RETURN(
        Exit added,
        run_one("git add",
                {"-c", "core.splitIndex=false", "--literal-pathspecs", "add", "--intent-to-add",
                 "--pathspec-from-file=" + paths, "--pathspec-file-nul"},
                extra));
    if (!added.succeeded()) return failed(status_text(added, "git add"));
    ZIRM_ASSIGN_OR_RETURN(Exit diff, run_one("git diff", diff_args(), extra));
    if (!diff.succeeded()) return failed(status_text(diff, "git diff"));
    return std::move(diff.out);
  }

  Os& os_;
  std::string_view workspace_;
  const CaptureLimits& limits_;
  uint64_t deadline_;
  std::vector<std::string> env_;          // added to every git run's environment
  std::vector<std::string> neutralised_;  // the -c pairs that switch the filter drivers off
};

}  // namespace

Result<std::string, GitError> capture_diff(Os& os, std::string_view workspace,
                                           const CaptureLimits& limits) {
  Capture capture(os, workspace, limits);
  return capture.run();
}

}  // namespace zirm::git
