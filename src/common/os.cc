/*
 * Implements Os as thin wrappers over system calls that report failure as a negated errno instead
 * of -1 with errno set, so a caller tests one return value. A few calls add behaviour: openat2 and
 * random_bytes retry on EINTR, pipes are close-on-exec with our end nonblocking, sockets are
 * close-on-exec, and children() reads the kernel's per-thread child lists or else scans /proc.
 * real_os() hands out one shared instance. Free helpers such as write_all, read_capped and
 * make_dirs make their system calls through the Os& they are given, while the path helpers only
 * split and join strings.
 */
#include "common/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text.h"

#ifndef RENAME_NOREPLACE
// Fallback for headers that lack the renameat2 flag that makes the kernel refuse to replace an
// existing target.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zirm {

namespace {
// Converts a C library result to the Os convention: a negative result becomes -errno (open failing
// with ENOENT gives -2), and anything else passes through, narrowed to int.
int neg(long r) { return r < 0 ? -errno : static_cast<int>(r); }
}  // namespace

int Os::open(const char* path, int flags, mode_t mode) { return neg(::open(path, flags, mode)); }
int Os::stat(const char* path, struct stat* st) { return neg(::stat(path, st)); }
int Os::fstat(int fd, struct stat* st) { return neg(::fstat(fd, st)); }

ssize_t Os::read(int fd, void* buf, size_t n) {
  ssize_t r = ::read(fd, buf, n);
  return r < 0 ? -errno : r;
}

off_t Os::lseek(int fd, off_t offset, int whence) {
  const off_t r = ::lseek(fd, offset, whence);
  return r < 0 ? -errno : r;
}

int Os::fsync(int fd) { return neg(::fsync(fd)); }
int Os::close(int fd) { return neg(::close(fd)); }

// Renames only while `to` does not exist; built without the renameat2 call number it fails with
// -ENOSYS rather than doing a plain rename, which could overwrite.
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
  // Given no buffer, the C library allocates the resolved path; it is copied into `out` and freed,
  // and `out` is left untouched on failure.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return -errno;
  out->assign(resolved);
  std::free(resolved);
  return 0;
}
int Os::flock(int fd, int operation) { return neg(::flock(fd, operation)); }
int Os::lstat(const char* path, struct stat* st) { return neg(::lstat(path, st)); }
int Os::openat(int dir, const char* name, int flags, mode_t mode) {
  return neg(::openat(dir, name, flags, mode));
}
int Os::openat2(int dir, const char* name, int flags, mode_t mode, uint64_t resolve) {
  // glibc has no wrapper for openat2.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  how.resolve = resolve;
  long rc;
  // Interrupted calls are retried, so callers never see -EINTR from here.
  do {
    rc = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
  } while (rc < 0 && errno == EINTR);
  return neg(rc);
}
int Os::fstatat(int dir, const char* name, struct stat* st, int flags) {
  return neg(::fstatat(dir, name, st, flags));
}
int Os::mkdirat(int dir, const char* name, mode_t mode) { return neg(::mkdirat(dir, name, mode)); }
// Both names are relative to the same directory descriptor `dir`.
int Os::renameat(int dir, const char* from, const char* to) {
  return neg(::renameat(dir, from, dir, to));
}
int Os::renameat_noreplace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
  return neg(::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
#else
  (void)dir, (void)from, (void)to;
  return -ENOSYS;
#endif
}
int Os::linkat(int dir, const char* from, const char* to) {
  // With flags 0, a symbolic link named by `from` is linked itself, not followed.
  return neg(::linkat(dir, from, dir, to, 0));
}
int Os::unlinkat(int dir, const char* name) { return neg(::unlinkat(dir, name, 0)); }
int Os::fchmod(int fd, mode_t mode) { return neg(::fchmod(fd, mode)); }
ssize_t Os::writev(int fd, const struct iovec* iov, int count) {
  const ssize_t r = ::writev(fd, iov, count);
  return r < 0 ? -errno : r;
}
// The copy takes the lowest free descriptor from 0 up and is close-on-exec.
int Os::dup_cloexec(int fd) { return neg(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
int Os::symlink(const char* target, const char* path) { return neg(::symlink(target, path)); }
ssize_t Os::readlink(const char* path, char* buf, size_t n) {
  const ssize_t r = ::readlink(path, buf, n);
  return r < 0 ? -errno : r;
}
ssize_t Os::getdents(int fd, void* buf, size_t n) {
  // Fills `buf` with raw getdents64 records and returns the bytes filled, 0 at the end of the
  // directory.
  const long r = ::syscall(SYS_getdents64, fd, buf, n);
  return r < 0 ? -errno : r;
}
int Os::futimens(int fd, const struct timespec times[2]) { return neg(::futimens(fd, times)); }
int Os::kill(pid_t pid, int signal) { return neg(::kill(pid, signal)); }
int Os::socket(int domain, int type, int protocol) {
  // Every socket is made close-on-exec, whatever `type` the caller passed.
  return neg(::socket(domain, type | SOCK_CLOEXEC, protocol));
}
int Os::socket_addresses(int fd, sockaddr_storage* local, sockaddr_storage* peer) {
  socklen_t local_len = sizeof *local, peer_len = sizeof *peer;
  // The local address is fetched first; a failure of either call comes back negated, and
  // getpeername fails on an unconnected socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(local), &local_len) != 0) return -errno;
  return neg(::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peer_len));
}
int Os::eventfd(unsigned initial, int flags) { return neg(::eventfd(initial, flags)); }

// Appends to `names` without clearing it and skips "." and "..". readdir returns null both at the
// end and on failure, so errno is cleared before each call and read afterwards to tell them apart;
// names read before a failure stay appended.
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
  // gethostname may leave a truncated name without a terminator, so the last byte is forced to
  // zero.
  name[sizeof name - 1] = '\0';
  out->assign(name);
  return 0;
}

