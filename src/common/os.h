// The operating-system calls of the core (the record store's files, the run's lock, the process
// id, the kernel's random source, the configuration's files, lock and liveness probes), behind one
// small interface so that tests can make any single
// call fail (a full disk, a failing fsync, a kernel without the non-replacing rename, a crash
// between write and rename) while every other call stays real.
//
// Every call returns its POSIX result on success and the negated errno on failure (never -1 with
// errno). The base class is the real implementation; a test overrides the calls it wants to
// break and forwards the rest to the base. The real instance (`real_os()`) is stateless apart
// from the flag that remembers a missing non-replacing rename, so it may be shared by every
// store and thread of the process.
#ifndef ZIRM_COMMON_OS_H_
#define ZIRM_COMMON_OS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zirm {

class Os {
 public:
  virtual ~Os() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual int stat(const char* path, struct stat* st);  // follows symbolic links
  virtual int fstat(int fd, struct stat* st);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t write(int fd, const void* buf, size_t n);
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
  virtual int fstatat(int dir, const char* name, struct stat* st, int flags);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  virtual int renameat(int dir, const char* from, const char* to);  // replaces `to`
  // renameat2(RENAME_NOREPLACE), as rename_noreplace.
  virtual int renameat_noreplace(int dir, const char* from, const char* to);
  virtual int linkat(int dir, const char* from, const char* to);
  virtual int unlinkat(int dir, const char* name);
  virtual int fchmod(int fd, mode_t mode);
  // futimens(2): the access and modification times of the file behind `fd`.
  virtual int futimens(int fd, const struct timespec times[2]);
  // kill(2); with signal 0, a probe of whether the process exists.
  virtual int kill(pid_t pid, int signal);
  // The names in a directory, "." and ".." left out, in the order the directory lists them.
  virtual int list_dir(const char* path, std::vector<std::string>* names);
  virtual int getcwd(std::string* out);
  virtual int hostname(std::string* out);
  // The calling process's effective user id.
  virtual uid_t user();
  // The wall clock (CLOCK_REALTIME).
  virtual timespec now();
  // Sleeps `ns` nanoseconds on the monotonic clock; an interrupted sleep goes on for the rest.
  virtual void sleep_ns(uint64_t ns);

  // Set once the kernel has answered ENOSYS to the non-replacing rename; later writes go
  // straight to link and unlink. Relaxed: a stale read only costs one more ENOSYS.
  bool noreplace_rename_missing() const { return noreplace_missing_.load(std::memory_order_relaxed); }
  void remember_noreplace_rename_missing() { noreplace_missing_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> noreplace_missing_{false};
};

// The process-wide real implementation.
Os& real_os();

// The calling process's id, asked of the kernel on every call: an id kept by a fork handler
// would be wrong in a child made by a bare fork or clone system call, which runs no handlers.
// Every journal append asks it, to refuse a session used from a child.
pid_t this_process();

// The platform's rendering of a system error: "{strerror text} (os error {code})", for example
// "No such file or directory (os error 2)". `code` is a positive errno.
std::string os_error_text(int code);

}  // namespace zirm

#endif  // ZIRM_COMMON_OS_H_
