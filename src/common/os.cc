#include "common/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zirm {

namespace {
int neg(long r) { return r < 0 ? -errno : static_cast<int>(r); }
}  // namespace

int Os::open(const char* path, int flags, mode_t mode) { return neg(::open(path, flags, mode)); }
int Os::stat(const char* path, struct stat* st) { return neg(::stat(path, st)); }
int Os::fstat(int fd, struct stat* st) { return neg(::fstat(fd, st)); }

ssize_t Os::read(int fd, void* buf, size_t n) {
  ssize_t r = ::read(fd, buf, n);
  return r < 0 ? -errno : r;
}

ssize_t Os::write(int fd, const void* buf, size_t n) {
  ssize_t r = ::write(fd, buf, n);
  return r < 0 ? -errno : r;
}

int Os::fsync(int fd) { return neg(::fsync(fd)); }
int Os::close(int fd) { return neg(::close(fd)); }

int Os::rename_noreplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  return neg(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  (void)from, (void)to;
  return -ENOSYS;
#endif
}

int Os::rename(const char* from, const char* to) { return neg(::rename(from, to)); }
int Os::link(const char* from, const char* to) { return neg(::link(from, to)); }
int Os::unlink(const char* path) { return neg(::unlink(path)); }
int Os::mkdir(const char* path, mode_t mode) { return neg(::mkdir(path, mode)); }
int Os::realpath(const char* path, std::string* out) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return -errno;
  out->assign(resolved);
  std::free(resolved);
  return 0;
}
int Os::flock(int fd, int operation) { return neg(::flock(fd, operation)); }
int Os::lstat(const char* path, struct stat* st) { return neg(::lstat(path, st)); }
int Os::openat(int dir, const char* name, int flags, mode_t mode) { return neg(::openat(dir, name, flags, mode)); }
int Os::fstatat(int dir, const char* name, struct stat* st, int flags) {
  return neg(::fstatat(dir, name, st, flags));
}
int Os::mkdirat(int dir, const char* name, mode_t mode) { return neg(::mkdirat(dir, name, mode)); }
int Os::renameat(int dir, const char* from, const char* to) { return neg(::renameat(dir, from, dir, to)); }
int Os::renameat_noreplace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
  return neg(::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
#else
  (void)dir, (void)from, (void)to;
  return -ENOSYS;
#endif
}
int Os::linkat(int dir, const char* from, const char* to) { return neg(::linkat(dir, from, dir, to, 0)); }
int Os::unlinkat(int dir, const char* name) { return neg(::unlinkat(dir, name, 0)); }
int Os::fchmod(int fd, mode_t mode) { return neg(::fchmod(fd, mode)); }
int Os::futimens(int fd, const struct timespec times[2]) { return neg(::futimens(fd, times)); }
int Os::kill(pid_t pid, int signal) { return neg(::kill(pid, signal)); }

int Os::list_dir(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -errno;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  const int failure = errno;
  ::closedir(dir);
  return failure ? -failure : 0;
}

int Os::getcwd(std::string* out) {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return -errno;
  out->assign(cwd);
  std::free(cwd);
  return 0;
}

int Os::hostname(std::string* out) {
  char name[256];
  if (::gethostname(name, sizeof name) < 0) return -errno;
  name[sizeof name - 1] = '\0';
  out->assign(name);
  return 0;
}

uid_t Os::user() { return ::geteuid(); }

timespec Os::now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void Os::sleep_ns(uint64_t ns) {
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

int Os::random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

Os& real_os() {
  static Os os;
  return os;
}

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  std::string out = ::strerror_r(code, buf, sizeof buf);
  out += " (os error ";
  append_i64(code, out);
  out.push_back(')');
  return out;
}

pid_t this_process() { return ::getpid(); }

}  // namespace zirm