uid_t Os::user() { return ::geteuid(); }

// Wall-clock time, which can jump; monotonic_now never goes back.
timespec Os::now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

timespec Os::monotonic_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

void Os::sleep_ns(uint64_t ns) {
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // clock_nanosleep returns its error directly and, when a signal interrupts it, writes the time
  // left into `left`, so the loop sleeps only the remainder; 1500000000 ns starts as 1 s and
  // 500000000 ns.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {}
}

int Os::random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked, so the loop advances through `buf` until all `n`
  // are filled; any failure other than EINTR returns -errno with `buf` perhaps partly filled.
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

namespace {

// A close-on-exec pipe whose end `ours` (0: read, 1: write) does not block; both ends are closed
// when that cannot be set.
int pipe_with_our_end_nonblocking(int fds[2], int ours) {
  if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
  if (::fcntl(fds[ours], F_SETFL, O_NONBLOCK) < 0) {
    // errno is saved before the closes can change it.
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return -e;
  }
  return 0;
}

}  // namespace

int Os::pipe(int fds[2]) {
  // fds[0], the read end this process keeps, is the nonblocking one; fds[1] stays blocking.
  const int rc = pipe_with_our_end_nonblocking(fds, 0);
  // A larger pipe lets a child that writes much do so with fewer stops for the reader; the
  // system's limit for unprivileged processes may refuse it, which costs only speed.
  if (rc == 0) (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  return rc;
}

// The mirror of pipe(): the write end fds[1] is nonblocking, the read end blocks, and no larger
// size is asked for.
int Os::pipe_to_child(int fds[2]) { return pipe_with_our_end_nonblocking(fds, 1); }

int Os::pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  // Descriptors from pidfd_open are always close-on-exec.
  return neg(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -ENOSYS;
#endif
}

int Os::poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return neg(::poll(fds, count, timeout_ms));
}
// A negative pid makes kill signal every process in group `pgid`, so `pgid` must be positive: 0
// would signal the caller's own group.
int Os::kill_group(pid_t pgid, int signal) { return neg(::kill(-pgid, signal)); }
pid_t Os::waitpid(pid_t pid, int* status, int flags) { return neg(::waitpid(pid, status, flags)); }

// Waits for `pid` to exit (or, with WNOHANG, only checks) without reaping it: WNOWAIT leaves the
// child waitable, so a later waitpid still gets its status. Returns 1 once it has exited, 0 while
// it runs, or -errno.
int Os::wait_exited(pid_t pid, int flags) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) < 0) return -errno;
  return info.si_pid == pid ? 1 : 0;  // WNOHANG leaves si_pid zero while the child runs
}

int Os::child_subreaper() {
  // Returns 1 when this process is a child subreaper, 0 when not, or -errno.
  int on = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) < 0) return -errno;
  return on != 0 ? 1 : 0;
}

