#include "process/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "common/text.h"
#include "common/utf8.h"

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

std::string RunError::display() const {
  std::string out = "command ";
  append_u64(command, out);
  switch (kind) {
    case RunFailure::Spawn:
      return out + " could not be started: " + os_error_text(error);
    case RunFailure::Io:
      return out + ": " + os_error_text(error);
    case RunFailure::OutputTooLarge:
      return out + ": output exceeds its cap";
    case RunFailure::TimedOut:
      return out + " did not finish in time";
    case RunFailure::Interrupted:
      return out + " was interrupted";
  }
  return out;
}

namespace {
thread_local InterruptCheck* current_check = nullptr;
}  // namespace

InterruptCheck::InterruptCheck(FunctionRef<bool()> check)
    : check_(check), previous_(current_check) {
  current_check = this;
}

InterruptCheck::~InterruptCheck() { current_check = previous_; }

bool InterruptCheck::requested() {
  InterruptCheck* c = current_check;
  if (c == nullptr) return false;
  if (!c->fired_) c->fired_ = c->check_();
  return c->fired_;
}

namespace {

constexpr size_t kChunk = 65536;
// The room a read is given: as much as was read before, from kFirstRoom (most children write
// little, and every run has two streams) up to kReadRoom (zeroed just before the read, so that it
// is still in the cache when the read fills it and the check reads it).
constexpr size_t kFirstRoom = 16 * 1024;
constexpr size_t kReadRoom = 256 * 1024;
// Once more than kFirstRoom came, more is likely to come: the buffer is given room for all the
// cap allows at once, up to this much. Only what is written is ever touched, and growing the
// buffer by doubling would copy the text again at each step.
constexpr size_t kLargeReserve = size_t{16} << 20;

// What a pipe gave, read straight into one buffer that doubles as it fills, so that it is never
// joined from pieces afterwards. Each piece is checked for UTF-8 just after it was read, while it
// is still in the cache; a character cut by the end of a piece is checked with the next.
class Collected {
 public:
  size_t size() const { return used_; }
  // Room for at most `limit` more bytes at the end (never none while `limit` > 0), `limit` being
  // all that may still come.
  std::span<char> space(size_t limit) {
    if (used_ == text_.size()) {
      const size_t room = std::min({limit, kReadRoom, std::max(kFirstRoom, used_)});
      if (text_.capacity() < used_ + room) {
        size_t want = std::max(used_ + room, 2 * text_.capacity());
        if (used_ >= kFirstRoom) want = std::max(want, used_ + std::min(limit, kLargeReserve));
        text_.reserve(want);
      }
      text_.resize(used_ + room);
    }
    return {text_.data() + used_, std::min(text_.size() - used_, limit)};
  }
  void commit(size_t n) {
    used_ += n;
    if (!utf8_) return;
    const std::optional<CommonError> bad =
        check_utf8(std::string_view(text_).substr(checked_, used_ - checked_));
    if (!bad) {
      checked_ = used_;
    } else if (bad->error_len == 0) {  // a character the next piece completes, or not
      checked_ += bad->valid_up_to;
    } else {
      utf8_ = false;
    }
  }
  // The bytes, and whether they are valid UTF-8.
  std::string take(bool* utf8) {
    text_.resize(used_);
    *utf8 = utf8_ && checked_ == used_;
    used_ = checked_ = 0;
    utf8_ = true;
    return std::move(text_);
  }

