#include "git/git_command.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

namespace zirm::git {

namespace {

// Each keeps a repository's configuration from running something or waiting for someone.
constexpr const char* kOverrides[] = {
    "core.fsmonitor=",     "core.hooksPath=/dev/null", "core.pager=cat",           "core.sshCommand=false",
    "core.askpass=",       "core.editor=false",        "protocol.ext.allow=never", "diff.external=",
};

constexpr const char* kFixedEnvironment[] = {
    "LC_ALL=C",          "LANG=C", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
    "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat",
};

std::optional<std::string> find_git(Os& os, std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate += "git";
    struct stat st;
    if (os.stat(candidate.c_str(), &st) < 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string git_not_found() { return "git executable not found in an absolute PATH entry"; }

Result<process::Command, std::string> git_command(Os& os, std::string_view workspace,
                                                  std::vector<std::string> args) {
  std::optional<std::string> path = os.getenv("PATH");
  if (!path) return err(git_not_found());
  std::optional<std::string> program = find_git(os, *path);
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

}  // namespace zirm::git
