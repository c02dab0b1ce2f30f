/*
 * Checks the test operating system: spawn rules picked by the command text a child runs, clocks
 * that stand still or step after each reading, and an environment and host name taken from the
 * test's own values.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"

namespace zirm::testing {
namespace {

// Spawns `argv` (its first entry the program) through `os` with its output thrown away.
int spawn(Os& os, std::vector<const char*> argv, Confinement confinement, pid_t* pid) {
  argv.push_back(nullptr);
  char* const env[] = {nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnSpec spec{argv[0], const_cast<char* const*>(argv.data()), env, "/", null, null};
  spec.confinement = confinement;
  const int rc = os.spawn(spec, pid);
  ::close(null);
  return rc;
}

// A rule picks a spawn by the program and arguments it runs, and the calls on that child carry the
// same text; every other spawn runs.
TEST(FaultyOs, ASpawnIsNamedByWhatItRuns) {
  FaultyOs os;
  std::vector<std::string> seen;
  os.fail(Call::Spawn, "/bin/sh -c exit 3", ENOENT);
  // Sticky, so every spawn matches it; on the first one the ENOENT rule has already set the
  // failure, and a later rule never replaces it.
  os.fail(Call::Spawn, "*", FaultyOs::kRefuseNamespaces, 1, /*sticky=*/true);
  os.act(
      Call::Waitpid, "/bin/sh -c exit [0-9]", [&] { seen.push_back("reap"); }, 1, true);
  pid_t pid = 0;
  EXPECT_EQ(spawn(os, {"/bin/sh", "-c", "exit 3"}, Confinement::None, &pid), -ENOENT);
  EXPECT_EQ(spawn(os, {"/bin/sh", "-c", "exit 4"}, Confinement::Namespace, &pid),
            kNamespaceRefused);
  // The refusal rule matches here too, but a spawn without confinement runs.
  ASSERT_EQ(spawn(os, {"/bin/sh", "-c", "exit 4"}, Confinement::None, &pid), 0);
  EXPECT_EQ(os.started, std::vector<pid_t>{pid});
  int status = 0;
  // The reap carries the child's text "/bin/sh -c exit 4", which the pattern matches, so the
  // action runs first.
  EXPECT_EQ(os.waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_EQ(seen, std::vector<std::string>{"reap"});
}

TEST(FaultyOs, TheTestsClocksStandOrStep) {
  FaultyOs os;
  os.monotonic_clock = timespec{1, 999'999'999};
  EXPECT_EQ(os.now_ms(), 1999u);
  EXPECT_EQ(os.now_ms(), 1999u);
  os.clock_step_ns = 1'000'000;
  // A reading gives the time before its step: 1999, leaving 2.000999999 s.
  EXPECT_EQ(os.now_ms(), 1999u);
  EXPECT_EQ(os.monotonic_now().tv_sec, 2);
  // The monotonic_now reading above stepped the clock to 2.001999999 s.
  EXPECT_EQ(os.now_ms(), 2001u);
  os.wall_clock = timespec{-5, 0};
  EXPECT_EQ(os.now().tv_sec, -5);
  EXPECT_EQ(os.now().tv_nsec, 1'000'000);
}

TEST(FaultyOs, TheEnvironmentAndHostNameAreTheTestsOwn) {
  FaultyOs os;
  os.env = Environment{{"B", "2"}, {"A", ""}};
  os.host_name = "here";
  EXPECT_EQ(os.getenv("A"), std::optional<std::string>(""));
  EXPECT_EQ(os.getenv("PATH"), std::nullopt);
  // The map keeps names sorted, so A comes before B.
  EXPECT_EQ(os.environment(), (std::vector<std::string>{"A=", "B=2"}));
  std::string host;
  EXPECT_EQ(os.hostname(&host), 0);
  EXPECT_EQ(host, "here");
}

}  // namespace
}  // namespace zirm::testing