 private:
  std::string text_;  // its size is the room made so far
  size_t used_ = 0;
  size_t checked_ = 0;  // the valid UTF-8 prefix, which ends where a character ends
  bool utf8_ = true;
};

// On the subreaper road the command may kill zirm_init (any process of its user may), and what
// zirm_init had adopted would then go to the system's init, out of reach. While such a run lasts
// the calling process is a child subreaper as well, so that it comes here instead; once a keeper
// has ended without telling how its program ended (it was killed), the run kills and reaps every
// child of the process that it did not have before the run and that no run started, round after
// round until none is left: a killed process's children come here before it can be reaped, so each
// round finds the next generation. (The host's own orphans that come here while a run lasts stay
// the process's children, as they would have been init's; one that comes while a killed keeper's
// are ended is ended with them.)
class Adoptions {
 public:
  // Os::spawn with no ending of orphans under way; a child it starts is known as a run's until
  // `reaped`.
  int spawn(Os& os, const SpawnSpec& spec, pid_t* pid) {
    std::shared_lock starting(ending_);
    const int rc = os.spawn(spec, pid);
    if (rc == 0) {
      std::lock_guard lock(state_);
      started_.push_back(*pid);
    }
    return rc;
  }
  void reaped(pid_t pid) {
    std::lock_guard lock(state_);
    std::erase(started_, pid);
  }

  // Before a run on the subreaper road: the process becomes a subreaper unless it is one (and
  // stays one while any such run lasts), and *before receives its children. False where either
  // fails: the run then goes on as before, its keeper's orphans going to init if it is killed.
  bool hold(Os& os, std::vector<pid_t>* before) {
    std::lock_guard lock(state_);
    if (holds_ == 0) {
      const int on = os.child_subreaper();
      if (on < 0 || (on == 0 && os.set_child_subreaper(true) < 0)) return false;
      made_subreaper_ = on == 0;
    }
    ++holds_;
    if (os.children(before) == 0) return true;
    release_locked(os);
    return false;
  }
  void release(Os& os) {
    std::lock_guard lock(state_);
    release_locked(os);
  }

  // Kills and reaps, round after round, every child of the process that is not in `before` (in
  // ascending order) and that no run started. No child is started meanwhile, so that a pid reaped
  // here cannot come back as a run's child before this is done with it.
  void end_orphans(Os& os, const std::vector<pid_t>& before) {
    std::unique_lock ending(ending_);
    std::vector<pid_t> now, orphans;
    do {
      if (os.children(&now) < 0) return;
      orphans.clear();
      {
        std::lock_guard lock(state_);
        for (pid_t pid : now) {
          if (!std::binary_search(before.begin(), before.end(), pid) &&
              std::find(started_.begin(), started_.end(), pid) == started_.end())
            orphans.push_back(pid);
        }
      }
      for (pid_t pid : orphans) (void)os.kill(pid, SIGKILL);
      for (pid_t pid : orphans) {
        int status = 0;
        (void)retry_interrupted([&] { return os.waitpid(pid, &status, 0); });
      }
    } while (!orphans.empty());
  }

 private:
  void release_locked(Os& os) {
    if (--holds_ == 0 && made_subreaper_) {
      (void)os.set_child_subreaper(false);
      made_subreaper_ = false;
    }
  }

  std::shared_mutex ending_;  // shared by spawns, exclusive while orphans are ended
  std::mutex state_;
  std::vector<pid_t> started_;  // every child a run started and has not reaped
  int holds_ = 0;
  bool made_subreaper_ = false;  // the process was not a subreaper before the runs that hold
};

// Never destroyed: a thread may still be running a command while the process exits.
Adoptions& adoptions() {
  static Adoptions& a = *new Adoptions;
  return a;
}

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // -1: the kernel has no pidfd, the child is awaited once its pipes end
  int out = -1;
  int err = -1;
  int in = -1;          // the write end of the child's standard input, while input remains
  size_t input_at = 0;  // how much of the input is written
  bool reaped = false;
  bool kept = false;              // zirm_init stands for the program as a subreaper
  bool held = false;              // ...and the process holds its orphans (Adoptions::hold)
  std::vector<pid_t> before;      // the process's children before the run, while held
  int status_fd = -1;             // how a confined program started and ended comes here
  int start_error = 0;            // a confined program could not be started (an errno)
  uint64_t cut_at = kNoDeadline;  // when its pipes are closed, once it was reaped
  Collected out_text, err_text;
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
      close_fd(c.in);
      close_fd(c.pidfd);
      if (c.running()) {
        stop(c);
        (void)reap(c);
      }
      close_fd(c.status_fd);
      let_go(c);  // one whose reaping failed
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

