// The operating-system calls of the core (the record store's files, the run's lock, the process
// id, the kernel's random source, the configuration's files, lock and liveness probes, the file
// tools' confined opens and listings, the CSV files a data store loads, child processes, the
// clocks, the environment, the inference runtime's sockets and wake-up descriptor), behind one
// small interface so that tests can make any single call fail (a full disk, a failing fsync, a
// kernel without the non-replacing rename, a crash between write and rename) while every other call
// stays real.
//
// Every call returns its POSIX result on success and the negated errno on failure (never -1 with
// errno). The base class is the real implementation; a test overrides the calls it wants to
// break and forwards the rest to the base. The real instance (`real_os()`) is stateless apart
// from the flag that remembers a missing non-replacing rename, so it may be shared by every
// store and thread of the process.
#ifndef ZIRM_COMMON_OS_H_
#define ZIRM_COMMON_OS_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirm {

// How far a child is kept apart from the host process. Whatever the road, the child runs in a
// process group of its own and its pid is the one Os::spawn gives. On the confined roads that child
// is zirm_init (common/init/zirm_init.cc, a program installed beside the binary that holds this
// code), which starts the program in its own group and stands for it until the program and
// everything it left behind (in its group or not: setsid, daemons, double forks) have ended; the
// program's start failure or wait status is then read from the descriptor Os::spawn gives
// (confined_outcome). zirm_init asked to end with SIGTERM ends it all early. On both roads the
// child keeps none of the caller's privileges: no capability (a root caller's child is uid 0
// without any) and no-new-privileges.
enum class Confinement : uint8_t {
  None,
  // In a PID namespace of its own, with its own /proc mounted in a mount namespace apart from the
  // host's, where the host's /proc is detached (a thread keeps one for the children it starts one
  // after another), and, for a caller without the privilege to make those, in a user namespace
  // that maps the caller's user and group ids to themselves, so files keep their owners (there the
  // host's /proc stays below, locked under the child's): no host process can be seen, and when
  // zirm_init, the namespace's init, ends or is killed, the kernel ends every process of it.
  Namespace,
  // Under zirm_init as a child subreaper: every orphan comes to it, and once the program has
  // ended, or the calling thread has (its parent-death signal is SIGTERM), it kills everything
  // below it, round after round. It hides no host process, and the program may kill zirm_init:
  // process/run.h says what becomes of what zirm_init had adopted then.
  Subreaper,
};

// What Os::spawn gives when the kernel refuses the namespaces of Confinement::Namespace; no
// negated errno has this value.
inline constexpr int kNamespaceRefused = INT_MIN + 1;

// What one spawn needs; every pointer must stay valid for the call.
struct SpawnSpec {
  const char* program;  // an absolute path; no search is made
  char* const* argv;    // null-terminated
  char* const* envp;    // null-terminated: the child's whole environment
  const char* cwd;      // the child's working directory
  int stdout_fd;        // becomes the child's standard output
  int stderr_fd;        // becomes the child's standard error
  int stdin_fd = -1;    // becomes the child's standard input; -1: the null device
  Confinement confinement = Confinement::None;
  // The confined roads: receives the close-on-exec descriptor that tells how the program started
  // and ended, once the child has ended (closed by the call when null).
  int* status_fd = nullptr;
};

