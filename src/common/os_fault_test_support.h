// The operating system of the tests: every call real, except those a table of rules names by call
// and path, which fail with the errno the table gives, are skipped (an fsync or a sleep), run a
// test's step first (another writer racing in just before a rename), or write changed bytes. A
// descriptor's calls (read, write, fsync, close...) carry the path it was opened by, and a call
// relative to an open directory the directory's path joined with its name, so that a test names
// "the flush of the temporary file" or "the creation of z's temporary file" rather than counting
// system calls. A spawn is named by what it runs: its program and arguments joined by spaces
// ("/bin/sleep 30"); the calls on a child it started (poll excepted) carry the same text. The
// values the process reads (its clocks, host name, environment and user) and the zirm_init it
// starts confined children with can be the test's own. Not thread-safe: one thread at a time.
#ifndef ZIRM_COMMON_OS_FAULT_TEST_SUPPORT_H_
#define ZIRM_COMMON_OS_FAULT_TEST_SUPPORT_H_

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/os.h"

namespace zirm::testing {

// An environment: each variable's name and value.
using Environment = std::map<std::string, std::string>;

// The calls a fault can name; Write is writev, Seek lseek.
enum class Call {
  Open,
  Openat,
  Openat2,
  Stat,
  Lstat,
  Fstat,
  Fstatat,
  Read,
  Seek,
  Write,
  Fsync,
  Close,
  Mkdir,
  Mkdirat,
  Rename,
  Renameat,
  RenameNoreplace,
  Link,
  Linkat,
  Unlink,
  Unlinkat,
  Fchmod,
  Getdents,
  Random,
  Flock,
  Realpath,
  Readlink,
  Sleep,
  Spawn,
  Poll,
  PidfdOpen,
  WaitExited,
  KillGroup,
  Waitpid,
  Socket,
};

struct Fault {
  Call call;
  // An fnmatch(3) pattern for the call's path ("*" crosses slashes); "" matches every call, with
  // a path or without. A rename or link is known by its destination.
  std::string path;
  // A positive errno; FaultyOs::kWriteZero: the write takes no byte; FaultyOs::kSkip: the call
  // succeeds without being made (Fsync, Sleep); FaultyOs::kAct: `action` runs, then the call;
  // FaultyOs::kRewrite: the write's bytes, joined, pass through `rewrite` first (Write);
  // FaultyOs::kRefuseNamespaces: a spawn that asks for Confinement::Namespace gets
  // kNamespaceRefused, as from a kernel that will not make them, and any other runs (Spawn).
  int error;
  int nth = 1;          // the first matching call the rule applies to, counting from 1
  bool sticky = false;  // and every matching call after it
  std::function<void()> action = nullptr;
  std::function<void(std::string&)> rewrite = nullptr;
};

class FaultyOs : public Os {
 public:
  static constexpr int kWriteZero = 100000;
  static constexpr int kSkip = 100001;
  static constexpr int kAct = 100002;
  static constexpr int kRewrite = 100003;
  static constexpr int kRefuseNamespaces = 100004;

  FaultyOs() = default;
  explicit FaultyOs(std::vector<Fault> table) {
    for (Fault& f : table) faults_.push_back({std::move(f), 0});
  }

