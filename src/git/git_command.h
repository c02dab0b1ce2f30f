// The hardened git runner: prepares a `git` child with a fixed environment and configuration
// overrides that keep a repository's own settings from starting programs or asking questions,
// using only a `git` found in an absolute directory of PATH. It only prepares the command; the
// caller runs it (process/run.h) and chooses its limits.
#ifndef ZIRM_GIT_GIT_COMMAND_H_
#define ZIRM_GIT_GIT_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "common/result.h"
#include "git/git_error.h"
#include "process/run.h"

namespace zirm::git {

// NotFound "git executable not found in an absolute PATH entry".
GitError git_not_found();

// The command `git --no-optional-locks -c core.fsmonitor= ... -c diff.external= {args}` with
// `workspace` as its working directory and an environment of exactly PATH (the caller's), HOME
// (when the caller has one), LC_ALL=C, LANG=C, GIT_CONFIG_GLOBAL=/dev/null,
// GIT_CONFIG_SYSTEM=/dev/null, GIT_CONFIG_NOSYSTEM=1, GIT_TERMINAL_PROMPT=0 and GIT_PAGER=cat.
// The program is the first PATH entry's `git` that is a regular file with an execute bit,
// symbolic links followed; empty and relative entries are never searched. PATH is read anew on
// every call. Fails with git_not_found() when there is none.
Result<process::Command, GitError> git_command(Os& os, std::string_view workspace,
                                               std::vector<std::string> args);

// The entries of a NUL-separated listing (git's `-z` output), in order; a last entry without its
// NUL counts, and nothing follows a final NUL.
std::vector<std::string_view> nul_separated(std::string_view listing);

// The names of the filter drivers in a `git config -z --get-regexp '^filter\.'` listing
// ("filter.{d}.{var}" keys, each followed by a line feed and its value, or by nothing for a key
// without one), each once, in the order listed; switching them off is `-c filter.{d}.clean=
// -c filter.{d}.process=` for each. Fails with FilterDriver "cannot neutralise the filter driver
// `{d}` of this repository" on a driver name holding "=", which `-c` could not name.
Result<std::vector<std::string>, GitError> filter_driver_names(std::string_view listing);

}  // namespace zirm::git

#endif  // ZIRM_GIT_GIT_COMMAND_H_
