/*
 * Starts the children that evaluators run and reports how they ended. child_environment keeps only
 * LC_ variables and the names in kPassedVariables whose names do not look secret, and set_variable
 * and variable edit and read that NAME=value list. run_child confines and time-limits one command
 * and hands it to process::run_commands as a batch of one. run_output_command builds such a
 * command and turns its Exit or RunError into a RunOutcome.
 */
#include "eval/internal/command_runner.h"

#include <sys/wait.h>

#include <cerrno>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::eval {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// With no '=' the whole entry is the name: "PATH=/bin" gives "PATH", and so does "PATH".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD; valid text (`valid`, as the
// runner checked it while reading) is moved, not copied.
std::string lossy(std::string&& bytes, bool valid) {
  if (valid) return std::move(bytes);
  std::string out;
  append_utf8_lossy(bytes, out);
  return out;
}

}  // namespace

// A word may sit anywhere in the uppercased name, so "github_token" and "LC_MY_TOKEN" both match,
// while "AWS_" counts only as a prefix.
bool looks_secret(std::string_view name) {
  const std::string n = upper(name);
  for (std::string_view word :
       {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n.starts_with("AWS_");
}

// The secret test overrides the allow test: "LC_MY_TOKEN" passes the LC_ rule but is dropped.
std::vector<std::string> child_environment(Os& os) {
  std::vector<std::string> out;
  for (std::string& entry : os.environment()) {
    const std::string_view name = name_of(entry);
    bool passed = name.starts_with("LC_");
    for (std::string_view allowed : kPassedVariables) passed = passed || name == allowed;
    if (passed && !looks_secret(name)) out.push_back(std::move(entry));
  }
  return out;
}

// Removes every entry of the name first, so duplicates collapse, then appends the new one at the
// end; nullopt only deletes, as the tests do with TZ.
void set_variable(std::vector<std::string>& env, std::string_view name,
                  std::optional<std::string_view> value) {
  std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  if (value) {
    std::string entry(name);
    entry.push_back('=');
    entry.append(*value);
    env.push_back(std::move(entry));
  }
}

// The first match wins; the size check skips a bare "NAME" with no '=', and "NAME=" gives an empty
// view into env.
std::optional<std::string_view> variable(const std::vector<std::string>& env,
                                         std::string_view name) {
  for (const std::string& entry : env) {
    if (name_of(entry) == name && entry.size() > name.size())
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

Confinement evaluator_confinement(Os& os) {
  // Only the documented value: a "0" or "false" meant to keep them on must not turn them off.
  const std::optional<std::string> off = os.getenv(std::string(kNoNamespacesSetting).c_str());
  return off == "1" ? Confinement::Subreaper : Confinement::Namespace;
}

// Both streams are capped at kMaxStreamBytes; with truncate_stdout an over-long stdout is cut and
// flagged while the run still exits 0, as the sixteen-mebibyte test shows.
process::RunLimits run_limits(Os& os, std::optional<uint64_t> timeout_ms) {
  process::RunLimits limits{
      timeout_ms ? process::deadline_after(os.now_ms(), *timeout_ms) : process::kNoDeadline,
      kMaxStreamBytes, kMaxStreamBytes};
  limits.truncate_stdout = true;
  limits.drain_grace_ms = kDrainGraceMs;
  return limits;
}

// Any confinement the caller set is overwritten; the command is taken by value, so a caller's
// lvalue is copied for each run.
Result<process::Exit, process::RunError> run_child(Os& os, process::Command command,
                                                   std::optional<uint64_t> timeout_ms) {
  command.confinement = evaluator_confinement(os);
  auto run = process::run_commands(os, std::span(&command, 1), run_limits(os, timeout_ms));
  if (!run.ok()) return err(run.error());
  return std::move(run.value().front());
}

// Only TimedOut and Interrupted get their own words, e.g. "timed out after 200 ms", or "no" ms
// when no limit was given; the rest fall through to the system's text for e.error.
std::string run_failure_text(const process::RunError& e, std::optional<uint64_t> timeout_ms) {
  switch (e.kind) {
    case process::RunFailure::TimedOut:
      return "timed out after " + (timeout_ms ? u64_text(*timeout_ms) : std::string("no")) + " ms";
    case process::RunFailure::Interrupted:
      return "interrupted";
    case process::RunFailure::Spawn:
    case process::RunFailure::Io:
    case process::RunFailure::OutputTooLarge:  // not with the evaluators' truncation
      break;
  }
  return os_error_text(e.error);
}

// Each cut stream adds " (stdout truncated after N bytes)", stdout first; with neither cut the
// note is empty, so callers append it unconditionally.
std::string truncation_note(bool stdout_cut, bool stderr_cut) {
  std::string note;
  for (auto [cut, stream] : {std::pair{stdout_cut, "stdout"}, std::pair{stderr_cut, "stderr"}}) {
    if (!cut) continue;
    note += " (";
    note += stream;
    note += " truncated after ";
    append_u64(kMaxStreamBytes, note);
    note += " bytes)";
  }
  return note;
}

// The environment is built in order: filtered parent variables, then kSandboxMarker=1, then
// request.env_changes, which can replace or remove the marker.
RunOutcome run_output_command(Os& os, const RunRequest& request) {
  RunOutcome outcome;
  if (request.args.empty()) {
    outcome.stderr_text = "output_matches: [output_match].run is empty";
    return outcome;
  }
  process::Command command;
  command.env = child_environment(os);
  set_variable(command.env, kSandboxMarker, "1");
  for (const auto& [name, value] : request.env_changes) set_variable(command.env, name, value);
  const std::string& program = request.args.front();
  auto not_started = [&](int error) {
    outcome.stderr_text = "runtime not found: " + program + " (" + os_error_text(error) + ")";
    return outcome;
  };
  // A bare name is looked up in the child's PATH, not the parent's; a name containing '/' is used
  // as given.
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found =
        process::find_program(os, variable(command.env, "PATH").value_or(""), program);
    if (!found) return not_started(ENOENT);
    command.program = std::move(*found);
  } else {
    command.program = program;
  }
  command.args.assign(request.args.begin() + 1, request.args.end());
  command.cwd = request.cwd;

  auto run = run_child(os, std::move(command), request.timeout_ms);
  if (!run.ok()) {
    const process::RunError& e = run.error();
    // A spawn failure, such as a script without its execute bit or a missing cwd, counts as not
    // started rather than as an exit status.
    if (e.kind == process::RunFailure::Spawn) return not_started(e.error);
    // A timeout only sets timed_out; exit_code and both texts stay empty.
    if (e.kind == process::RunFailure::TimedOut) {
      outcome.timed_out = true;
      return outcome;
    }
    outcome.stderr_text = "waiting for " + program + ": " + run_failure_text(e, request.timeout_ms);
    return outcome;
  }
  process::Exit& exit = run.value();
  outcome.stdout_text = lossy(std::move(exit.out), exit.out_utf8);
  outcome.stderr_text = lossy(std::move(exit.err), exit.err_utf8);
  outcome.stdout_truncated = exit.out_truncated;
  outcome.stderr_truncated = exit.err_truncated;
  // A child killed by a signal leaves exit_code empty.
  if (WIFEXITED(exit.wait_status)) outcome.exit_code = WEXITSTATUS(exit.wait_status);
  return outcome;
}

}  // namespace zirm::eval
