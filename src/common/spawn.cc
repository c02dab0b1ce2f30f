// Os::spawn on its three roads (see Confinement in os.h).
//
// A confined child is made as posix_spawn makes its children, with clone(CLONE_VM | CLONE_VFORK)
// on a stack of its own, the calling thread suspended until the child has run its program or
// ended; for Namespace the same clone makes the namespaces. Until its exec the child shares the
// host's memory, so it makes only system calls (no allocation, no lock) and reports a failure in
// that memory. Its program is zirm_init (init/zirm_init.cc), found beside the binary this code is
// part of, which starts the command and reports on a pipe.
//
// Every confined child gives up the caller's privileges before its exec: no capability in any
// set, securebits locked so that even uid 0 regains none at exec, and no-new-privileges
// (no set-user-id program or file capability gives any back). A root caller's child could
// otherwise unmount its /proc, or mount another, and read the host's processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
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

// Puts `fds` (each -1 for the null device, which only the first may be) at 0, 1, 2 and so on,
// closes every other descriptor, enters the working directory and runs `program`. Returns only on
// failure, with its errno. Every signal stays blocked, as it was since the clone, so that no
// handler of the host ever runs here; the exec drops the handlers, and zirm_init unblocks the
// signals for the program, with SIGPIPE and SIGXFSZ at their default actions (the interpreter
// ignores both, and an ignored signal stays ignored across exec).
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
  ::execve(program, argv, spec.envp);
  return errno;
}

// Gives up every privilege the caller had: where it may (a caller with CAP_SETPCAP, as root),
// locks the securebits that stop uid 0 from being given every capability at exec and a change of
// uid from keeping or restoring any; then empties the ambient, effective, permitted and
// inheritable sets and sets no-new-privileges, under which no exec (set-user-id program, file
// capability) gives any back. One call each: emptying the bounding set capability by capability
// costs a credential change per capability (tens of microseconds per child), and with these in
// force it would guard nothing more. 0 or the errno.
int drop_privileges() {
  constexpr unsigned long kLocked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                    SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                    SECBIT_NO_CAP_AMBIENT_RAISE |
                                    SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  ::prctl(PR_SET_SECUREBITS, kLocked, 0, 0, 0);  // EPERM: a caller without CAP_SETPCAP
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL: a kernel without them
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) < 0) return errno;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return errno;
  return 0;
}

