// Os::spawn on its three roads (see Confinement in os.h).
//
// A confined child is made as posix_spawn makes its children, with clone(CLONE_VM | CLONE_VFORK)
// on a stack of its own, the calling thread suspended until the child has run its program or
// ended; for Namespace the same clone makes the namespaces. Until its exec the child shares the
// host's memory, so it makes only system calls (no allocation, no lock) and reports a failure in
// that memory. Its program is zirm_init (init/zirm_init.cc), found beside the binary this code is
// part of, which starts the command and reports on a pipe.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/os.h"

namespace zirm {

namespace {

int spawn_plain(const SpawnSpec& spec, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return -rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -rc;
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&mask);
  int rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd);
  if (rc == 0) {
    rc = spec.stdin_fd >= 0
             ? posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0)
             : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
  // Whatever the host opened without close-on-exec stays with the host.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn(pid, spec.program, &actions, &attr, spec.argv, spec.envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return -rc;
}

// --- Between clone and exec ----------------------------------------------------------------------

// Every signal the host catches goes back to its default action (a handler of the host must never
// run in a child), and so do SIGPIPE and SIGXFSZ, which the interpreter ignores and an ignored
// signal would stay ignored across exec; other ignored signals stay ignored, as posix_spawn leaves
// them.
void reset_signal_actions() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) < 0) continue;
    if (current.sa_handler == SIG_DFL) continue;
    if (current.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ) continue;
    (void)::sigaction(sig, &fallback, nullptr);
  }
}

// Puts `fds` (each -1 for the null device, which only the first may be) at 0, 1, 2 and so on,
// closes every other descriptor, enters the working directory, unblocks every signal and runs
// `program`. Returns only on failure, with its errno. The signal actions must have been reset.
template <size_t N>
int exec_with(const SpawnSpec& spec, int (&fds)[N], const char* program, char* const* argv) {
  if (fds[0] < 0 && (fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) return errno;
  // A descriptor already among the targets would be overwritten by an earlier move: lift it first.
  for (int& fd : fds) {
    if (fd < static_cast<int>(N) && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, N)) < 0) return errno;
  }
  for (size_t i = 0; i < N; ++i) {
    if (::dup2(fds[i], static_cast<int>(i)) < 0) return errno;
  }
  ::closefrom(static_cast<int>(N));
  if (::chdir(spec.cwd) < 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, spec.envp);
  return errno;
}

// Writes all of `text` to the file at `path`; 0 or the errno.
int write_file(const char* path, const char* text, size_t n) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t w = ::write(fd, text, n);
  const int e = w < 0 ? errno : (static_cast<size_t>(w) == n ? 0 : EIO);
  ::close(fd);
  return e;
}

// "{id} {id} 1\n" for a user or group id map of one id to itself; its length.
size_t identity_map(unsigned id, char (&out)[40]) {
  char digits[12];
  size_t n = 0;
  do digits[n++] = static_cast<char>('0' + id % 10);
  while ((id /= 10) != 0);
  size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (size_t i = n; i > 0; --i) out[at++] = digits[i - 1];
    out[at++] = ' ';
  }
  out[at++] = '1';
  out[at++] = '\n';
  return at;
}

// What the child leaves in the memory it shares with the caller when it fails before zirm_init
// runs.
enum class Stage : int { Running, Setup, Exec };

struct InitChild {
  const SpawnSpec* spec;
  const char* init;
  char* const* argv;  // zirm_init's
  int report;         // the write end of the report pipe
  bool namespaces, user_namespace;
  unsigned uid, gid;  // the caller's, mapped to themselves in the user namespace
  Stage stage = Stage::Running;
  int error = 0;
};

int init_child(void* arg) {
  InitChild& c = *static_cast<InitChild*>(arg);
  auto failed = [&](Stage stage, int error) {
    c.error = error;
    c.stage = stage;
    ::_exit(127);
  };
  if (c.user_namespace) {
    char map[40];
    if (int e = write_file("/proc/self/setgroups", "deny", 4); e != 0) failed(Stage::Setup, e);
    if (int e = write_file("/proc/self/uid_map", map, identity_map(c.uid, map)); e != 0)
      failed(Stage::Setup, e);
    if (int e = write_file("/proc/self/gid_map", map, identity_map(c.gid, map)); e != 0)
      failed(Stage::Setup, e);
  }
  if (c.namespaces) {
    // Private first: a mount made here must never propagate to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      failed(Stage::Setup, errno);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
      failed(Stage::Setup, errno);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  reset_signal_actions();
  int fds[] = {c.spec->stdin_fd, c.spec->stdout_fd, c.spec->stderr_fd, c.report};
  failed(Stage::Exec, exec_with(*c.spec, fds, c.init, c.argv));
  return 127;
}

// Runs `body(arg)` in a new child made with CLONE_VM | CLONE_VFORK | `flags` on a stack of its
// own: the calling thread resumes once the child has run its program or ended. The child's pid,
// or the negated errno of clone. All signals are blocked meanwhile, so that none reaches the
// child before it has reset the host's handlers.
constexpr size_t kChildStack = 64 * 1024;
pid_t clone_vfork(int (*body)(void*), void* arg, int flags) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(body, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD | flags, arg);
  const int e = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStack);
  return pid < 0 ? -e : pid;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// zirm_init beside the binary this code is part of: the extension module, or a test program.
