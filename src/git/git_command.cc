#include "git/git_command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.h"

namespace zirm::git {

namespace {

// Each keeps a repository's configuration from running something or waiting for someone.
constexpr const char* kOverrides[] = {
    "core.fsmonitor=",
    "core.hooksPath=/dev/null",
    "core.pager=cat",
    "core.sshCommand=false",
    "core.askpass=",
    "core.editor=false",
    "protocol.ext.allow=never",
    "diff.external=",
};

constexpr const char* kFixedEnvironment[] = {
    "LC_ALL=C",
    "LANG=C",
    "GIT_CONFIG_GLOBAL=/dev/null",
    "GIT_CONFIG_SYSTEM=/dev/null",
    "GIT_CONFIG_NOSYSTEM=1",
    "GIT_TERMINAL_PROMPT=0",
    "GIT_PAGER=cat",
};

}  // namespace

GitError git_not_found() {
  return {GitError::Kind::NotFound, "git executable not found in an absolute PATH entry"};
}

Result<process::Command, GitError> git_command(Os& os, std::string_view workspace,
                                               std::vector<std::string> args) {
  std::optional<std::string> path = os.getenv("PATH");
  if (!path) return err(git_not_found());
  std::optional<std::string> program = process::find_program(os, *path, "git");
  if (!program) return err(git_not_found());

  process::Command c;
  c.program = std::move(*program);
  c.args.reserve(1 + 2 * std::size(kOverrides) + args.size());
  c.args.push_back("--no-optional-locks");
  for (const char* setting : kOverrides) {
    c.args.push_back("-c");
    c.args.push_back(setting);
  }
  for (std::string& a : args) c.args.push_back(std::move(a));
  c.cwd = std::string(workspace);
  c.env.push_back("PATH=" + *path);
  if (std::optional<std::string> home = os.getenv("HOME")) c.env.push_back("HOME=" + *home);
  for (const char* variable : kFixedEnvironment) c.env.push_back(variable);
  return c;
}

// The names of the filter drivers in a `git config -z --get-regexp` listing ("filter.{d}.{var}"
// keys, each followed by a line feed and its value, or by nothing for a key without one), each
// once, in the order listed.
std::vector<std::string_view> nul_separated(std::string_view listing) {
  std::vector<std::string_view> entries;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    entries.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

Result<std::vector<std::string>, GitError> filter_driver_names(std::string_view listing) {
  constexpr std::string_view kPrefix = "filter.";
  std::vector<std::string> names;
  for (std::string_view entry : nul_separated(listing)) {
    std::string_view key = entry.substr(0, entry.find('\n'));
    const size_t last_dot = key.rfind('.');
    if (!key.starts_with(kPrefix) || last_dot < kPrefix.size()) continue;  // no driver named
    std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
    // `-c` splits its argument at the first '=', so such a driver could not be switched off.
    if (name.find('=') != std::string::npos) {
      return err(GitError{
          GitError::Kind::FilterDriver,
          "cannot neutralise the filter driver `" + for_message(name) + "` of this repository"});
    }
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

}  // namespace zirm::git