  // Ends `c` before its time, with all it started: a subreaper is asked to (killed, it would leave
  // what it adopted to the system), anything else is killed with its process group.
  void stop(Child& c) {
    if (c.kept) {
      (void)os_.kill(c.pid, SIGTERM);
      (void)os_.kill(c.pid, SIGCONT);  // a keeper that something stopped could not answer
    } else {
      (void)os_.kill_group(c.pid, SIGKILL);
    }
  }

  // Once `c` has ended (waited for with `flags`, 0 or WNOHANG): kills its group while the
  // unreaped child still holds the group's id, then reaps it. 0 (also while it still runs under
  // WNOHANG) or the negated errno. A child some other waiter already took (ECHILD) counts as
  // reaped, so that it is never waited for or signalled again, and the error is still reported.
  int finish(Child& c, int flags, uint64_t grace_ms) {
    const int rc = retry_interrupted([&] { return os_.wait_exited(c.pid, flags); });
    if (rc == -ECHILD) c.reaped = true;
    if (rc <= 0) return rc;
    (void)os_.kill_group(c.pid, SIGKILL);
    if (int r = reap(c); r < 0) return r;
    close_fd(c.pidfd);
    close_fd(c.in);  // nothing reads it any more
    c.cut_at = deadline_after(os_.now_ms(), grace_ms);
    return 0;
  }

 private:
  // Waits for `c`, which has ended or was killed: 0 or the negated errno.
  int reap(Child& c) {
    for (;;) {
      int status = 0;
      const pid_t r = os_.waitpid(c.pid, &status, 0);
      if (r == -EINTR) continue;
      if (r == c.pid) {
        c.reaped = true;
        c.exit.wait_status = status;
        adoptions().reaped(c.pid);
        // zirm_init tells how the program it stood for ended; one that could not tell was killed,
        // and what it had adopted came to this process.
        if (c.status_fd >= 0) {
          const ConfinedOutcome told = confined_outcome(os_, c.status_fd);
          if (told.wait_status) c.exit.wait_status = *told.wait_status;
          c.start_error = told.start_error;
          if (c.held && !told.wait_status && told.start_error == 0)
            adoptions().end_orphans(os_, c.before);
        }
        close_fd(c.status_fd);
        let_go(c);
        return 0;
      }
      if (r == -ECHILD) {
        c.reaped = true;
        adoptions().reaped(c.pid);
        let_go(c);
      }
      return r < 0 ? r : 0;
    }
  }

