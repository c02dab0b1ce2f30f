#include "config/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/os_fault_test_support.h"
#include "config/loader.h"

namespace zirm::config {
namespace {

using testing::Environment;

TEST(Environment, AScopeReadsItsSnapshotWhateverTheOsSaysMeanwhile) {
  testing::FaultyOs os;
  os.env = Environment{{"HOME", "/home/a"}};
  const EnvironmentSnapshot snapshot = EnvironmentSnapshot::capture(os);
  os.env = Environment{{"HOME", "/home/b"}, {"ZIRM_CONFIG_DIR", "/elsewhere"}};
  {
    EnvironmentScope scope(snapshot);
    const OsEnvironmentScope inner(os);  // the caller's snapshot stays in force
    EXPECT_EQ(home_dir(), std::optional<std::string>("/home/a"));
    EXPECT_EQ(config_dir(), std::optional<std::string>("/home/a/.zirm"));
  }
  const OsEnvironmentScope scope(os);
  EXPECT_EQ(config_dir(), std::optional<std::string>("/elsewhere"));
}

// Without a snapshot in force nothing is set: the process environment is read only through an Os.
TEST(Environment, TheProcessEnvironmentIsReadOnlyThroughAnOs) {
  ::setenv("ZIRM_CONFIG_DIR", "/from-the-process", 1);
  EXPECT_EQ(config_dir(), std::nullopt);
  {
    const OsEnvironmentScope scope(real_os());
    EXPECT_EQ(config_dir(), std::optional<std::string>("/from-the-process"));
  }
  ::unsetenv("ZIRM_CONFIG_DIR");
}

}  // namespace
}  // namespace zirm::config
