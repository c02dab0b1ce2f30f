/*
 * Implements ProcessOs on POSIX and Linux calls, turning each failure into a negated errno: the
 * posix_spawn family returns its error code directly, while the plain wrappers go through neg.
 * spawn builds attributes and file actions, spawns once, and destroys both whatever happened;
 * real_process_os hands out one function-local static instance.
 */
#include "process/process_os.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zirm::process {

namespace {
// A negative result becomes -errno, read right after the call; any other value passes through
// unchanged.
int neg(long r) { return r < 0 ? -errno : static_cast<int>(r); }
}  // namespace

int ProcessOs::spawn(const SpawnSpec& spec, pid_t* pid) {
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
  // SETSIGDEF resets the listed signals, SETSIGMASK with an empty set unblocks all, and SETPGROUP
  // with 0 starts a new group whose id is the child's pid, so that pid can be given to kill_group.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  // Each step runs only while rc is 0, so the first failure skips the rest, posix_spawn included.
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
  // Whatever the host opened without close-on-exec stays with the host.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn(pid, spec.program, &actions, &attr, spec.argv, spec.envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // rc is 0 on success, so this yields 0 or the negated error code.
  return -rc;
}

int ProcessOs::pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
  // Only the read end is made non-blocking; on failure errno is saved first because close may
  // overwrite it.
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return -e;
  }
  return 0;
}

int ProcessOs::pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  // Descriptors from pidfd_open are always close-on-exec.
  return neg(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -ENOSYS;
#endif
}

int ProcessOs::poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return neg(::poll(fds, count, timeout_ms)); }
int ProcessOs::kill_group(pid_t pgid, int signal) { return neg(::kill(-pgid, signal)); }
pid_t ProcessOs::waitpid(pid_t pid, int* status, int flags) { return neg(::waitpid(pid, status, flags)); }

uint64_t ProcessOs::now_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500000000 ns give 2500 ms; sub-millisecond nanoseconds are truncated.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int ProcessOs::rmdir(const char* path) { return neg(::rmdir(path)); }

std::optional<std::string> ProcessOs::getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProcessOs& real_process_os() {
  // Built once on first call, even when threads race to call it, and shared by every caller.
  static ProcessOs os;
  return os;
}

}  // namespace zirm::process