int Os::set_child_subreaper(bool on) {
  return neg(::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0));
}

namespace {

// Appends to `out` at most `cap` bytes from the start of the file at `path` (a /proc entry, read
// whole where it is shorter): 0, or the negated errno of the open.
int read_start(const std::string& path, std::string* out, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[4096];
  // Each read asks for no more than what is left of `cap`. EINTR retries; an error or end of file
  // just stops the loop, and 0 is still returned with what was read.
  for (size_t got = 0; got < cap;) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, cap - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out->append(buf, static_cast<size_t>(r));
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return 0;
}

// Every number in `text`, each ended by anything that is not a digit.
void numbers_in(std::string_view text, std::vector<pid_t>* out) {
  // Digits accumulate into `pid`: "12 345\n" yields 12, then 345. A number that ends the text
  // without a separator is pushed after the loop.
  pid_t pid = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      pid = pid * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      out->push_back(pid);
      pid = 0;
      in_number = false;
    }
  }
  if (in_number) out->push_back(pid);
}

// The parent of process `pid` from its /proc stat line, or 0.
pid_t parent_process(std::string_view pid) {
  std::string line;
  (void)read_start("/proc/" + std::string(pid) + "/stat", &line, 512);
  // "{pid} ({name}) {state} {ppid} ...": the name may hold anything, so the last ')' ends it.
  const size_t close = line.rfind(')');
  // Four bytes past ')' skip the space, the state letter and the next space to reach the ppid: in
  // "42 (sh) S 7", ')' is at 6 and the ppid at 10. No ')', a line too short, or an unreadable file
  // (empty line) gives 0.
  if (close == std::string_view::npos || close + 4 >= line.size()) return 0;
  pid_t ppid = 0;
  for (size_t i = close + 4; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    ppid = ppid * 10 + (line[i] - '0');
  return ppid;
}

}  // namespace

// Collects this process's children into `out` (cleared first), sorted and without duplicates. It
// reads every thread's children file, because the kernel lists a child under the thread that
// created it. If the main thread's file is missing, the kernel keeps no such lists, and it scans
// every numeric /proc entry for a parent equal to this process.
int Os::children(std::vector<pid_t>* out) {
  out->clear();
  std::vector<std::string> tasks;
  if (int rc = Os::list_dir("/proc/self/task", &tasks); rc < 0) return rc;
  const std::string self = std::to_string(::getpid());
  std::string text;
  bool kept = true;
  for (const std::string& task : tasks) {
    if (const int rc = read_start("/proc/self/task/" + task + "/children", &text, SIZE_MAX);
        rc < 0) {
      // The main thread always has its entry: without it the kernel keeps no lists. Another
      // thread may have ended since the listing.
      if (rc == -ENOENT && task == self) kept = false;
      // Once the lists are known to be missing, no other thread is read.
      if (!kept) break;
      continue;
    }
    // The space keeps the last pid of one file from running into the first pid of the next.
    text.push_back(' ');
  }
  if (kept) {
    numbers_in(text, out);
  } else {
    std::vector<std::string> processes;
    if (int rc = Os::list_dir("/proc", &processes); rc < 0) return rc;
    const pid_t me = ::getpid();
    for (const std::string& name : processes) {
      // For an all-digit name, numbers_in pushes that name's pid.
      if (name.find_first_not_of("0123456789") == std::string::npos && parent_process(name) == me)
        numbers_in(name, out);
    }
  }
  // A pid read twice while children come and go ends up listed once.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return 0;
}

uint64_t Os::now_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times 1000 plus truncated milliseconds: 5 s and 999999999 ns give 5999.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int Os::rmdir(const char* path) { return neg(::rmdir(path)); }