  void let_go(Child& c) {
    if (c.held) adoptions().release(os_);
    c.held = false;
  }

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
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (int rc = os.pipe(out_pipe); rc < 0) return failed(RunFailure::Io, rc);
  c.out = out_pipe[0];
  if (int rc = os.pipe(err_pipe); rc < 0) {
    (void)os.close(out_pipe[1]);
    return failed(RunFailure::Io, rc);
  }
  c.err = err_pipe[0];
  if (command.input) {
    if (int rc = os.pipe_to_child(in_pipe); rc < 0) {
      (void)os.close(out_pipe[1]);
      (void)os.close(err_pipe[1]);
      return failed(RunFailure::Io, rc);
    }
    c.in = in_pipe[1];
  }
  std::vector<char*> argv = c_strings(&command.program, command.args);
  std::vector<char*> envp = c_strings(nullptr, command.env);
  SpawnSpec spec{command.program.c_str(),
                 argv.data(),
                 envp.data(),
                 command.cwd.c_str(),
                 out_pipe[1],
                 err_pipe[1],
                 in_pipe[0],
                 command.confinement,
                 &c.status_fd};
  pid_t pid = -1;
  if (spec.confinement == Confinement::Subreaper) c.held = adoptions().hold(os, &c.before);
  int rc = adoptions().spawn(os, spec, &pid);
  if (rc == kNamespaceRefused) {
    spec.confinement = Confinement::Subreaper;
    c.held = adoptions().hold(os, &c.before);
    rc = adoptions().spawn(os, spec, &pid);
  }
  c.kept = spec.confinement == Confinement::Subreaper;
  (void)os.close(out_pipe[1]);
  (void)os.close(err_pipe[1]);
  if (in_pipe[0] >= 0) (void)os.close(in_pipe[0]);
  if (rc < 0) {
    if (c.held) adoptions().release(os);
    c.held = false;
    return failed(RunFailure::Spawn, rc);
  }
  c.pid = pid;
  const int pidfd = os.pidfd_open(pid);
  c.pidfd = pidfd >= 0 ? pidfd : -1;
  if (c.in >= 0 && command.input->empty()) children.close_fd(c.in);
  return Unit{};
}

// Reads what the pipe `fd` of child `c` holds now: 0, 1 at its end, or the negated errno.
// Standard output past the cap is reported as -EFBIG unless it is to be truncated; past the cap,
// bytes are read and dropped.
int drain(Os& os, int fd, bool is_out, Child& c, const RunLimits& limits) {
  Collected& into = is_out ? c.out_text : c.err_text;
  const uint64_t cap = is_out ? limits.max_stdout_bytes : limits.max_stderr_bytes;
  char dropped[kChunk];
  for (;;) {
    const uint64_t room = cap - std::min<uint64_t>(into.size(), cap);
    const std::span<char> to =
        room > 0 ? into.space(static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX)))
                 : std::span<char>(dropped);
    const ssize_t n = os.read(fd, to.data(), to.size());
    if (n == -EAGAIN || n == -EINTR) return 0;
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return 1;
    const auto got = static_cast<size_t>(n);
    if (room > 0) {
      into.commit(got);
    } else {
      if (is_out && !limits.truncate_stdout) return -EFBIG;
      (is_out ? c.exit.out_truncated : c.exit.err_truncated) = true;
    }
    if (got < to.size()) return 0;
  }
}

// Writes what the child's standard input takes now, with SIGPIPE held back on this thread: a
// child that quit without reading gives EPIPE here, never the signal (which would end the host).
// 0, 1 once all is written, or the negated errno.
int feed(Os& os, Child& c, const std::string& input) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int rc = 0;
  while (c.input_at < input.size()) {
    const size_t n = std::min(input.size() - c.input_at, kChunk);
    const struct iovec iov { const_cast<char*>(input.data() + c.input_at), n };
    const ssize_t w = os.writev(c.in, &iov, 1);
    if (w == -EINTR) continue;
    if (w == -EAGAIN) break;
    if (w < 0) {
      rc = static_cast<int>(w);
      break;
    }
    c.input_at += static_cast<size_t>(w);
  }
  if (rc == -EPIPE && !was_pending) {
    const struct timespec zero { 0, 0 };
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc < 0) return rc;
  return c.input_at == input.size() ? 1 : 0;
}

// What one descriptor of the poll set belongs to.
enum class Role : uint8_t { Out, Err, In, Exit };
struct Watched {
  size_t child;
  Role role;
};

// The descriptors one round waits on, and what each belongs to; kept from round to round so that
// their room is made once.
struct PollSet {
  std::vector<pollfd> fds;
  std::vector<Watched> watched;

