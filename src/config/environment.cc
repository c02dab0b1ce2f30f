/*
 * Implements a per-thread snapshot of the configuration variables. capture copies the set ones
 * through an Os; a scope installs a snapshot in a thread-local slot and restores the previous one
 * on exit; config_env reads only from that slot.
 */
#include "config/environment.h"

#include <cstring>

namespace zirm::config {

namespace {
// Null means no snapshot is in force, and config_env then returns none.
thread_local const EnvironmentSnapshot* t_snapshot = nullptr;
}  // namespace

EnvironmentSnapshot EnvironmentSnapshot::capture(Os& os) {
  EnvironmentSnapshot out;
  for (const char* name : kConfigVariables) {
    if (std::optional<std::string> v = os.getenv(name)) out.vars_.emplace_back(name, *v);
  }
  return out;
}

// Linear search that returns the first match, or null if the name was unset at capture.
const std::string* EnvironmentSnapshot::find(const char* name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return &v;
  }
  return nullptr;
}

EnvironmentScope::EnvironmentScope(const EnvironmentSnapshot& snapshot) : previous_(t_snapshot) {
  t_snapshot = &snapshot;
}
EnvironmentScope::~EnvironmentScope() { t_snapshot = previous_; }

OsEnvironmentScope::OsEnvironmentScope(Os& os) {
  // A snapshot already in force is left in place, and this object does nothing.
  if (t_snapshot != nullptr) return;
  // scope_ points into snapshot_. Because snapshot_ is declared first, scope_ is destroyed first
  // and restores the slot before the snapshot goes away.
  scope_.emplace(snapshot_.emplace(EnvironmentSnapshot::capture(os)));
}

std::optional<std::string> config_env(const char* name) {
  const std::string* v = t_snapshot != nullptr ? t_snapshot->find(name) : nullptr;
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace zirm::config