const std::string& init_program() {
  static const std::string path = [] {
    std::string self;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&init_program), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
      self = info.dli_fname;
    } else {
      char buf[4096];
      const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
      if (n > 0) self.assign(buf, static_cast<size_t>(n));
    }
    return self.substr(0, self.rfind('/') + 1) + "zirm_init";
  }();
  return path;
}

// Refusals of the namespaces that will not go away while the process lives.
bool lasting_refusal(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS;
}

// Starts zirm_init for `spec` on the road `how` (Namespace or Subreaper): 0 with *pid and
// *status_fd set, the negated errno, or kNamespaceRefused with *lasting telling whether the
// refusal will stay. The program's own start is not waited for: a failure of it comes on
// *status_fd.
int spawn_confined(const SpawnSpec& spec, Confinement how, pid_t* pid, int* status_fd,
                   bool* lasting) {
  std::vector<char*> argv{const_cast<char*>("zirm_init"),
                          const_cast<char*>(how == Confinement::Namespace ? "n" : "s"),
                          const_cast<char*>(spec.program)};
  for (char* const* a = spec.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  const unsigned uid = ::geteuid(), gid = ::getegid();
  // The privileged make the namespaces as they are; the others, and the privileged where the
  // plain namespaces are refused, within a user namespace of their own.
  const std::pair<bool, bool> tries[] = {{how == Confinement::Namespace && uid == 0, false},
                                         {how == Confinement::Namespace, true},
                                         {how == Confinement::Subreaper, false}};
  int refusal = 0;
  for (auto [applies, user_namespace] : tries) {
    if (!applies) continue;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return -errno;
    InitChild child{&spec,
                    init_program().c_str(),
                    argv.data(),
                    report[1],
                    how == Confinement::Namespace,
                    user_namespace,
                    uid,
                    gid};
    const int flags = how == Confinement::Namespace
                          ? CLONE_NEWPID | CLONE_NEWNS | (user_namespace ? CLONE_NEWUSER : 0)
                          : 0;
    const pid_t started = clone_vfork(init_child, &child, flags);
    ::close(report[1]);
    if (started < 0 || child.stage != Stage::Running) {
      ::close(report[0]);
      if (started > 0) reap(started);
      const int error = started < 0 ? -started : child.error;
      if (how == Confinement::Subreaper || child.stage == Stage::Exec) return -error;
      if (started < 0 && (error == ENOMEM || error == EAGAIN)) return -error;  // no process at all
      refusal = error;
      continue;
    }
    *pid = started;
    *status_fd = report[0];
    return 0;
  }
  *lasting = lasting_refusal(refusal);
  return kNamespaceRefused;
}

}  // namespace

int Os::spawn(const SpawnSpec& spec, pid_t* pid) {
  if (spec.confinement == Confinement::None) return spawn_plain(spec, pid);
  int ignored_fd;
  int* status_fd = spec.status_fd != nullptr ? spec.status_fd : &ignored_fd;
  if (spec.confinement == Confinement::Namespace &&
      namespaces_refused_.load(std::memory_order_relaxed)) {
    return kNamespaceRefused;
  }
  bool lasting = false;
  const int rc = spawn_confined(spec, spec.confinement, pid, status_fd, &lasting);
  if (rc == kNamespaceRefused && lasting)
    namespaces_refused_.store(true, std::memory_order_relaxed);
  if (rc == 0 && status_fd == &ignored_fd) ::close(ignored_fd);
  return rc;
}

ConfinedOutcome confined_outcome(Os& os, int fd) {
  ConfinedOutcome outcome;
  char message[5];
  size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = os.read(fd, message + got, sizeof message - got);
    if (n == -EINTR) continue;
    if (n <= 0) return outcome;
    got += static_cast<size_t>(n);
  }
  int value;
  std::memcpy(&value, message + 1, sizeof value);
  if (message[0] == 'X') outcome.wait_status = value;
  if (message[0] == 'E') outcome.start_error = value;
  return outcome;
}

}  // namespace zirm
