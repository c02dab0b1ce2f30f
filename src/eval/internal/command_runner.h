// How the evaluators run programs: a case's own command (output_matches), cargo and git all go
// through run_child, so every child is spawned without a shell in a process group of its own,
// with the null device as standard input (git apply's input aside), no inherited descriptor and
// default SIGPIPE and SIGXFSZ; it is waited for on the calling thread, and it is reaped before the
// call returns, whatever happens.
//
// Agent-written code runs here, so every child is confined (Confinement): in a PID namespace of
// its own, with its own /proc in a mount namespace apart from the caller's (and a user namespace
// where the caller is not privileged), it cannot see the caller's process, its environment or
// its descriptors, and when it ends the kernel ends all it left running, setsid or daemonised.
// Where the kernel refuses the namespaces, or ZIRM_EVAL_NO_NAMESPACES is set to a non-empty
// value, a subreaper stands for the child instead: it still ends all the child left behind, but
// hides nothing of the host.
//
// Nor does a child ever get the caller's whole environment: only the variables of
// kPassedVariables (and any LC_* locale variable) pass, and none whose name looks like a secret,
// whatever list it is on. What each evaluator adds is set on top.
//
// Each stream keeps at most kMaxStreamBytes; the rest is read and dropped, and the evaluator's
// details say the output was truncated. Once a child has ended its pipes are read for at most
// kDrainGraceMs more: a process that left the group cannot hold the evaluation.
#ifndef ZIRM_EVAL_INTERNAL_COMMAND_RUNNER_H_
#define ZIRM_EVAL_INTERNAL_COMMAND_RUNNER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/os.h"
#include "common/result.h"
#include "process/run.h"

namespace zirm::eval {

inline constexpr uint64_t kMaxStreamBytes = uint64_t{16} << 20;
inline constexpr uint64_t kDrainGraceMs = 2000;
inline constexpr std::string_view kSandboxMarker = "ZIRM_EVAL_SANDBOX";

// The variables a child may inherit, besides those named LC_{anything}.
inline constexpr std::string_view kPassedVariables[] = {
    "PATH",   "HOME",       "USER",        "LOGNAME",          "LANG", "TZ", "TERM",
    "TMPDIR", "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN",
};

// Whether a variable's name reads like a credential: it holds KEY, TOKEN, SECRET, PASSWORD,
// PASSWD, CREDENTIAL or AUTH (in any case), or begins with AWS_.
bool looks_secret(std::string_view name);

// The caller's variables that a child may see, "NAME=value" each, in the caller's order.
std::vector<std::string> child_environment(Os& os);

// Sets NAME=value in a "NAME=value" list (replacing the variable where it is), or with no value
// removes it.
void set_variable(std::vector<std::string>& env, std::string_view name,
                  std::optional<std::string_view> value);

// The value of `name` in a "NAME=value" list.
std::optional<std::string_view> variable(const std::vector<std::string>& env,
                                         std::string_view name);

inline constexpr std::string_view kNoNamespacesSetting = "ZIRM_EVAL_NO_NAMESPACES";

// The confinement of every evaluator child: Namespace, or Subreaper where the caller's
// ZIRM_EVAL_NO_NAMESPACES is exactly "1" (read anew on every call); any other value leaves the
// namespaces on.
Confinement evaluator_confinement(Os& os);

// The limits of one evaluator run: `timeout_ms` from now (saturating; none when absent), the
// stream caps and the drain grace.
process::RunLimits run_limits(Os& os, std::optional<uint64_t> timeout_ms);

// Runs `command` as every evaluator child runs: confined as evaluator_confinement says, within
// run_limits(os, timeout_ms).
Result<process::Exit, process::RunError> run_child(Os& os, process::Command command,
                                                   std::optional<uint64_t> timeout_ms);

// Why a run failed, in the system's words for Spawn and Io; "timed out after {timeout_ms} ms"
// and "interrupted" otherwise.
std::string run_failure_text(const process::RunError& e, std::optional<uint64_t> timeout_ms);

// " (stdout truncated after N bytes)", " (stderr truncated after N bytes)", both or nothing.
std::string truncation_note(bool stdout_cut, bool stderr_cut);

// A case's command, as output_matches runs it.
struct RunRequest {
  std::vector<std::string> args;  // the program, then its arguments
  std::optional<uint64_t> timeout_ms;
  std::string cwd;
  // Applied in order after the marker; a missing value removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
};

struct RunOutcome {
  std::string stdout_text;           // decoded as UTF-8, each invalid sequence replaced by U+FFFD
  std::string stderr_text;           // the same, or the runner's message when the child did not run
  std::optional<int32_t> exit_code;  // only for a child that exited by itself in time
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs the command in `cwd` with the allowed environment plus ZIRM_EVAL_SANDBOX=1 and the
// request's changes. A program without a slash is looked up in that environment's PATH (absolute
// entries only). Never fails: a child that cannot start gives "runtime not found: {program}
// ({why})" as its standard error and no exit code; an interrupted run gives
// "waiting for {program}: interrupted".
RunOutcome run_output_command(Os& os, const RunRequest& request);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_COMMAND_RUNNER_H_