class Os {
 public:
  virtual ~Os() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual int stat(const char* path, struct stat* st);  // follows symbolic links
  virtual int fstat(int fd, struct stat* st);
  virtual ssize_t read(int fd, void* buf, size_t n);
  // lseek(2): the new offset.
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual int fsync(int fd);
  virtual int close(int fd);
  // renameat2(RENAME_NOREPLACE): fails with -EEXIST when `to` exists; -ENOSYS or -EINVAL when the
  // kernel or the file system does not offer it.
  virtual int rename_noreplace(const char* from, const char* to);
  virtual int rename(const char* from, const char* to);  // replaces `to`
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  // realpath(3): the canonical absolute form of `path` (every symbolic link resolved) in `*out`.
  virtual int realpath(const char* path, std::string* out);
  // Fills `buf` from the kernel's random source (getrandom), or fails; never a weaker source.
  virtual int random_bytes(void* buf, size_t n);
  // flock(2) on the whole file behind `fd`; `operation` as there (LOCK_EX | LOCK_NB, LOCK_UN).
  virtual int flock(int fd, int operation);
  virtual int lstat(const char* path, struct stat* st);  // does not follow a final link
  // The same calls on a name relative to the open directory `dir` (AT_FDCWD: the working
  // directory). fstatat takes AT_SYMLINK_NOFOLLOW in `flags`; renames and links stay inside `dir`,
  // and linkat never follows a link it is given.
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  // openat2(2) with `resolve` (RESOLVE_* flags), an interrupted call repeated; -ENOSYS on a
  // kernel without it.
  virtual int openat2(int dir, const char* name, int flags, mode_t mode, uint64_t resolve);
  virtual int fstatat(int dir, const char* name, struct stat* st, int flags);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  virtual int renameat(int dir, const char* from, const char* to);  // replaces `to`
  // renameat2(RENAME_NOREPLACE), as rename_noreplace.
  virtual int renameat_noreplace(int dir, const char* from, const char* to);
  virtual int linkat(int dir, const char* from, const char* to);
  virtual int unlinkat(int dir, const char* name);
  virtual int fchmod(int fd, mode_t mode);
  virtual ssize_t writev(int fd, const struct iovec* iov, int count);
  // fcntl(F_DUPFD_CLOEXEC).
  virtual int dup_cloexec(int fd);
  virtual ssize_t readlink(const char* path, char* buf, size_t n);
  // symlink(2): a link at `path` holding `target`.
  virtual int symlink(const char* target, const char* path);
  // getdents64(2) into `buf`: the number of bytes filled, 0 at the end of the directory.
  virtual ssize_t getdents(int fd, void* buf, size_t n);
  // futimens(2): the access and modification times of the file behind `fd`.
  virtual int futimens(int fd, const struct timespec times[2]);
  // kill(2); with signal 0, a probe of whether the process exists.
  virtual int kill(pid_t pid, int signal);
  // socket(2), close-on-exec: the descriptor.
  virtual int socket(int domain, int type, int protocol);
  // getsockname(2) and getpeername(2) of a connected socket.
  virtual int socket_addresses(int fd, sockaddr_storage* local, sockaddr_storage* peer);
  // eventfd(2) with `initial` and `flags` (EFD_*): the descriptor.
  virtual int eventfd(unsigned initial, int flags);
  // The names in a directory, "." and ".." left out, in the order the directory lists them.
  virtual int list_dir(const char* path, std::vector<std::string>* names);
  virtual int getcwd(std::string* out);
  virtual int hostname(std::string* out);
  // The calling process's effective user id.
  virtual uid_t user();
  // The wall clock (CLOCK_REALTIME).
  virtual timespec now();
  // The monotonic clock (CLOCK_MONOTONIC), to the nanosecond; read through the vDSO, so cheap
  // enough for every timed call.
  virtual timespec monotonic_now();
  // Sleeps `ns` nanoseconds on the monotonic clock; an interrupted sleep goes on for the rest.
  virtual void sleep_ns(uint64_t ns);

