// zirm_init: the first process of a confined child (Confinement in common/os.h), which starts the
// program and stands for it until it and everything it left behind have ended.
//
//   zirm_init MODE PROGRAM ARGV0 [ARG]...
//
// MODE is "n" where zirm_init is the init of a PID namespace of its own (the kernel ends every
// other process of the namespace when it ends), or "s" where it is a child subreaper (it kills,
// round after round, every process below it, all of which come to it as orphans). The program
// runs with zirm_init's standard streams, working directory and environment, in its process
// group, with no signal blocked and SIGPIPE and SIGXFSZ at their default actions. Descriptor 3
// carries one 5-byte report to the caller, a tag and a native int: 'E' and an errno when the
// program could not be started (zirm_init then exits with 127), or 'X' and the program's wait
// status once everything has ended (zirm_init then exits with 0). A SIGTERM ends the program and
// everything with it early; as a subreaper it also comes when the caller's thread ends (its
// parent-death signal), so that what it adopted does not outlive the caller.
//
// It is written without the C library, on bare system calls: the C library's start-up alone
// costs more than the rest of a confined start, and this program runs once per child. For the
// same reason nothing waits for news of the program's start: every hand-over between processes
// costs a wake-up.
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/wait.h>

namespace {

#if defined(__x86_64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long r;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}
#elif defined(__aarch64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
#else
#error "zirm_init knows the system calls of x86-64 and AArch64 only"
#endif

constexpr int kReport = 3;
constexpr long kAt = -100;  // AT_FDCWD
constexpr unsigned long kSigsetBytes = 8;

[[noreturn]] void leave(int code) {
  for (;;) sys(__NR_exit_group, code);
}

void report(char tag, int value) {
  char message[5] = {tag};
  __builtin_memcpy(message + 1, &value, sizeof value);
  sys(__NR_write, kReport, reinterpret_cast<long>(message), sizeof message);
}

long set_mask(unsigned long mask) {
  return sys(__NR_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kSigsetBytes);
}

// The default action for `sig` (the kernel's struct sigaction: handler, flags, restorer, mask).
void set_default_action(int sig) {
  const unsigned long action[4] = {};
  sys(__NR_rt_sigaction, sig, reinterpret_cast<long>(action), 0, kSigsetBytes);
}

// Calls `each(pid)` for each child of this process: from its thread's list of children, or where
// the kernel keeps none, from the parent field of every process's status.
template <class F>
void for_each_child(F each) {
  char buf[4096];
  long fd = sys(__NR_openat, kAt, reinterpret_cast<long>("/proc/thread-self/children"),
                O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    long pid = 0;
    for (;;) {
      const long n = sys(__NR_read, fd, reinterpret_cast<long>(buf), sizeof buf);
      if (n == -EINTR) continue;
      if (n <= 0) break;
      for (long i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else if (pid > 0) {
          each(pid);
          pid = 0;
        }
      }
    }
    if (pid > 0) each(pid);
    sys(__NR_close, fd);
    return;
  }
  fd = sys(__NR_openat, kAt, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const long self = sys(__NR_getpid);
  for (;;) {
    const long n = sys(__NR_getdents64, fd, reinterpret_cast<long>(buf), sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* entry = buf + at;
      unsigned short length;
      __builtin_memcpy(&length, entry + 16, sizeof length);  // d_reclen, after d_ino and d_off
      const char* name = entry + 19;                         // d_name, after d_type
      at += length;
      long pid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (pid <= 0) continue;
      char path[40] = "/proc/";
      int p = 6;
      for (const char* c = name; *c != '\0' && p < 30; ++c) path[p++] = *c;
      __builtin_memcpy(path + p, "/stat", 6);
      const long stat_fd =
          sys(__NR_openat, kAt, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      char stat[512];
      const long got = sys(__NR_read, stat_fd, reinterpret_cast<long>(stat), sizeof stat);
      sys(__NR_close, stat_fd);
      // "{pid} ({name}) {state} {ppid} ...": the name may hold anything, so the last ')' ends it.
      long close = got - 1;
      while (close > 0 && stat[close] != ')') --close;
      long ppid = 0;
      for (long i = close + 4; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i)
        ppid = ppid * 10 + (stat[i] - '0');
      if (close > 0 && ppid == self) each(pid);
    }
  }
  sys(__NR_close, fd);
}

[[noreturn]] void run(long argc, char** argv, char** envp) {
  set_mask(~0UL);
  // The caller's interpreter ignores these, and an ignored signal stays ignored across exec.
  set_default_action(SIGPIPE);
  set_default_action(SIGXFSZ);
  if (argc < 4) {
    report('E', EINVAL);
    leave(127);
  }
  const bool subreaper = argv[1][0] == 's';
  if (subreaper) sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
  sys(__NR_fcntl, kReport, F_SETFD, FD_CLOEXEC);  // the program keeps it only until its exec

  // A copy of this small process costs less than waiting for the program's exec, as vfork
  // would: the program tells the caller itself when its exec fails (descriptor 3 is closed by an
  // exec that succeeds), and its end is told after that.
  const long program = sys(__NR_clone, SIGCHLD, 0, 0, 0, 0);
  if (program == 0) {
    sys(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL);
    set_mask(0);
    const long rc = sys(__NR_execve, reinterpret_cast<long>(argv[2]),
                        reinterpret_cast<long>(argv + 3), reinterpret_cast<long>(envp));
    report('E', static_cast<int>(-rc));
    leave(127);
  }
  if (program < 0) {
    report('E', static_cast<int>(-program));
    leave(127);
  }

  unsigned long wake = (1UL << (SIGCHLD - 1)) | (1UL << (SIGTERM - 1));
  int status = SIGKILL;  // what the caller hears when the program was ended from outside
  bool ending = false;
  for (;;) {
    int st = 0;
    long reaped;
    while ((reaped = sys(__NR_wait4, -1, reinterpret_cast<long>(&st), WNOHANG, 0)) > 0) {
      if (reaped == program) {
        status = st;
        ending = true;
      }
    }
    // A namespace's init ends at once: the kernel ends the rest of the namespace with it.
    if (reaped == -ECHILD || (ending && !subreaper)) break;
    // Each round kills what is left; a killed process's children come here before its own end is
    // reported, so the next round finds them.
    if (ending) for_each_child([](long pid) { sys(__NR_kill, pid, SIGKILL); });
    // A SIGCHLD that came since the reaping above stays pending (all are blocked): none is missed.
    const long sig = sys(__NR_rt_sigtimedwait, reinterpret_cast<long>(&wake), 0, 0, kSigsetBytes);
    if (sig == SIGTERM) {
      ending = true;
      if (!subreaper) break;
    }
  }
  report('X', status);
  leave(0);
}

}  // namespace

// Freestanding code still gets calls to these from the compiler.
extern "C" void* memset(void* dst, int c, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n-- > 0) *d++ = static_cast<unsigned char>(c);
  return dst;
}
extern "C" void* memcpy(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n-- > 0) *d++ = *s++;
  return dst;
}

extern "C" [[noreturn]] void zirm_init_main(long* stack) {
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  run(argc, argv, argv + argc + 1);
}

#if defined(__x86_64__)
__asm__(
    ".text\n.global _start\n_start:\n"
    "  xor %rbp, %rbp\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call zirm_init_main\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n.global _start\n_start:\n"
    "  mov x29, #0\n  mov x0, sp\n  bl zirm_init_main\n");
#endif