  void clear() {
    fds.clear();
    watched.clear();
  }
  void watch(int fd, size_t child, Role role) {
    fds.push_back({fd, static_cast<short>(role == Role::In ? POLLOUT : POLLIN), 0});
    watched.push_back({child, role});
  }
  // Every descriptor of `c`'s that is still open, and its pidfd while it runs.
  void watch_child(const Child& c, size_t i) {
    if (c.out >= 0) watch(c.out, i, Role::Out);
    if (c.err >= 0) watch(c.err, i, Role::Err);
    if (c.in >= 0) watch(c.in, i, Role::In);
    if (c.running() && c.pidfd >= 0) watch(c.pidfd, i, Role::Exit);
  }
};

// What a round's poll waits for besides its descriptors.
struct Wake {
  uint64_t at = kNoDeadline;          // the next cut of a finished child's pipes
  bool waiting_for_deadline = false;  // a child is still running or its pipes have no cut
};

// Whether the run still waits for `c` under its deadline: it runs, or its pipes are open and
// have no cut.
bool holds_deadline(const Child& c) {
  return !c.finished() && (c.running() || c.cut_at == kNoDeadline);
}

// Reaps child `i`, which has ended (waited for with `flags`, 0 or WNOHANG); a confined program
// that could not be started fails the run.
Result<Unit, RunError> finish_child(Children& children, size_t i, int flags,
                                    const RunLimits& limits) {
  Child& c = children[i];
  if (int rc = children.finish(c, flags, limits.drain_grace_ms); rc < 0) {
    return err(RunError{RunFailure::Io, i, -rc});
  }
  if (c.start_error != 0) return err(RunError{RunFailure::Spawn, i, c.start_error});
  return Unit{};
}

// Closes the pipes of a reaped child once its grace is over (something it started may still hold
// them); until then the round wakes for the cut.
void cut_after_grace(Children& children, Child& c, uint64_t now, Wake& wake) {
  if (!c.reaped || c.cut_at == kNoDeadline || (c.out < 0 && c.err < 0)) return;
  if (now >= c.cut_at) {
    children.close_fd(c.out);
    children.close_fd(c.err);
    c.exit.drain_cut = true;
  } else {
    wake.at = std::min(wake.at, c.cut_at);
  }
}

// Readies a round: awaits each child without pidfd whose pipes have ended, cuts the pipes whose
// grace is over, and fills `set` with every descriptor still open.
Result<Wake, RunError> gather(Children& children, uint64_t now, const RunLimits& limits,
                              PollSet& set) {
  set.clear();
  Wake wake;
  for (size_t i = 0; i < children.size(); ++i) {
    Child& c = children[i];
    // Without a pidfd a child is awaited once its pipes have ended.
    if (c.running() && c.pidfd < 0 && c.out < 0 && c.err < 0 && c.in < 0) {
      ZIRM_TRY(finish_child(children, i, 0, limits));
    }
    cut_after_grace(children, c, now, wake);
    set.watch_child(c, i);
    if (holds_deadline(c)) wake.waiting_for_deadline = true;
  }
  return wake;
}

bool any_running(Children& children) {
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].running()) return true;
  }
  return false;
}

// How long the round's poll may wait: until the next cut or the deadline, and no longer than an
// interrupt check allows. Fails once the deadline has passed, or on an interrupt.
Result<int, RunError> poll_wait(Children& children, uint64_t now, const RunLimits& limits,
                                Wake wake) {
  if (wake.waiting_for_deadline) {
    if (now >= limits.deadline_ms) {
      size_t late = 0;
      while (!holds_deadline(children[late])) ++late;
      return err(RunError{RunFailure::TimedOut, late});
    }
    wake.at = std::min(wake.at, limits.deadline_ms);
  }
  int wait = wake.at == kNoDeadline
                 ? -1
                 : static_cast<int>(std::min<uint64_t>(wake.at - std::min(wake.at, now), INT_MAX));
  if (InterruptCheck::requested()) return err(RunError{RunFailure::Interrupted, 0});
  if (current_check != nullptr && (wait < 0 || wait > kInterruptCheckMs)) wait = kInterruptCheckMs;
  return wait;
}

