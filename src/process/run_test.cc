#include "process/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"

namespace zirm::process {
namespace {

// The real calls, with the faults of the shared table and those of spawning and waiting; it
// remembers every child it started.
class FaultyProcessOs : public testing::FaultyOs {
 public:
  int fail_spawn_at = 0;   // the nth spawn (from 1) fails with ENOENT
  int interrupt_polls = 0;  // the first n polls report EINTR
  bool no_pidfd = false;
  uint64_t clock_step = 0;  // when set, the clock advances this much per reading
  std::vector<pid_t> started;

  int spawn(const SpawnSpec& spec, pid_t* pid) override {
    if (++spawns_ == fail_spawn_at) return -ENOENT;
    const int rc = Os::spawn(spec, pid);
    if (rc == 0) started.push_back(*pid);
    return rc;
  }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    if (interrupt_polls > 0) {
      --interrupt_polls;
      return -EINTR;
    }
    // A faked clock must not make the real wait long.
    return Os::poll(fds, count, clock_step != 0 ? std::min(timeout_ms, 10) : timeout_ms);
  }
  int pidfd_open(pid_t pid) override { return no_pidfd ? -ENOSYS : Os::pidfd_open(pid); }
  uint64_t now_ms() override { return clock_step != 0 ? (ticks_ += clock_step) : Os::now_ms(); }

 private:
  int spawns_ = 0;
  uint64_t ticks_ = 0;
};

Command cmd(std::vector<std::string> argv, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.cwd = "/";
  c.env = std::move(env);
  return c;
}

RunLimits limits(Os& os, uint64_t ms = 60000, uint64_t max_out = 1 << 20, uint64_t max_err = 1 << 20) {
  return RunLimits{os.now_ms() + ms, max_out, max_err};
}

// A child that was reaped no longer exists at all: not even a zombie answers a signal.
void expect_gone(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << pid;
  EXPECT_EQ(errno, ESRCH) << pid;
}

TEST(RunCommands, RunsCommandsTogetherAndKeepsEachOnesOutputAndStatus) {
  Os& os = real_os();
  const Command commands[] = {cmd({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}),
                              cmd({"/usr/bin/env"}, {"ONLY=this"}), cmd({"/bin/sh", "-c", "kill -9 $$"})};
  auto run = run_commands(os, commands, limits(os));
  ASSERT_TRUE(run.ok());
  const std::vector<Exit>& exits = run.value();
  EXPECT_EQ(exits[0].out, "out");
  EXPECT_EQ(exits[0].err, "err");
  EXPECT_FALSE(exits[0].succeeded());
  EXPECT_EQ(exits[0].describe(), "exit status 3");
  EXPECT_EQ(exits[1].out, "ONLY=this\n");  // the child's whole environment
  EXPECT_TRUE(exits[1].succeeded());
  EXPECT_EQ(exits[2].describe(), "killed by signal 9");
}

TEST(RunCommands, TheChildInheritsNoDescriptorNoIgnoredSigpipeAndReadsNothing) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);  // as the interpreter leaves it
  Os& os = real_os();
  const Command commands[] = {cmd({"/bin/ls", "/proc/self/fd"}), cmd({"/bin/grep", "SigIgn", "/proc/self/status"}),
                              cmd({"/bin/cat"})};
  auto run = run_commands(os, commands, limits(os));
  ::signal(SIGPIPE, previous);
  ::close(leaked);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].out, "0\n1\n2\n3\n");  // 3 is ls's own listing of the directory
  const std::string ignored = run.value()[1].out;
  const unsigned long long mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_TRUE(run.value()[2].succeeded());  // standard input is the null device: cat ends at once
  EXPECT_EQ(run.value()[2].out, "");
}

TEST(RunCommands, StandardErrorPastItsCapIsDroppedNotFatal) {
  Os& os = real_os();
  const Command commands[] = {cmd({"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; echo done"})};
  auto run = run_commands(os, commands, limits(os, 60000, 1 << 20, 10));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].err, std::string(10, '\0'));
  EXPECT_EQ(run.value()[0].out, "done\n");
}

// Every way a run can fail kills what still runs and reaps every child before returning.
TEST(RunCommands, EveryFailureKillsAndReapsTheChildren) {
  struct Case {
    const char* name;
    void (*arrange)(FaultyProcessOs&);
    std::vector<std::vector<std::string>> commands;
    uint64_t max_out;
    RunFailure kind;
    size_t command;
    int error;
  };
  const std::vector<std::string> sleeper = {"/bin/sleep", "30"};
  const Case cases[] = {
      {"deadline", [](FaultyProcessOs& os) { os.clock_step = 1000; }, {sleeper}, 1 << 20, RunFailure::TimedOut, 0, 0},
      {"output cap", [](FaultyProcessOs&) {}, {{"/usr/bin/yes"}}, 100000, RunFailure::OutputTooLarge, 0, 0},
      {"second spawn", [](FaultyProcessOs& os) { os.fail_spawn_at = 2; }, {sleeper, sleeper}, 1 << 20,
       RunFailure::Spawn, 1, ENOENT},
      {"read", [](FaultyProcessOs& os) { os.fail(testing::Call::Read, 1, EIO, /*sticky=*/true); }, {{"/usr/bin/yes"}}, 1 << 20, RunFailure::Io, 0,
       EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyProcessOs os;
    c.arrange(os);
    std::vector<Command> commands;
    for (const auto& argv : c.commands) commands.push_back(cmd(argv));
    auto run = run_commands(os, commands, limits(os, 5000, c.max_out));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, c.kind);
    EXPECT_EQ(run.error().command, c.command);
    EXPECT_EQ(run.error().error, c.error);
    ASSERT_FALSE(os.started.empty());
    for (pid_t pid : os.started) expect_gone(pid);
  }
}

TEST(RunCommands, AMissingProgramOrWorkingDirectoryIsASpawnFailure) {
  Os& os = real_os();
  Command missing = cmd({"/nonexistent/git"});
  Command nowhere = cmd({"/bin/true"});
  nowhere.cwd = "/nonexistent";
  for (const Command& c : {missing, nowhere}) {
    auto run = run_commands(os, std::span(&c, 1), limits(os));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, RunFailure::Spawn);
    EXPECT_EQ(run.error().error, ENOENT);
  }
}

TEST(RunCommands, InterruptedPollsAndAKernelWithoutPidfdStillFinish) {
  FaultyProcessOs os;
  os.interrupt_polls = 3;
  os.no_pidfd = true;
  const Command commands[] = {cmd({"/bin/sh", "-c", "echo a; exit 4"}), cmd({"/bin/echo", "b"})};
  auto run = run_commands(os, commands, limits(os));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].out, "a\n");
  EXPECT_EQ(run.value()[0].describe(), "exit status 4");
  EXPECT_EQ(run.value()[1].out, "b\n");
  for (pid_t pid : os.started) expect_gone(pid);
}

}  // namespace
}  // namespace zirm::process
