// The operating-system calls of the file tools, behind one small interface so that tests can make
// any single call fail (a full disk, a kernel without openat2, a rename refused halfway through a
// diff) while every other call stays real.
//
// Every call returns its result on success and the negated errno on failure (never -1 with errno).
// The base class is the real implementation and is stateless, so `real_file_os()` may be shared
// by every caller and thread of the process; a test overrides the calls it wants to break and
// forwards the rest to the base.
#ifndef ZIRM_TOOLS_FILE_OS_H_
#define ZIRM_TOOLS_FILE_OS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zirm::tools {

class FileOs {
 public:
  virtual ~FileOs() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  // openat(2): follows symbolic links wherever they lead.
  virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
  // openat2(2) with `resolve` (RESOLVE_* flags); -ENOSYS on a kernel without it.
  virtual int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve);
  virtual int fstat(int fd, struct stat* st);
  virtual int fstatat(int dirfd, const char* path, struct stat* st, int flags);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t writev(int fd, const struct iovec* iov, int count);
  virtual int close(int fd);
  virtual int mkdirat(int dirfd, const char* name, mode_t mode);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlinkat(int dirfd, const char* name, int flags);
  virtual int fchmod(int fd, mode_t mode);
  // fcntl(F_DUPFD_CLOEXEC).
  virtual int dup_cloexec(int fd);
  virtual ssize_t readlink(const char* path, char* buf, size_t n);
  // getdents64(2) into `buf`: the number of bytes filled, 0 at the end of the directory.
  virtual ssize_t getdents(int fd, void* buf, size_t n);
  // Fills `buf` from the kernel's random source (getrandom), or fails; never a weaker source.
  virtual int random_bytes(void* buf, size_t n);
};

// The process-wide real implementation.
FileOs& real_file_os();

// An owned descriptor, closed through its FileOs when dropped. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  Fd(FileOs& os, int fd) : os_(&os), fd_(fd) {}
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
  // Closes now and returns close's result (0, or a negated errno); the descriptor is gone either way.
  int close() {
    int rc = fd_ >= 0 ? os_->close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset() { (void)close(); }

 private:
  FileOs* os_ = nullptr;
  int fd_ = -1;
};

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_FILE_OS_H_
