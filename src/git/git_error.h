// The one failure value of the git subsystem: the hardened runner and the diff capture. A kind,
// and the whole text the caller shows.
#ifndef ZIRM_GIT_GIT_ERROR_H_
#define ZIRM_GIT_GIT_ERROR_H_

#include <string>
#include <utility>

namespace zirm::git {

struct GitError {
  enum class Kind {
    NotFound,      // no git executable in an absolute PATH entry
    FilterDriver,  // a filter driver that `-c` cannot name, so cannot be switched off
    NotInvoked,    // git, or the workspace it would run in, could not be reached at all
    Failed,        // a git run failed, or the workspace is not one to run git in
  };
  Kind kind = Kind::Failed;
  std::string message;

  static GitError failed(std::string m) { return {Kind::Failed, std::move(m)}; }

  const std::string& display() const { return message; }
};

}  // namespace zirm::git

#endif  // ZIRM_GIT_GIT_ERROR_H_
