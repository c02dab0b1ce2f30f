#include "process/run.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/text.h"

namespace zirm::process {

bool Exit::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string Exit::describe() const {
  std::string out;
  if (WIFSIGNALED(wait_status)) {
    out = "killed by signal ";
    append_u64(static_cast<uint64_t>(WTERMSIG(wait_status)), out);
  } else {
    out = "exit status ";
    append_u64(static_cast<uint64_t>(WEXITSTATUS(wait_status)), out);
  }
  return out;
}

namespace {

constexpr size_t kChunk = 65536;

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // -1: the kernel has no pidfd, the child is awaited once its pipes end
  int out = -1;
  int err = -1;
  bool reaped = false;
  Exit exit;

  bool running() const { return pid > 0 && !reaped; }
  bool finished() const { return !running() && out < 0 && err < 0; }
};

// The children of one call and their descriptors. Dropping them, on whatever way out, closes
// every descriptor, kills the process group of every child not yet reaped and reaps it.
class Children {
 public:
  explicit Children(Os& os, size_t count) : os_(os), list_(count) {}
  ~Children() {
    for (Child& c : list_) {
      close_fd(c.out);
      close_fd(c.err);
      close_fd(c.pidfd);
      if (c.running()) {
        (void)os_.kill_group(c.pid, SIGKILL);
        (void)reap(c, 0);
      }
    }
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  Child& operator[](size_t i) { return list_[i]; }
  size_t size() const { return list_.size(); }

  void close_fd(int& fd) {
    if (fd >= 0) (void)os_.close(fd);
    fd = -1;
  }

  // Waits for `c` (flags 0 or WNOHANG): 0 once it is reaped or still running under WNOHANG, or
  // the negated errno. A child some other waiter already took (ECHILD) counts as reaped, so that
  // it is never waited for again, and the error is still reported.
  int reap(Child& c, int flags) {
    for (;;) {
      int status = 0;
      const pid_t r = os_.waitpid(c.pid, &status, flags);
      if (r == -EINTR) continue;
      if (r == c.pid) {
        c.reaped = true;
        c.exit.wait_status = status;
        return 0;
      }
      if (r == -ECHILD) c.reaped = true;
      return r < 0 ? r : 0;
    }
  }

 private:
  Os& os_;
  std::vector<Child> list_;
};

std::vector<char*> c_strings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `command` as child `index`.
Result<Unit, RunError> start(Os& os, Children& children, size_t index, const Command& command) {
  Child& c = children[index];
  auto failed = [index](RunFailure kind, int rc) { return err(RunError{kind, index, -rc}); };
  int out_pipe[2], err_pipe[2];
  if (int rc = os.pipe(out_pipe); rc < 0) return failed(RunFailure::Io, rc);
  c.out = out_pipe[0];
  if (int rc = os.pipe(err_pipe); rc < 0) {
    (void)os.close(out_pipe[1]);
    return failed(RunFailure::Io, rc);
  }
  c.err = err_pipe[0];
  std::vector<char*> argv = c_strings(&command.program, command.args);
  std::vector<char*> envp = c_strings(nullptr, command.env);
  const SpawnSpec spec{command.program.c_str(), argv.data(), envp.data(), command.cwd.c_str(), out_pipe[1],
                       err_pipe[1]};
  pid_t pid = -1;
  const int rc = os.spawn(spec, &pid);
  (void)os.close(out_pipe[1]);
  (void)os.close(err_pipe[1]);
  if (rc < 0) return failed(RunFailure::Spawn, rc);
  c.pid = pid;
  const int pidfd = os.pidfd_open(pid);
  c.pidfd = pidfd >= 0 ? pidfd : -1;
  return Unit{};
}

// Reads what the pipe `fd` of child `c` holds now: 0, 1 at its end, or the negated errno.
// Standard output past the cap is reported as -EFBIG.
int drain(Os& os, int fd, bool is_out, Child& c, const RunLimits& limits) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = os.read(fd, buf, sizeof buf);
    if (n == -EAGAIN || n == -EINTR) return 0;
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return 1;
    const auto got = static_cast<size_t>(n);
    if (is_out) {
      if (got > limits.max_stdout_bytes - std::min<uint64_t>(c.exit.out.size(), limits.max_stdout_bytes)) {
        return -EFBIG;
      }
      c.exit.out.append(buf, got);
    } else {
      const uint64_t room = limits.max_stderr_bytes - std::min<uint64_t>(c.exit.err.size(), limits.max_stderr_bytes);
      c.exit.err.append(buf, static_cast<size_t>(std::min<uint64_t>(room, got)));
    }
    if (got < sizeof buf) return 0;
  }
}

// What one descriptor of the poll set belongs to.
enum class Role : uint8_t { Out, Err, Exit };
struct Watched {
  size_t child;
  Role role;
};

}  // namespace

Result<std::vector<Exit>, RunError> run_commands(Os& os, std::span<const Command> commands,
                                                 const RunLimits& limits) {
  Children children(os, commands.size());
  for (size_t i = 0; i < commands.size(); ++i) ZIRM_TRY(start(os, children, i, commands[i]));

  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  auto watch = [&](int fd, size_t child, Role role) {
    fds.push_back({fd, POLLIN, 0});
    watched.push_back({child, role});
  };
  for (;;) {
    fds.clear();
    watched.clear();
    for (size_t i = 0; i < children.size(); ++i) {
      Child& c = children[i];
      if (c.out >= 0) watch(c.out, i, Role::Out);
      if (c.err >= 0) watch(c.err, i, Role::Err);
      if (c.running() && c.pidfd >= 0) watch(c.pidfd, i, Role::Exit);
      // Without a pidfd a child is awaited once both its pipes have ended.
      if (c.running() && c.pidfd < 0 && c.out < 0 && c.err < 0) {
        if (int rc = children.reap(c, 0); rc < 0) return err(RunError{RunFailure::Io, i, -rc});
      }
    }
    if (fds.empty()) break;
    const uint64_t now = os.now_ms();
    if (now >= limits.deadline_ms) {
      size_t late = 0;
      while (children[late].finished()) ++late;  // one is left, or the set would be empty
      return err(RunError{RunFailure::TimedOut, late});
    }
    const int wait = static_cast<int>(std::min<uint64_t>(limits.deadline_ms - now, INT_MAX));
    const int ready = os.poll(fds.data(), fds.size(), wait);
    if (ready == -EINTR) continue;
    if (ready < 0) return err(RunError{RunFailure::Io, watched.front().child, -ready});
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const size_t i = watched[k].child;
      Child& c = children[i];
      if (watched[k].role == Role::Exit) {
        if (int rc = children.reap(c, WNOHANG); rc < 0) return err(RunError{RunFailure::Io, i, -rc});
        if (c.reaped) children.close_fd(c.pidfd);
        continue;
      }
      const bool is_out = watched[k].role == Role::Out;
      const int rc = drain(os, fds[k].fd, is_out, c, limits);
      if (rc == -EFBIG) return err(RunError{RunFailure::OutputTooLarge, i});
      if (rc < 0) return err(RunError{RunFailure::Io, i, -rc});
      if (rc == 1) children.close_fd(is_out ? c.out : c.err);
    }
  }

  std::vector<Exit> exits;
  exits.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) exits.push_back(std::move(children[i].exit));
  return exits;
}

}  // namespace zirm::process
