// Test support of the evaluators' tests: environment variables set for one test and restored
// after it. Included by *_test.cc files only.
#ifndef ZIRM_EVAL_INTERNAL_SCOPED_ENV_TEST_SUPPORT_H_
#define ZIRM_EVAL_INTERNAL_SCOPED_ENV_TEST_SUPPORT_H_

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zirm::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  void save(const char* name) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zirm::testing

#endif  // ZIRM_EVAL_INTERNAL_SCOPED_ENV_TEST_SUPPORT_H_
