// Running child programs to completion: each is spawned with its own argument list and complete
// environment (no shell), its standard input the null device, and its standard output and error
// drained through pipes by one poll loop on the calling thread, so that neither pipe can fill up
// and stall the child. Several commands given together run at the same time and are awaited
// together.
//
// Every run has a deadline and an output cap. A child that outruns either is killed with its
// process group, and every child spawned is reaped before the call returns, on every way out:
// no zombie and no orphan outlives a call. The runner starts no threads and keeps no state
// between calls; it may be called from any thread.
#ifndef ZIRM_PROCESS_RUN_H_
#define ZIRM_PROCESS_RUN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/os.h"

namespace zirm::process {

struct Command {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value": the child's whole environment
};

struct RunLimits {
  uint64_t deadline_ms;       // on Os::now_ms's clock: the children must have ended by then
  uint64_t max_stdout_bytes;  // more standard output than this is a failure
  uint64_t max_stderr_bytes;  // standard error past this is read and dropped
};

// How a child ended and what it wrote.
struct Exit {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;  // at most max_stderr_bytes of it

  bool succeeded() const;
  // "exit status {n}" or "killed by signal {n}".
  std::string describe() const;
};

enum class RunFailure : uint8_t {
  Spawn,           // the child could not be started (`error` says why)
  Io,              // a pipe, poll or wait failed (`error` says why)
  OutputTooLarge,  // standard output passed the cap
  TimedOut,        // the deadline passed
};

struct RunError {
  RunFailure kind;
  size_t command;  // which command, by its position
  int error = 0;   // a positive errno, for Spawn and Io
};

// Runs every command at once and waits for all; their exits in order. The first failure kills
// the children still running and is returned once all are reaped.
Result<std::vector<Exit>, RunError> run_commands(Os& os, std::span<const Command> commands,
                                                 const RunLimits& limits);

}  // namespace zirm::process

#endif  // ZIRM_PROCESS_RUN_H_
