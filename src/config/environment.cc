#include "config/environment.h"

#include <stdlib.h>

#include <cstring>

namespace zirm::config {

namespace {
thread_local const EnvironmentSnapshot* t_snapshot = nullptr;
}  // namespace

EnvironmentSnapshot EnvironmentSnapshot::capture() {
  EnvironmentSnapshot out;
  for (const char* name : kConfigVariables) {
    if (const char* v = ::getenv(name)) out.vars_.emplace_back(name, v);
  }
  return out;
}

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

std::optional<std::string> config_env(const char* name) {
  if (t_snapshot != nullptr) {
    const std::string* v = t_snapshot->find(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace zirm::config