// Detaches every /proc mounted at /proc (with what is mounted below it), the topmost first, until
// none is left or what is left cannot be detached (a user namespace's copy of the host's mounts
// is locked: covered, it cannot be uncovered from within either).
void detach_proc() {
  while (::umount2("/proc", MNT_DETACH) == 0) {}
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
// Elsewhere: the working directory cannot be entered from the kept namespaces, which were copied
// before the host mounted what holds it.
enum class Stage : int { Running, Setup, Elsewhere, Exec };

struct InitChild {
  const SpawnSpec* spec;
  const char* init;
  char* const* argv;    // zirm_init's
  int report;           // the write end of the report pipe
  bool user_namespace;  // a fresh one: its id maps are written
  // A fresh mount namespace, to make private, the inherited /proc to detach and one to mount.
  bool namespaces;
  unsigned uid, gid;  // the caller's, mapped to themselves in the user namespace
  pid_t caller;       // the process that starts it, whose end it must not outlive
  // Sent to zirm_init when the calling thread ends: SIGKILL for a namespace's init (the kernel
  // ends the rest), SIGTERM for a subreaper (it ends what it adopted before it ends).
  int death_signal;
  // Kept namespaces to join (Kept, below), after which /proc is mounted over the last child's.
  // The child is made the init of a new PID namespace at once, or, where a user namespace must
  // be joined first (which no PID namespace made before may be owned outside of), it leaves the
  // rest to a grandchild made on `grandchild_stack` as the caller's child and such an init.
  int join_user = -1, join_mnt = -1;
  bool joined = false;
  char* grandchild_stack = nullptr;
  pid_t grandchild = -1;
  Stage stage = Stage::Running;
  int error = 0;
};

// The child's whole life before its exec. It ends by returning, never by _exit: returning, the
// child ends in clone's own code, which no sanitizer instruments for a stack it does not know.
int init_child(void* arg) {
  InitChild& c = *static_cast<InitChild*>(arg);
  auto failed = [&](Stage stage, int error) {
    c.error = error;
    c.stage = stage;
    return 127;
  };
  if (c.join_mnt >= 0) {
    if (c.join_user >= 0 && ::setns(c.join_user, CLONE_NEWUSER) < 0)
      return failed(Stage::Setup, errno);
    if (::setns(c.join_mnt, CLONE_NEWNS) < 0) return failed(Stage::Setup, errno);
    c.join_mnt = -1;
    c.joined = true;
    // Joining a mount namespace moves the working directory to its root (the directory is given
    // as an absolute path here).
    if (::chdir(c.spec->cwd) < 0) return failed(Stage::Elsewhere, errno);
    if (c.grandchild_stack != nullptr) {
      const pid_t grandchild =
          ::clone(init_child, c.grandchild_stack,
                  CLONE_VM | CLONE_VFORK | CLONE_PARENT | CLONE_NEWPID | SIGCHLD, &c);
      if (grandchild < 0) return failed(Stage::Setup, errno);
      c.grandchild = grandchild;
      return 0;
    }
  }
  if (c.user_namespace) {
    char map[40];
    if (int e = write_file("/proc/self/setgroups", "deny", 4); e != 0)
      return failed(Stage::Setup, e);
    if (int e = write_file("/proc/self/uid_map", map, identity_map(c.uid, map)); e != 0)
      return failed(Stage::Setup, e);
    if (int e = write_file("/proc/self/gid_map", map, identity_map(c.gid, map)); e != 0)
      return failed(Stage::Setup, e);
  }
  // Private first: a mount made here must never propagate to the host's namespace. The host's
  // /proc is then detached, not only covered: the fresh one could be unmounted to uncover it.
  if (c.namespaces) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      return failed(Stage::Setup, errno);
    if (!c.user_namespace) detach_proc();
  }
  if ((c.namespaces || c.joined) &&
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
    return failed(Stage::Setup, errno);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, c.death_signal);
  // A caller that ended before the signal was asked for would never send it. (A namespace's init
  // sees no parent at all, 0; the window is the same few calls there.)
  if (c.death_signal == SIGTERM && ::getppid() != c.caller) return failed(Stage::Setup, ESRCH);
  if (int e = drop_privileges(); e != 0) return failed(Stage::Setup, e);
  int fds[] = {c.spec->stdin_fd, c.spec->stdout_fd, c.spec->stderr_fd, c.report};
  return failed(Stage::Exec, exec_with(*c.spec, fds, c.init, c.argv));
}

// Runs `body(arg)` in a new child made with CLONE_VM | CLONE_VFORK | `flags` on a stack of its
// own: the calling thread resumes once the child has run its program or ended. The child's pid,
// or the negated errno of clone. All signals are blocked meanwhile, so that none reaches the
// child before it has reset the host's handlers.
// `grandchild_stack`, when given, receives a second stack of the same size for the child's own
// child.
constexpr size_t kChildStack = 64 * 1024;