  // Child processes.
  // Starts the program in a process group of its own, with /dev/null (or `stdin_fd`) as standard
  // input, the two descriptors as standard output and error, no other descriptor inherited, SIGPIPE
  // and SIGXFSZ at their default actions (the interpreter ignores both, and an ignored signal stays
  // ignored across exec) and no signal blocked. 0 with *pid set, or the negated errno of the
  // failure (a working directory that does not exist gives -ENOENT). A confined child (see
  // Confinement) is killed by the kernel when the calling thread ends. Namespace gives
  // kNamespaceRefused where the kernel will not make the namespaces; a lasting refusal (no
  // privilege, no support) is remembered, and later spawns on that road are refused at once.
  virtual int spawn(const SpawnSpec& spec, pid_t* pid);
  // The zirm_init that confined children start with: the one installed beside the binary that
  // holds this code (the extension module, or a test program).
  virtual const std::string& init_program();
  // pipe2 with O_CLOEXEC; the read end (fds[0]) is also made non-blocking.
  virtual int pipe(int fds[2]);
  // The same for a pipe the caller writes to a child's standard input: the write end (fds[1]) is
  // the non-blocking one, the child's end stays blocking.
  virtual int pipe_to_child(int fds[2]);
  // A descriptor that becomes readable when the child ends (close-on-exec); -ENOSYS on a kernel
  // without pidfd.
  virtual int pidfd_open(pid_t pid);
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms);
  // kill(-pgid, signal): the child's whole process group.
  virtual int kill_group(pid_t pgid, int signal);
  // waitpid(2): the pid, 0 (WNOHANG and still running) or the negated errno.
  virtual pid_t waitpid(pid_t pid, int* status, int flags);
  // waitid(P_PID, pid, WEXITED | WNOWAIT | flags): 1 once the child has ended, which leaves it
  // unreaped, so that its pid (and the id of the process group it leads) cannot be reused yet; 0
  // (WNOHANG and still running) or the negated errno.
  virtual int wait_exited(pid_t pid, int flags);
  // Whether the calling process is a child subreaper (PR_GET_CHILD_SUBREAPER): 1, 0 or the
  // negated errno.
  virtual int child_subreaper();
  // Makes the calling process a child subreaper, or no longer one (PR_SET_CHILD_SUBREAPER).
  virtual int set_child_subreaper(bool on);
  // The calling process's children, every thread's, zombies included, in ascending order: from
  // each thread's list of children, or where the kernel keeps none, from every process's parent.
  virtual int children(std::vector<pid_t>* out);
  // A monotonic clock in milliseconds.
  virtual uint64_t now_ms();
  virtual int rmdir(const char* path);
  // The calling process's environment variable, or nullopt when it is not set.
  virtual std::optional<std::string> getenv(const char* name);
  // The calling process's whole environment, "NAME=value" each, in its own order.
  virtual std::vector<std::string> environment();

  // Set once the kernel has answered ENOSYS to the non-replacing rename; later writes go
  // straight to link and unlink. Relaxed: a stale read only costs one more ENOSYS.
  bool noreplace_rename_missing() const {
    return noreplace_missing_.load(std::memory_order_relaxed);
  }
  void remember_noreplace_rename_missing() {
    noreplace_missing_.store(true, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> noreplace_missing_{false};
  // Set once the kernel has refused the namespaces for good; relaxed for the same reason.
  std::atomic<bool> namespaces_refused_{false};
};

// The process-wide real implementation.
Os& real_os();

// What the descriptor Os::spawn gave for a confined child tells once that child has ended:
// that the program could not be started (a positive errno, as a plain spawn would have failed
// with), or how it ended; neither where the child was killed before it could tell.
struct ConfinedOutcome {
  int start_error = 0;
  std::optional<int> wait_status;
};
ConfinedOutcome confined_outcome(Os& os, int fd);

// An owned descriptor, closed through its Os when dropped. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  Fd(Os& os, int fd) : os_(&os), fd_(fd) {}
  Fd(Fd&& o) noexcept : os_(o.os_), fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      os_ = o.os_;
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close's result (0, or a negated errno); the descriptor is gone either
  // way.
  int close() {
    int rc = fd_ >= 0 ? os_->close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset() { (void)close(); }

 private:
  Os* os_ = nullptr;
  int fd_ = -1;
};

// The calling process's id, asked of the kernel on every call: an id kept by a fork handler
// would be wrong in a child made by a bare fork or clone system call, which runs no handlers.
// Every journal append asks it, to refuse a session used from a child.
pid_t this_process();

// The platform's rendering of a system error: "{strerror text} (os error {code})", for example
// "No such file or directory (os error 2)". `code` is a positive errno.
std::string os_error_text(int code);

// Calls `call` again for as long as it answers -EINTR, and gives its last answer, in the call's
// own type (a read's ssize_t stays whole).
template <class F>
auto retry_interrupted(F call) -> decltype(call()) {
  decltype(call()) r;
  do r = call();
  while (r == -EINTR);
  return r;
}

// What write_all gives when a write took no byte at all; no negated errno has this value.
inline constexpr int kWroteNothing = INT_MIN;

// Writes every byte of `pieces`, in order, to `fd` (gathered, up to 64 pieces a call), repeating an
// interrupted write: 0, the negated errno of the failing write, or kWroteNothing.
int write_all(Os& os, int fd, std::span<const std::string_view> pieces);
int write_all(Os& os, int fd, std::string_view bytes);

// Reads `fd` to its end into `out` (its capacity reused), but never more than `cap` + 1 bytes: a
// file longer than `cap`, one that grew since its size was taken included, shows as
// out.size() > cap without being read whole. `expected`, the size the file's status gave, sizes
// the first read, so the usual file ends with one empty read. 0, or the negated errno of a failed
// read (an interrupted one is retried); `out` is then empty.
int read_capped(Os& os, int fd, uint64_t cap, uint64_t expected, std::string& out);

// Creates the directory `path` and its missing parents; an existing directory is success. 0 or
// the negated errno: -EEXIST where something other than a directory holds `path`, -ENOTDIR where
// one holds a parent.
int make_dirs(Os& os, const std::string& path);

// The parent of `path` by its components: nullopt for "" and "/" (nothing above them), "" for a
// bare name, "/" for a name right below the root; repeated and trailing slashes are passed over.
std::optional<std::string_view> parent_of(std::string_view path);

// The last name of `path` and the text before it. Trailing slashes and "." components are passed
// over ("a/b/." and "a/b/" end in "b"). `name` is the final component as it stands, ".." included,
// and empty when there is none ("", "/", ".", "./."); `before` is the text ahead of it without the
// slashes that lead to it ("a/." for "a/./b"), "/" for a name right below the root, "" for a bare
// name. Views into `path`.
struct LastName {
  std::string_view before;
  std::string_view name;
};
LastName split_last_name(std::string_view path);

// `dir` and `name` with one "/" between them, unless `dir` is empty (then `name`) or already ends
// with "/". Nothing else is normalized: "a//" and "b" give "a//b", "a" and "/b" give "a//b".
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace zirm

#endif  // ZIRM_COMMON_OS_H_
