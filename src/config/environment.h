// The environment variables that configuration loading reads, and a snapshot of them. Loading reads
// them only from the snapshot in force on its thread, taken through an Os: each entry point that
// reads the environment puts the variables of the Os it is given in force (OsEnvironmentScope),
// unless its caller already did. Loading may run on a thread that does not hold the interpreter
// lock while another thread changes the process environment (Python's os.environ does so under
// that lock only); a caller in that position captures a snapshot first and reads through it for
// the length of the call.
#ifndef ZIRM_CONFIG_ENVIRONMENT_H_
#define ZIRM_CONFIG_ENVIRONMENT_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/os.h"

namespace zirm::config {

inline constexpr const char* kConfigVariables[] = {
    "HOME", "USERPROFILE", "ZIRM_CONFIG", "ZIRM_CONFIG_DIR", "ZIRM_PROVIDER", "OLLAMA_HOST"};

// The values of kConfigVariables at the moment of capture (unset ones absent).
class EnvironmentSnapshot {
 public:
  static EnvironmentSnapshot capture(Os& os);
  const std::string* find(const char* name) const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// While a scope lives, config_env on the same thread reads `snapshot` (which must outlive the
// scope) instead of the process environment. Scopes nest.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const EnvironmentSnapshot& snapshot);
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  const EnvironmentSnapshot* previous_;
};

// While it lives, config_env on the same thread reads the variables `os` gives at its
// construction, unless a snapshot was already in force then (which stays).
class OsEnvironmentScope {
 public:
  explicit OsEnvironmentScope(Os& os);
  OsEnvironmentScope(const OsEnvironmentScope&) = delete;
  OsEnvironmentScope& operator=(const OsEnvironmentScope&) = delete;

 private:
  std::optional<EnvironmentSnapshot> snapshot_;
  std::optional<EnvironmentScope> scope_;
};

// The value of one of kConfigVariables in the snapshot in force on this thread; none when it is
// unset there or no snapshot is in force.
std::optional<std::string> config_env(const char* name);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_ENVIRONMENT_H_