// The two stacks of a thread's children, made once: unmapping them after each child, which ran
// on another processor, would cost a flush of that processor's address translations.
class ChildStacks {
 public:
  ~ChildStacks() {
    if (base_ != nullptr) ::munmap(base_, 2 * kChildStack);
  }
  char* get() {
    if (base_ == nullptr) {
      void* made = ::mmap(nullptr, 2 * kChildStack, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (made != MAP_FAILED) base_ = made;
    }
    return static_cast<char*>(base_);
  }

 private:
  void* base_ = nullptr;
};
thread_local ChildStacks child_stacks;

pid_t clone_vfork(int (*body)(void*), void* arg, int flags, char** grandchild_stack = nullptr) {
  char* stack = child_stacks.get();
  if (stack == nullptr) return -ENOMEM;
  if (grandchild_stack != nullptr) *grandchild_stack = stack + 2 * kChildStack;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      ::clone(body, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD | flags, arg);
  const int e = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid < 0 ? -e : pid;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// zirm_init beside the binary this code is part of: the extension module, or a test program.
const std::string& init_beside_binary() {
  static const std::string path = [] {
    std::string self;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&init_beside_binary), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] == '/') {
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

// The namespaces the confined children of one thread start in, one child at a time: a mount
// namespace (within a user namespace of its own for a caller without privilege) made once for up
// to kKeptUses children or kKeptMs, each child the init of its own new PID namespace with its own
// /proc mounted over the last child's (whose namespace has ended with it). The host's /proc is
// detached when the namespace is made (a user namespace's copy cannot be: it stays, locked, at
// the bottom). Making a mount namespace costs little, but tearing one down, as unmounting does,
// waits for an RCU grace period, which on a busy machine takes milliseconds: kept, it is paid
// once for many children. Its mounts are slaves of the host's, so that what is mounted on
// the host meanwhile shows in it where the host shares its mounts; none made in it reaches the
// host, and they are made anew once the host's own mounts change. A thread's namespaces are
// dropped when the thread ends, and never used by a process that forked from the one that made
// them.
constexpr unsigned kKeptUses = 64;
constexpr uint64_t kKeptMs = 10000;

uint64_t monotonic_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

struct KeptMaker {
  bool user_namespace;
  unsigned uid, gid;
  int mnt = -1, user = -1;  // opened in the caller's descriptor table, which the maker shares
  int error = 0;
};

int make_kept(void* arg) {
  KeptMaker& m = *static_cast<KeptMaker*>(arg);
  auto failed = [&](int error) {
    m.error = error;
    return 127;
  };
  if (m.user_namespace) {
    char map[40];
    if (int e = write_file("/proc/self/setgroups", "deny", 4); e != 0) return failed(e);
    if (int e = write_file("/proc/self/uid_map", map, identity_map(m.uid, map)); e != 0)
      return failed(e);
    if (int e = write_file("/proc/self/gid_map", map, identity_map(m.gid, map)); e != 0)
      return failed(e);
    if ((m.user = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)) < 0) return failed(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) < 0) return failed(errno);
  if ((m.mnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) < 0) return failed(errno);
  // Once for all the children that will join: the host's /proc goes, and each child mounts its
  // own where it was.
  if (!m.user_namespace) detach_proc();
  return 0;
}

class Kept {
 public:
  ~Kept() { drop(); }
  // Whether the namespaces can take a child now: made by this process, not worn out, and not
  // held by a child that still exists (one whose pid was given to another process meanwhile
  // counts as existing: a fresh namespace is made for the next child instead).
  bool usable() {
    if (owner_ != ::getpid()) drop();
    if (failed_ || (last_ > 0 && !(::kill(last_, 0) < 0 && errno == ESRCH))) return false;
    if (mnt_ >= 0 && (uses_ >= kKeptUses || monotonic_ms() - made_ms_ >= kKeptMs || moved()))
      drop();
    if (mnt_ < 0) make();
    return mnt_ >= 0;
  }
  void join(InitChild& child) const {
    child.join_user = user_;
    child.join_mnt = mnt_;
  }
  void used_by(pid_t child) {
    last_ = child;
    ++uses_;
  }
  void drop() {
    for (int* fd : {&mnt_, &user_, &host_mounts_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    last_ = 0;
  }
  // What cannot be made or joined once is not tried again on this thread: fresh namespaces
  // serve instead.
  void failed() {
    drop();
    failed_ = true;
  }

 private:
  // Whether the host mounted or unmounted anything since the namespaces were made: the list of
  // its mounts, opened before, then signals a priority event. Their copy of the mounts would not
  // show the change (the host's mounts need not propagate), so they are made anew.
  bool moved() const {
    struct pollfd p {
      host_mounts_, POLLPRI, 0
    };
    return host_mounts_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0);
  }

  void make() {
    host_mounts_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    const unsigned uid = ::geteuid(), gid = ::getegid();
    for (bool user_namespace : {false, true}) {
      if (!user_namespace && uid != 0) continue;
      KeptMaker maker{user_namespace, uid, gid};
      const pid_t pid = clone_vfork(
          make_kept, &maker, CLONE_FILES | CLONE_NEWNS | (user_namespace ? CLONE_NEWUSER : 0));
      if (pid > 0) reap(pid);
      if (pid > 0 && maker.error == 0) {
        mnt_ = maker.mnt;
        user_ = maker.user;
        owner_ = ::getpid();
        uses_ = 0;
        made_ms_ = monotonic_ms();
        return;
      }
      if (maker.mnt >= 0) ::close(maker.mnt);
      if (maker.user >= 0) ::close(maker.user);
    }
    drop();
    failed_ = true;
  }

  int mnt_ = -1, user_ = -1, host_mounts_ = -1;
  pid_t owner_ = 0, last_ = 0;
  bool failed_ = false;
  unsigned uses_ = 0;
  uint64_t made_ms_ = 0;
};

thread_local Kept kept;

// Refusals of the namespaces that will not go away while the process lives.
bool lasting_refusal(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS;
}

// Starts zirm_init for `spec` on the road `how` (Namespace or Subreaper): 0 with *pid and
// *status_fd set, the negated errno, or kNamespaceRefused with *lasting telling whether the
// refusal will stay. The program's own start is not waited for: a failure of it comes on
// *status_fd.
int spawn_confined(const SpawnSpec& spec, Confinement how, const char* init, pid_t* pid,
                   int* status_fd, bool* lasting) {
  // The kept namespaces are entered by path: a relative working directory is made absolute (and
  // where the caller's own can no longer be named, they are passed over).
  std::string absolute_cwd = spec.cwd;
  bool cwd_named = true;
  if (absolute_cwd.empty() || absolute_cwd.front() != '/') {
    char here[4096];
    cwd_named = ::getcwd(here, sizeof here) != nullptr;
    if (cwd_named) absolute_cwd = std::string(here) + "/" + absolute_cwd;
  }
  SpawnSpec kept_spec = spec;
  kept_spec.cwd = absolute_cwd.c_str();
  std::vector<char*> argv{const_cast<char*>("zirm_init"),
                          const_cast<char*>(how == Confinement::Namespace ? "n" : "s"),
                          const_cast<char*>(spec.program)};
  for (char* const* a = spec.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  const unsigned uid = ::geteuid(), gid = ::getegid();
  const pid_t caller = ::getpid();
  enum class Way { Kept, Plain, User, Subreaper };
  // The thread's kept namespaces first; where they are busy or cannot be had, fresh ones: the
  // privileged make them as they are, the others (and the privileged where the plain ones are
  // refused) within a user namespace of their own.
  constexpr Way kNamespaceWays[] = {Way::Kept, Way::Plain, Way::User};
  constexpr Way kSubreaperWay[] = {Way::Subreaper};
  int refusal = 0;
  for (Way way : how == Confinement::Namespace ? std::span<const Way>(kNamespaceWays)
                                               : std::span<const Way>(kSubreaperWay)) {
    if (way == Way::Plain && uid != 0) continue;
    if (way == Way::Kept && !(cwd_named && kept.usable())) continue;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return -errno;
    InitChild child{way == Way::Kept ? &kept_spec : &spec,
                    init,
                    argv.data(),
                    report[1],
                    way == Way::User,
                    way == Way::Plain || way == Way::User,
                    uid,
                    gid,
                    caller,
                    way == Way::Subreaper ? SIGTERM : SIGKILL};
    int flags = 0;
    char** grandchild_stack = nullptr;
    if (way == Way::Kept) {
      kept.join(child);
      if (child.join_user >= 0)
        grandchild_stack = &child.grandchild_stack;
      else
        flags = CLONE_NEWPID;
    } else if (way != Way::Subreaper) {
      flags = CLONE_NEWPID | CLONE_NEWNS | (way == Way::User ? CLONE_NEWUSER : 0);
    }
    const pid_t started = clone_vfork(init_child, &child, flags, grandchild_stack);
    ::close(report[1]);
    // Where the child only made the grandchild, the grandchild stands for it.
    const bool handed_on = grandchild_stack != nullptr && started > 0;
    const pid_t init = handed_on ? child.grandchild : started;
    if (handed_on) reap(started);
    if (init < 0 || started < 0 || child.stage != Stage::Running) {
      ::close(report[0]);
      if (init > 0) reap(init);
      const int error = started < 0 ? -started : child.error;
      if (way == Way::Subreaper || child.stage == Stage::Exec) return -error;
      if (way == Way::Kept) {
        if (child.stage != Stage::Elsewhere) kept.failed();
        continue;
      }
      if (started < 0 && (error == ENOMEM || error == EAGAIN)) return -error;  // no process at all
      refusal = error;
      continue;
    }
    if (way == Way::Kept) kept.used_by(init);
    *pid = init;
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
  const int rc =
      spawn_confined(spec, spec.confinement, init_program().c_str(), pid, status_fd, &lasting);
  if (rc == kNamespaceRefused && lasting)
    namespaces_refused_.store(true, std::memory_order_relaxed);
  if (rc == 0 && status_fd == &ignored_fd) ::close(ignored_fd);
  return rc;
}

const std::string& Os::init_program() { return init_beside_binary(); }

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