std::optional<std::string> Os::getenv(const char* name) {
  // The value is copied, so it stays valid after later changes to the environment.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> Os::environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Os& real_os() {
  // One Os per process, built on the first call; C++ makes that construction thread-safe.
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

// Writes every piece in order, resuming after short writes, with up to 64 non-empty pieces per
// writev. Returns 0 when all is written, a negated errno, or kWroteNothing when writev writes 0
// bytes while some remain.
int write_all(Os& os, int fd, std::span<const std::string_view> pieces) {
  constexpr int kBatch = 64;
  size_t next = 0, skip = 0;  // the first piece not yet written whole, and how much of it is
  while (true) {
    struct iovec iov[kBatch];
    int count = 0;
    for (size_t k = next; k < pieces.size() && count < kBatch; ++k) {
      std::string_view p = k == next ? pieces[k].substr(skip) : pieces[k];
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    // No non-empty bytes are left, which also covers an empty span.
    if (count == 0) return 0;
    const ssize_t n = os.writev(fd, iov, count);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return kWroteNothing;
    // Whole pieces are walked off the bytes written, and the rest becomes `skip`: with "abc" and
    // "de", a write of 4 leaves next=1, skip=1, and the next round sends "e".
    size_t done = static_cast<size_t>(n);
    while (done > 0) {
      const size_t left = pieces[next].size() - skip;
      if (done < left) {
        skip += done;
        break;
      }
      done -= left;
      ++next;
      skip = 0;
    }
    // Steps over empty pieces that follow the last byte written, so pieces[next] always has bytes
    // left or `next` is past the end.
    while (next < pieces.size() && pieces[next].size() == skip) {
      ++next;
      skip = 0;
    }
  }
}

int write_all(Os& os, int fd, std::string_view bytes) {
  return write_all(os, fd, std::span(&bytes, 1));
}

// Creates `path` and any missing parents. It first tries the leaf alone and walks the parents only
// on -ENOENT, creating each prefix and ignoring -EEXIST, then tries the leaf again. An existing
// directory counts as success; an existing non-directory gives -EEXIST.
int make_dirs(Os& os, const std::string& path) {
  auto exists_as_dir = [&] {
    struct stat st;
    return os.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  int r = os.mkdir(path.c_str(), 0777);
  if (r == 0 || (r == -EEXIST && exists_as_dir())) return 0;
  if (r != -ENOENT) return r;
  // The search starts at index 1 so that the leading '/' of an absolute path yields no empty
  // prefix: "/a/b" creates "/a", then the leaf.
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    const int p = os.mkdir(path.substr(0, i).c_str(), 0777);
    if (p < 0 && p != -EEXIST) return p;
  }
  r = os.mkdir(path.c_str(), 0777);
  return r == 0 || (r == -EEXIST && exists_as_dir()) ? 0 : r;
}

// Ignores trailing slashes and collapses the slashes before the last name: "/a//b/" gives "/a",
// "/a" gives "/", "a" gives an empty view, and an empty or all-slash path gives nullopt.
std::optional<std::string_view> parent_of(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string_view();
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A slash is added only when `dir` is non-empty and lacks one, so an empty `dir` gives `name`
  // alone.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Drops trailing slashes and trailing "." components before taking the last name: "a/b/./" gives
// "a" and "b", and "/x" gives "/" and "x". ".." stays a name, and a path that reduces to nothing
// gives a default LastName.
LastName split_last_name(std::string_view path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    const bool dot = end > 0 && path[end - 1] == '.' && (end == 1 || path[end - 2] == '/');
    if (!dot) break;
    --end;
  }
  if (end == 0) return {};
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view before = path.substr(0, start);
  while (before.size() > 1 && before.back() == '/') before.remove_suffix(1);
  return {before, path.substr(start, end - start)};
}

int read_capped(Os& os, int fd, uint64_t cap, uint64_t expected, std::string& out) {
  // Reading stops at cap + 1 bytes, so a result longer than `cap` shows the file exceeded it
  // without reading it all; UINT64_MAX means no cap and is not incremented.
  const uint64_t most = cap == UINT64_MAX ? cap : cap + 1;
  // The buffer starts at expected + 1, so a file of exactly the expected size fills it short and
  // the next read meets its end. With cap 10 and expected 3, a 20-byte file grows 4 → 11 and stops
  // there.
  out.resize(static_cast<size_t>(expected < most ? expected + 1 : most));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled >= most) break;
      out.resize(
          static_cast<size_t>(std::min<uint64_t>(most, std::max<uint64_t>(out.size() * 2, 4096))));
    }
    const ssize_t n = os.read(fd, out.data() + filled, out.size() - filled);
    if (n == -EINTR) continue;
    if (n < 0) {
      // On a read error `out` is cleared, so no partial content is left for the caller.
      out.clear();
      return static_cast<int>(n);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return 0;
}

}  // namespace zirm