  // Fails the `nth` call of `call` on any path with `-error` (from the `nth` on when `sticky`).
  void fail(Call call, int nth, int error, bool sticky = false) {
    faults_.push_back({{call, "", error, nth, sticky}, 0});
  }
  // Fails the calls of `call` on paths matching `path`, from the `nth` of them.
  void fail(Call call, std::string path, int error, int nth = 1, bool sticky = false) {
    faults_.push_back({{call, std::move(path), error, nth, sticky}, 0});
  }
  // Runs `action` before the `nth` call of `call` on a path matching `path` (and every one after
  // it when `sticky`); the call is then made. The action may use this object.
  void act(Call call, std::string path, std::function<void()> action, int nth = 1,
           bool sticky = false) {
    faults_.push_back({{call, std::move(path), kAct, nth, sticky, std::move(action)}, 0});
  }
  // Passes the bytes of the `nth` write to a file on a path matching `path` (every one after it
  // too when `sticky`) through `rewrite`, which may change them, and writes what it leaves.
  void rewrite_writes(std::string path, std::function<void(std::string&)> rewrite, int nth = 1,
                      bool sticky = false) {
    faults_.push_back(
        {{Call::Write, std::move(path), kRewrite, nth, sticky, nullptr, std::move(rewrite)}, 0});
  }
  // How many calls of `call` were made, failed ones included.
  int calls(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

  // How many calls of every kind were made.
  int total_calls() const {
    int n = 0;
    for (const auto& [call, count] : counts_) n += count;
    return n;
  }
  // How many files (not directories) opened through this fake are open still.
  int open_files() const { return static_cast<int>(files_.size()); }

  // Fixed bytes in place of the kernel's random ones, served in turn and over again.
  std::vector<unsigned char> random;
  // A size that fstat reports for every regular file in place of the real one (-1: the real one).
  off_t reported_size = -1;
  // The user the process reports itself as, in place of the real one.
  std::optional<uid_t> reported_user;
  // The monotonic clock's reading (now_ms's too), in place of the real one; a test moves it as it
  // likes.
  std::optional<timespec> monotonic_clock;
  // The wall clock's reading, in place of the real one.
  std::optional<timespec> wall_clock;
  // How far each of the two clocks above moves on after every reading of it; 0: it stands where
  // the test puts it. While the monotonic one steps, a poll waits at most 10 ms of real time, so
  // that a deadline a few readings reach is not a long real wait.
  uint64_t clock_step_ns = 0;
  // The host name, in place of the real one.
  std::optional<std::string> host_name;
  // The whole environment, in place of the process's own: getenv and environment answer from it.
  std::optional<Environment> env;
  // The zirm_init confined children start with, in place of the one beside the binary.
  std::optional<std::string> init;
  // The children spawn started, in order.
  std::vector<pid_t> started;
  // The bytes all reads have returned.
  size_t bytes_read = 0;

  int open(const char* p, int f, mode_t m) override {
    if (int e = broken(Call::Open, p)) return e;
    return opened(Os::open(p, f, m), p, f);
  }
  int openat(int d, const char* n, int f, mode_t m) override {
    const std::string p = at(d, n);
    if (int e = broken(Call::Openat, p)) return e;
    return opened(Os::openat(d, n, f, m), p, f);
  }
  int openat2(int d, const char* n, int f, mode_t m, uint64_t r) override {
    const std::string p = at(d, n);
    if (int e = broken(Call::Openat2, p)) return e;
    return opened(Os::openat2(d, n, f, m, r), p, f);
  }
  int stat(const char* p, struct stat* st) override {
    return broken(Call::Stat, p) ?: Os::stat(p, st);
  }
  int lstat(const char* p, struct stat* st) override {
    return broken(Call::Lstat, p) ?: Os::lstat(p, st);
  }
  int fstat(int fd, struct stat* st) override {
    if (int e = broken(Call::Fstat, of(fd))) return e;
    int rc = Os::fstat(fd, st);
    if (rc == 0 && reported_size >= 0 && S_ISREG(st->st_mode)) st->st_size = reported_size;
    return rc;
  }
  int fstatat(int d, const char* n, struct stat* st, int f) override {
    return broken(Call::Fstatat, at(d, n)) ?: Os::fstatat(d, n, st, f);
  }
  ssize_t read(int fd, void* b, size_t n) override {
    if (int e = broken(Call::Read, of(fd))) return e;
    ssize_t got = Os::read(fd, b, n);
    if (got > 0) bytes_read += static_cast<size_t>(got);
    return got;
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    if (int e = broken(Call::Seek, of(fd))) return e;
    return Os::lseek(fd, offset, whence);
  }
  ssize_t writev(int fd, const struct iovec* iov, int count) override {
    if (int e = broken(Call::Write, of(fd))) return e == kWriteZero ? 0 : e;
    if (rewrites_.empty()) return Os::writev(fd, iov, count);
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    for (const auto& rewrite : std::exchange(rewrites_, {})) rewrite(bytes);
    const struct iovec whole = {bytes.data(), bytes.size()};
    return Os::writev(fd, &whole, 1);
  }
  int fsync(int fd) override {
    const int e = broken(Call::Fsync, of(fd));
    return e == kSkip ? 0 : e != 0 ? e : Os::fsync(fd);
  }
  void sleep_ns(uint64_t ns) override {
    if (broken(Call::Sleep, "") != kSkip) Os::sleep_ns(ns);
  }
  uid_t user() override { return reported_user ? *reported_user : Os::user(); }
  timespec monotonic_now() override {
    return monotonic_clock ? reading(*monotonic_clock) : Os::monotonic_now();
  }
  uint64_t now_ms() override {
    if (!monotonic_clock) return Os::now_ms();
    const timespec t = reading(*monotonic_clock);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  }
  timespec now() override { return wall_clock ? reading(*wall_clock) : Os::now(); }
  int hostname(std::string* out) override {
    if (!host_name) return Os::hostname(out);
    *out = *host_name;
    return 0;
  }
  std::optional<std::string> getenv(const char* name) override {
    if (!env) return Os::getenv(name);
    auto it = env->find(name);
    return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> environment() override {
    if (!env) return Os::environment();
    std::vector<std::string> out;
    for (const auto& [name, value] : *env) out.push_back(name + "=" + value);
    return out;
  }
  int spawn(const SpawnSpec& spec, pid_t* pid) override {
    std::string command = spec.program;
    for (char* const* arg = spec.argv[0] != nullptr ? spec.argv + 1 : spec.argv; *arg; ++arg)
      command.append(" ").append(*arg);
    if (const int e = broken(Call::Spawn, command); e == kRefuseNamespaces) {
      if (spec.confinement == Confinement::Namespace) return kNamespaceRefused;
    } else if (e != 0) {
      return e;
    }
    const int rc = Os::spawn(spec, pid);
    if (rc == 0) {
      started.push_back(*pid);
      children_[*pid] = std::move(command);
    }
    return rc;
  }
  const std::string& init_program() override { return init ? *init : Os::init_program(); }
  int socket(int domain, int type, int protocol) override {
    return broken(Call::Socket, "") ?: Os::socket(domain, type, protocol);
  }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    if (int e = broken(Call::Poll, "")) return e;
    if (monotonic_clock && clock_step_ns != 0 && (timeout_ms < 0 || timeout_ms > 10))
      timeout_ms = 10;
    return Os::poll(fds, count, timeout_ms);
  }
  int pidfd_open(pid_t pid) override {
    return broken(Call::PidfdOpen, child(pid)) ?: Os::pidfd_open(pid);
  }
  int wait_exited(pid_t pid, int flags) override {
    return broken(Call::WaitExited, child(pid)) ?: Os::wait_exited(pid, flags);
  }
  int kill_group(pid_t pgid, int signal) override {
    return broken(Call::KillGroup, child(pgid)) ?: Os::kill_group(pgid, signal);
  }
  pid_t waitpid(pid_t pid, int* status, int flags) override {
    if (int e = broken(Call::Waitpid, child(pid))) return e;
    return Os::waitpid(pid, status, flags);
  }
  // The descriptor is closed even when the call is made to fail, as the kernel does.
  int close(int fd) override {
    const int e = broken(Call::Close, of(fd));
    paths_.erase(fd);
    files_.erase(fd);
    const int rc = Os::close(fd);
    return e != 0 ? e : rc;
  }
  int mkdir(const char* p, mode_t m) override { return broken(Call::Mkdir, p) ?: Os::mkdir(p, m); }
  int mkdirat(int d, const char* n, mode_t m) override {
    return broken(Call::Mkdirat, at(d, n)) ?: Os::mkdirat(d, n, m);
  }
  int rename(const char* a, const char* b) override {
    return broken(Call::Rename, b) ?: Os::rename(a, b);
  }
  int renameat(int d, const char* a, const char* b) override {
    return broken(Call::Renameat, at(d, b)) ?: Os::renameat(d, a, b);
  }
  int rename_noreplace(const char* a, const char* b) override {
    return broken(Call::RenameNoreplace, b) ?: Os::rename_noreplace(a, b);
  }
  int renameat_noreplace(int d, const char* a, const char* b) override {
    return broken(Call::RenameNoreplace, at(d, b)) ?: Os::renameat_noreplace(d, a, b);
  }
  int link(const char* a, const char* b) override {
    return broken(Call::Link, b) ?: Os::link(a, b);
  }
  int linkat(int d, const char* a, const char* b) override {
    return broken(Call::Linkat, at(d, b)) ?: Os::linkat(d, a, b);
  }
  int unlink(const char* p) override { return broken(Call::Unlink, p) ?: Os::unlink(p); }
  int unlinkat(int d, const char* n) override {
    return broken(Call::Unlinkat, at(d, n)) ?: Os::unlinkat(d, n);
  }
  int fchmod(int fd, mode_t m) override {
    return broken(Call::Fchmod, of(fd)) ?: Os::fchmod(fd, m);
  }
  ssize_t getdents(int fd, void* b, size_t n) override {
    return broken(Call::Getdents, of(fd)) ?: Os::getdents(fd, b, n);
  }
  int flock(int fd, int op) override { return broken(Call::Flock, of(fd)) ?: Os::flock(fd, op); }
  int realpath(const char* p, std::string* out) override {
    return broken(Call::Realpath, p) ?: Os::realpath(p, out);
  }
  ssize_t readlink(const char* p, char* buf, size_t n) override {
    if (int e = broken(Call::Readlink, p)) return e;
    return Os::readlink(p, buf, n);
  }
  int dup_cloexec(int fd) override {
    const int copy = Os::dup_cloexec(fd);
    if (copy >= 0) paths_[copy] = of(fd);
    return copy;
  }
  int random_bytes(void* buf, size_t n) override {
    if (int e = broken(Call::Random, "")) return e;
    if (random.empty()) return Os::random_bytes(buf, n);
    for (size_t i = 0; i < n; ++i)
      static_cast<unsigned char*>(buf)[i] = random[served_++ % random.size()];
    return 0;
  }

 private:
  struct Armed {
    Fault fault;
    int seen;
  };

  // A test clock's reading, after which it moves on by the step.
  timespec reading(timespec& clock) const {
    const timespec now = clock;
    const uint64_t ns = static_cast<uint64_t>(clock.tv_nsec) + clock_step_ns;
    clock.tv_sec += static_cast<time_t>(ns / 1000000000);
    clock.tv_nsec = static_cast<long>(ns % 1000000000);
    return now;
  }
  // What the child `pid` runs, as its spawn was named; "" for a process this object did not start.
  std::string child(pid_t pid) const {
    auto it = children_.find(pid);
    return it == children_.end() ? std::string() : it->second;
  }
  // The path of a name relative to `dir`, as far as the descriptor's path is known.
  std::string at(int dir, const char* name) const {
    if (name[0] == '/' || dir == AT_FDCWD) return name;
    auto it = paths_.find(dir);
    return it == paths_.end() ? std::string(name) : it->second + "/" + name;
  }
  std::string of(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }
  int opened(int fd, std::string path, int flags) {
    if (fd < 0) return fd;
    paths_[fd] = std::move(path);
    if (!(flags & O_DIRECTORY)) files_.insert(fd);
    return fd;
  }
  // The failure of this call as the table has it (a negated errno, kWriteZero, kSkip or
  // kRefuseNamespaces), or 0, once the actions of the rules that apply to it have run.
  int broken(Call call, const std::string& path) {
    ++counts_[call];
    int failure = 0;
    std::vector<std::function<void()>> actions;  // run once the table is left alone
    for (Armed& a : faults_) {
      const Fault& f = a.fault;
      if (f.call != call || (!f.path.empty() && ::fnmatch(f.path.c_str(), path.c_str(), 0) != 0))
        continue;
      const int n = ++a.seen;
      if (n != f.nth && !(f.sticky && n >= f.nth)) continue;
      if (f.error == kAct)
        actions.push_back(f.action);
      else if (f.error == kRewrite)
        rewrites_.push_back(f.rewrite);
      else if (failure == 0)
        failure = f.error == kWriteZero || f.error == kSkip || f.error == kRefuseNamespaces
                      ? f.error
                      : -f.error;
    }
    for (const auto& action : actions) action();
    return failure;
  }

  std::vector<Armed> faults_;
  std::map<Call, int> counts_;
  std::map<int, std::string> paths_;
  std::map<pid_t, std::string> children_;  // what each child started here runs
  std::set<int> files_;
  std::vector<std::function<void(std::string&)>> rewrites_;  // for the write being made
  size_t served_ = 0;
};

}  // namespace zirm::testing

#endif  // ZIRM_COMMON_OS_FAULT_TEST_SUPPORT_H_