// Writes what child `c`'s standard input takes now; at the input's end, or once writing failed
// (kept on its exit), its pipe is closed.
void feed_input(Os& os, Children& children, Child& c, const Command& command) {
  if (c.in < 0) return;  // closed when the child ended, earlier in this round
  if (int rc = feed(os, c, *command.input); rc != 0) {
    if (rc < 0) c.exit.input_error = -rc;
    children.close_fd(c.in);
  }
}

// Reads what child `i`'s standard output (`is_out`) or error holds now, closing it at its end.
Result<Unit, RunError> read_output(Os& os, Children& children, size_t i, bool is_out,
                                   const RunLimits& limits) {
  Child& c = children[i];
  int& fd = is_out ? c.out : c.err;
  if (fd < 0) return Unit{};
  const int rc = drain(os, fd, is_out, c, limits);
  if (rc == -EFBIG) return err(RunError{RunFailure::OutputTooLarge, i});
  if (rc < 0) return err(RunError{RunFailure::Io, i, -rc});
  if (rc == 1) children.close_fd(fd);
  return Unit{};
}

// Serves the descriptors the poll found ready, in the order they were watched.
Result<Unit, RunError> serve(Os& os, Children& children, std::span<const Command> commands,
                             const PollSet& set, const RunLimits& limits) {
  for (size_t k = 0; k < set.fds.size(); ++k) {
    if (set.fds[k].revents == 0) continue;
    const size_t i = set.watched[k].child;
    switch (set.watched[k].role) {
      case Role::Exit:
        ZIRM_TRY(finish_child(children, i, WNOHANG, limits));
        break;
      case Role::In:
        feed_input(os, children, children[i], commands[i]);
        break;
      case Role::Out:
      case Role::Err:
        ZIRM_TRY(read_output(os, children, i, set.watched[k].role == Role::Out, limits));
        break;
    }
  }
  return Unit{};
}

// Each child's exit, with the text of its two streams.
std::vector<Exit> take_exits(Children& children) {
  std::vector<Exit> exits;
  exits.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    Child& c = children[i];
    c.exit.out = c.out_text.take(&c.exit.out_utf8);
    c.exit.err = c.err_text.take(&c.exit.err_utf8);
    exits.push_back(std::move(c.exit));
  }
  return exits;
}

}  // namespace

uint64_t deadline_after(uint64_t now, uint64_t ms) {
  return ms > kNoDeadline - now ? kNoDeadline : now + ms;
}

std::optional<std::string> find_program(Os& os, std::string_view path, std::string_view name) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = join_path(dir, name);
    struct stat st;
    if (os.stat(candidate.c_str(), &st) < 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

Result<std::vector<Exit>, RunError> run_commands(Os& os, std::span<const Command> commands,
                                                 const RunLimits& limits) {
  if (InterruptCheck::requested()) return err(RunError{RunFailure::Interrupted, 0});
  Children children(os, commands.size());
  for (size_t i = 0; i < commands.size(); ++i) ZIRM_TRY(start(os, children, i, commands[i]));

  PollSet set;
  for (;;) {
    const uint64_t now = os.now_ms();
    ZIRM_ASSIGN_OR_RETURN(const Wake wake, gather(children, now, limits, set));
    if (set.fds.empty()) {
      // A child without pidfd whose pipes all ended is finished above; nothing else can be left.
      if (!any_running(children)) break;
      continue;
    }
    ZIRM_ASSIGN_OR_RETURN(const int wait, poll_wait(children, now, limits, wake));
    const int ready = os.poll(set.fds.data(), set.fds.size(), wait);
    if (ready == -EINTR) continue;
    if (ready < 0) return err(RunError{RunFailure::Io, set.watched.front().child, -ready});
    ZIRM_TRY(serve(os, children, commands, set, limits));
  }
  return take_exits(children);
}

}  // namespace zirm::process
