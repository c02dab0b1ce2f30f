/*
 * Real implementation of FileOs. Each method makes one system call and turns a failure into a
 * negated errno. openat2 and getdents64 go through syscall(2) directly. random_bytes loops until
 * the whole buffer is filled, and real_file_os hands every caller one shared instance.
 */
#include "tools/file_os.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zirm::tools {

namespace {

// Must run straight after the call, while errno still belongs to it.
int result_of(long rc) { return rc < 0 ? -errno : static_cast<int>(rc); }
ssize_t size_result_of(ssize_t rc) { return rc < 0 ? -errno : rc; }

}  // namespace

int FileOs::open(const char* path, int flags, mode_t mode) { return result_of(::open(path, flags, mode)); }

int FileOs::openat(int dirfd, const char* path, int flags, mode_t mode) {
  return result_of(::openat(dirfd, path, flags, mode));
}

int FileOs::openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  // glibc has no wrapper for openat2.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  how.resolve = resolve;
  long rc;
  // Only this call and random_bytes retry on EINTR; every other wrapper returns -EINTR to its
  // caller.
  do {
    rc = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (rc < 0 && errno == EINTR);
  return result_of(rc);
}

int FileOs::fstat(int fd, struct stat* st) { return result_of(::fstat(fd, st)); }

int FileOs::fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return result_of(::fstatat(dirfd, path, st, flags));
}

ssize_t FileOs::read(int fd, void* buf, size_t n) { return size_result_of(::read(fd, buf, n)); }

ssize_t FileOs::writev(int fd, const struct iovec* iov, int count) { return size_result_of(::writev(fd, iov, count)); }

int FileOs::close(int fd) { return result_of(::close(fd)); }

int FileOs::mkdirat(int dirfd, const char* name, mode_t mode) { return result_of(::mkdirat(dirfd, name, mode)); }

int FileOs::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return result_of(::renameat(from_dir, from, to_dir, to));
}

int FileOs::unlinkat(int dirfd, const char* name, int flags) { return result_of(::unlinkat(dirfd, name, flags)); }

int FileOs::fchmod(int fd, mode_t mode) { return result_of(::fchmod(fd, mode)); }

// The lowest free descriptor number at or above 0, with close-on-exec set on it.
int FileOs::dup_cloexec(int fd) { return result_of(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

ssize_t FileOs::readlink(const char* path, char* buf, size_t n) { return size_result_of(::readlink(path, buf, n)); }

ssize_t FileOs::getdents(int fd, void* buf, size_t n) {
  return size_result_of(::syscall(SYS_getdents64, fd, buf, n));
}

int FileOs::random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may fill fewer bytes than asked, so the loop moves past what it got and asks again
    // for the rest.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  // Success returns 0, not a byte count.
  return 0;
}

FileOs& real_file_os() {
  // A function-local static, initialised once, even when first called from several threads.
  static FileOs os;
  return os;
}

}  // namespace zirm::tools
