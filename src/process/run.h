// Running child programs to completion: each is spawned with its own argument list and complete
// environment (no shell), its standard input the null device or a pipe the runner feeds, and its
// standard output and error drained through pipes by one poll loop on the calling thread (which
// also waits on each child's pidfd), so that no pipe can fill up and stall the child. Several
// commands given together run at the same time and are awaited together.
//
// A child's end is observed without reaping it (waitid with WNOWAIT); its process group is then
// killed while the unreaped child still holds the group's id, and only then is the child reaped:
// what the command left running in its group cannot keep the pipes open, and no group is ever
// signalled after its leader was reaped (the id could belong to someone else by then).
//
// Every run has a deadline and an output cap. A child that outruns either is killed with its
// process group, and every child spawned is reaped before the call returns, on every way out:
// no zombie and no orphan outlives a call. The runner starts no threads and keeps no state
// between calls; it may be called from any thread.
//
// A command may ask to be confined (Confinement in common/os.h): then what it leaves behind, in
// its group or not (a process that called setsid, a daemon), ends with it, killed by the kernel
// with the command's PID namespace or by the keeper that stands for it. The namespace is asked
// for first; where the kernel refuses it, the keeper serves instead. While a keeper serves, the
// calling process is a child subreaper too: a command that kills its keeper leaves what the
// keeper had adopted to the calling process, and the run kills and reaps all of it (every child
// of the process that it did not have before the run and that no run started) before it returns.
// The keeper itself ends everything when the calling thread ends (its parent-death signal). What
// remains out of reach: a command that kills both its keeper and the calling process.
//
// While an InterruptCheck lives on the calling thread, the run asks it before starting and
// whenever its wait is woken (by a signal, or at the latest every kInterruptCheckMs); once it
// answers true, the run kills and reaps its children and fails as Interrupted.
#ifndef ZIRM_PROCESS_RUN_H_
#define ZIRM_PROCESS_RUN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/os.h"
#include "common/result.h"

namespace zirm::process {

struct Command {
  std::string program;            // a path, used as it stands (process/find_program searches PATH)
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value": the child's whole environment
  // Written whole to the child's standard input, which is then closed; without it the child's
  // standard input is the null device.
  std::optional<std::string> input;
  Confinement confinement = Confinement::None;  // Namespace falls back to Subreaper
};

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

struct RunLimits {
  uint64_t deadline_ms;       // on Os::now_ms's clock: the children must have ended by then
  uint64_t max_stdout_bytes;  // more standard output than this is a failure, unless truncated
  uint64_t max_stderr_bytes;  // standard error past this is read and dropped
  // Standard output past its cap is read and dropped like standard error, instead of failing.
  bool truncate_stdout = false;
  // How long a child's pipes are read after it ended (and its group was killed): a process that
  // left the group may hold them open. When it passes, the pipes are closed and the run goes on
  // with what they gave. kNoDeadline: until the deadline, which then fails the run.
  uint64_t drain_grace_ms = kNoDeadline;
};

// `now` plus `ms`, saturating at kNoDeadline instead of wrapping.
uint64_t deadline_after(uint64_t now, uint64_t ms);

// How a child ended and what it wrote.
struct Exit {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;             // at most max_stderr_bytes of it
  bool out_truncated = false;  // more was written than `out` keeps
  bool err_truncated = false;
  bool drain_cut = false;  // the pipes were still open when the grace after its end ran out
  int input_error = 0;     // a positive errno: writing the input failed (say, the child quit first)
  // Whether `out` and `err` are valid UTF-8, as checked while they were read.
  bool out_utf8 = false;
  bool err_utf8 = false;

  bool succeeded() const;
  // "exit status {n}" or "killed by signal {n}".
  std::string describe() const;
};

enum class RunFailure : uint8_t {
  Spawn,           // the child could not be started (`error` says why)
  Io,              // a pipe, poll or wait failed (`error` says why)
  OutputTooLarge,  // standard output passed the cap
  TimedOut,        // the deadline passed
  Interrupted,     // the InterruptCheck of the calling thread asked the run to stop
};

// The one failure value of running commands. Callers that report it to a person name the command
// in their own words from `kind`, `command` and `error`; display() is the text without that name.
struct RunError {
  RunFailure kind;
  size_t command;  // which command, by its position
  int error = 0;   // a positive errno, for Spawn and Io

  // "command {command} could not be started: {the system's text}" (Spawn), "command {command}:
  // {the system's text}" (Io), "command {command}: output exceeds its cap" (OutputTooLarge),
  // "command {command} did not finish in time" (TimedOut), "command {command} was interrupted"
  // (Interrupted).
  std::string display() const;
};

// The longest a run waits without asking the thread's InterruptCheck, in case the signal that
// should wake it was caught on another thread or just before the wait began.
inline constexpr int kInterruptCheckMs = 250;

// Installs `check` for the runs made on the calling thread while this lives (the one installed
// before comes back afterwards). Once `check` has answered true, it is not asked again: the check
// stays fired. `check` must outlive this object.
class InterruptCheck {
 public:
  explicit InterruptCheck(FunctionRef<bool()> check);
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;

  bool fired() const { return fired_; }
  // Whether the check of the calling thread, if any, asks to stop now.
  static bool requested();

 private:
  FunctionRef<bool()> check_;
  InterruptCheck* previous_;
  bool fired_ = false;
};

// Runs every command at once and waits for all; their exits in order. The first failure kills
// the children still running and is returned once all are reaped.
Result<std::vector<Exit>, RunError> run_commands(Os& os, std::span<const Command> commands,
                                                 const RunLimits& limits);

// The first absolute entry of the colon-separated `path` holding `name` as a regular file with an
// execute bit (symbolic links followed). Empty and relative entries are never searched, so a
// program in the working directory is never picked up by accident.
std::optional<std::string> find_program(Os& os, std::string_view path, std::string_view name);

}  // namespace zirm::process

#endif  // ZIRM_PROCESS_RUN_H_
