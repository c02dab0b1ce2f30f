#include "config/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/loader.h"

namespace zirm::config {
namespace {

TEST(Environment, AScopeReadsItsSnapshotWhateverTheProcessDoesMeanwhile) {
  ::setenv("HOME", "/home/a", 1);
  ::unsetenv("ZIRM_CONFIG_DIR");
  const EnvironmentSnapshot snapshot = EnvironmentSnapshot::capture();
  {
    EnvironmentScope scope(snapshot);
    ::setenv("HOME", "/home/b", 1);
    ::setenv("ZIRM_CONFIG_DIR", "/elsewhere", 1);
    EXPECT_EQ(home_dir(), std::optional<std::string>("/home/a"));
    EXPECT_EQ(config_dir(), std::optional<std::string>("/home/a/.zirm"));
  }
  EXPECT_EQ(config_dir(), std::optional<std::string>("/elsewhere"));
  ::unsetenv("ZIRM_CONFIG_DIR");
}

}  // namespace
}  // namespace zirm::config
