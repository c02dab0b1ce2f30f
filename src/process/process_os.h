// The operating-system calls of child processes, behind one small interface so that tests can make
// any single call fail (a spawn refused, a pipe that errors mid-read, a child that never ends, a
// kernel without pidfd) while every other call stays real. It extends the core's file calls (Os),
// which the runner's callers use for their scratch files.
//
// Every call returns its result on success and the negated errno on failure (never -1 with
// errno). The base class is the real implementation and keeps no state, so `real_process_os()`
// may be shared by every caller and thread of the process.
#ifndef ZIRM_PROCESS_PROCESS_OS_H_
#define ZIRM_PROCESS_PROCESS_OS_H_

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/os.h"

namespace zirm::process {

// What one spawn needs; every pointer must stay valid for the call.
struct SpawnSpec {
  const char* program;  // an absolute path; no search is made
  char* const* argv;    // null-terminated
  char* const* envp;    // null-terminated: the child's whole environment
  const char* cwd;      // the child's working directory
  int stdout_fd;        // becomes the child's standard output
  int stderr_fd;        // becomes the child's standard error
};

class ProcessOs : public Os {
 public:
  // Starts the program in a process group of its own, with /dev/null as standard input, the two
  // descriptors as standard output and error, no other descriptor inherited, SIGPIPE and SIGXFSZ
  // at their default actions (the interpreter ignores both, and an ignored signal stays ignored
  // across exec) and no signal blocked. 0 with *pid set, or the negated errno of the failure
  // (a working directory that does not exist gives -ENOENT).
  virtual int spawn(const SpawnSpec& spec, pid_t* pid);
  // pipe2 with O_CLOEXEC; the read end (fds[0]) is also made non-blocking.
  virtual int pipe(int fds[2]);
  // A descriptor that becomes readable when the child ends (close-on-exec); -ENOSYS on a kernel
  // without pidfd.
  virtual int pidfd_open(pid_t pid);
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms);
  // kill(-pgid, signal): the child's whole process group.
  virtual int kill_group(pid_t pgid, int signal);
  // waitpid(2): the pid, 0 (WNOHANG and still running) or the negated errno.
  virtual pid_t waitpid(pid_t pid, int* status, int flags);
  // A monotonic clock in milliseconds.
  virtual uint64_t now_ms();
  virtual int rmdir(const char* path);
  // The calling process's environment variable, or nullopt when it is not set.
  virtual std::optional<std::string> getenv(const char* name);
};

// The process-wide real implementation.
ProcessOs& real_process_os();

}  // namespace zirm::process

#endif  // ZIRM_PROCESS_PROCESS_OS_H_
