#include "process/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"

namespace zirm::process {
namespace {

using testing::Call;
using testing::FaultyOs;

Command cmd(std::vector<std::string> argv, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.cwd = "/";
  c.env = std::move(env);
  return c;
}

RunLimits limits(Os& os, uint64_t ms = 60000, uint64_t max_out = 1 << 20,
                 uint64_t max_err = 1 << 20) {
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
                              cmd({"/usr/bin/env"}, {"ONLY=this"}),
                              cmd({"/bin/sh", "-c", "kill -9 $$"})};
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
  const Command commands[] = {cmd({"/bin/ls", "/proc/self/fd"}),
                              cmd({"/bin/grep", "SigIgn", "/proc/self/status"}), cmd({"/bin/cat"})};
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
    void (*arrange)(FaultyOs&);
    std::vector<std::vector<std::string>> commands;
    uint64_t max_out;
    RunFailure kind;
    size_t command;
    int error;
  };
  const std::vector<std::string> sleeper = {"/bin/sleep", "30"};
  const Case cases[] = {
      {"deadline",
       [](FaultyOs& os) {
         os.monotonic_clock = timespec{0, 0};
         os.clock_step_ns = 1'000'000'000;
       },
       {sleeper},
       1 << 20,
       RunFailure::TimedOut,
       0,
       0},
      {"output cap",
       [](FaultyOs&) {},
       {{"/usr/bin/yes"}},
       100000,
       RunFailure::OutputTooLarge,
       0,
       0},
      {"second spawn",
       [](FaultyOs& os) { os.fail(Call::Spawn, "/bin/sleep 31", ENOENT); },
       {sleeper, {"/bin/sleep", "31"}},
       1 << 20,
       RunFailure::Spawn,
       1,
       ENOENT},
      {"read",
       [](FaultyOs& os) { os.fail(Call::Read, 1, EIO, /*sticky=*/true); },
       {{"/usr/bin/yes"}},
       1 << 20,
       RunFailure::Io,
       0,
       EIO},
      {"status query",
       [](FaultyOs& os) { os.fail(Call::WaitExited, "/bin/true", EIO, 1, /*sticky=*/true); },
       {{"/bin/true"}},
       1 << 20,
       RunFailure::Io,
       0,
       EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyOs os;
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

TEST(RunError, EachKindShowsItsText) {
  struct Case {
    RunError error;
    const char* text;
  } cases[] = {
      {{RunFailure::Spawn, 1, ENOENT},
       "command 1 could not be started: No such file or directory (os error 2)"},
      {{RunFailure::Io, 0, EIO}, "command 0: Input/output error (os error 5)"},
      {{RunFailure::OutputTooLarge, 2}, "command 2: output exceeds its cap"},
      {{RunFailure::TimedOut, 0}, "command 0 did not finish in time"},
      {{RunFailure::Interrupted, 0}, "command 0 was interrupted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(RunCommands, AMissingProgramOrWorkingDirectoryIsASpawnFailure) {
  Os& os = real_os();
  // Paths inside a fresh directory, so nothing on the machine can stand in for them.
  const testing::TempDir dir;
  Command missing = cmd({dir / "missing/git"});
  Command nowhere = cmd({"/bin/true"});
  nowhere.cwd = dir / "missing";
  for (const Command& c : {missing, nowhere}) {
    auto run = run_commands(os, std::span(&c, 1), limits(os));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, RunFailure::Spawn);
    EXPECT_EQ(run.error().error, ENOENT);
  }
}

TEST(RunCommands, InterruptedPollsAndAKernelWithoutPidfdStillFinish) {
  FaultyOs os;
  for (int nth = 1; nth <= 3; ++nth) os.fail(Call::Poll, "", EINTR, nth);
  os.fail(Call::PidfdOpen, "", ENOSYS, 1, /*sticky=*/true);
  const Command commands[] = {cmd({"/bin/sh", "-c", "echo a; exit 4"}), cmd({"/bin/echo", "b"})};
  auto run = run_commands(os, commands, limits(os));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].out, "a\n");
  EXPECT_EQ(run.value()[0].describe(), "exit status 4");
  EXPECT_EQ(run.value()[1].out, "b\n");
  for (pid_t pid : os.started) expect_gone(pid);
}

// The group is killed once the child has ended and before it is reaped, never after: what the
// command left running in its group dies and its copies of the pipes close, so the run ends as
// soon as the command does.
TEST(RunCommands, AChildsGroupIsKilledBetweenItsEndAndItsReaping) {
  FaultyOs os;
  // The order of the group kills and reaps, as "kill {pid}" and "reap {pid}".
  std::vector<std::string> events;
  os.act(
      Call::KillGroup, "/bin/sh *",
      [&] { events.push_back("kill " + std::to_string(os.started.at(0))); }, 1, /*sticky=*/true);
  os.act(
      Call::Waitpid, "/bin/sh *",
      [&] { events.push_back("reap " + std::to_string(os.started.at(0))); }, 1, /*sticky=*/true);
  const Command commands[] = {cmd({"/bin/sh", "-c", "sleep 30 & echo started"})};
  auto run = run_commands(os, commands, limits(os, 20000));
  ASSERT_TRUE(run.ok()) << static_cast<int>(run.error().kind);
  EXPECT_EQ(run.value()[0].out, "started\n");
  ASSERT_EQ(os.started.size(), 1u);
  const std::string pid = std::to_string(os.started[0]);
  EXPECT_EQ(events, (std::vector<std::string>{"kill " + pid, "reap " + pid}));
}

TEST(RunCommands, PipesHeldOpenOutsideTheGroupAreCutAfterTheGrace) {
  Os& os = real_os();
  // The escaped sleeper keeps both pipes open for 3 s; the grace gives it 200 ms. The command
  // waits until the sleeper has left its group.
  char marker[] = "/tmp/zirm-run-test-XXXXXX";
  ASSERT_GE(::mkstemp(marker), 0);
  ::unlink(marker);
  const std::string script = std::string("echo before; setsid sh -c 'touch ") + marker +
                             "; exec sleep 3' & until [ -e " + marker + " ]; do sleep 0.01; done";
  const Command commands[] = {cmd({"/bin/sh", "-c", script})};
  RunLimits l = limits(os, 60000);
  l.drain_grace_ms = 200;
  const uint64_t start = os.now_ms();
  auto run = run_commands(os, commands, l);
  ASSERT_TRUE(run.ok());
  EXPECT_LT(os.now_ms() - start, 2500u);
  EXPECT_EQ(run.value()[0].out, "before\n");
  EXPECT_TRUE(run.value()[0].drain_cut);
  EXPECT_TRUE(run.value()[0].succeeded());
  ::unlink(marker);
}

TEST(RunCommands, TruncatedStandardOutputKeepsTheCapAndDrainsTheRest) {
  Os& os = real_os();
  const Command commands[] = {cmd({"/bin/sh", "-c", "head -c 300000 /dev/zero; echo x >&2"})};
  RunLimits l = limits(os, 60000, 1000, 1);
  l.truncate_stdout = true;
  auto run = run_commands(os, commands, l);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].out, std::string(1000, '\0'));
  EXPECT_TRUE(run.value()[0].out_truncated);
  EXPECT_EQ(run.value()[0].err, "x");
  EXPECT_TRUE(run.value()[0].err_truncated);
  EXPECT_TRUE(run.value()[0].succeeded());
}

TEST(RunCommands, InputIsFedWholeOrItsFailureReportedAndTheChildStillReaped) {
  FaultyOs os;
  std::string big(1 << 20, 'a');
  big += "end";
  Command cat = cmd({"/bin/cat"});
  cat.input = big;
  Command quits = cmd({"/bin/true"});
  quits.input = big;  // nothing reads it: the write fails with EPIPE, and no SIGPIPE ends us
  Command empty = cmd({"/bin/cat"});
  empty.input = "";
  const Command commands[] = {cat, quits, empty};
  auto run = run_commands(os, commands, limits(os, 60000, 4 << 20));
  ASSERT_TRUE(run.ok()) << static_cast<int>(run.error().kind) << " " << run.error().command << " "
                        << run.error().error;
  EXPECT_EQ(run.value()[0].out, big);
  EXPECT_EQ(run.value()[0].input_error, 0);
  EXPECT_EQ(run.value()[1].input_error, EPIPE);
  EXPECT_TRUE(run.value()[1].succeeded());
  EXPECT_EQ(run.value()[2].out, "");
  for (pid_t pid : os.started) expect_gone(pid);
}

TEST(RunCommands, DeadlinesSaturateInsteadOfWrapping) {
  EXPECT_EQ(deadline_after(1000, UINT64_MAX), kNoDeadline);
  EXPECT_EQ(deadline_after(1000, (uint64_t{1} << 63) - 1), (uint64_t{1} << 63) + 999);
  EXPECT_EQ(deadline_after(kNoDeadline - 5, 10), kNoDeadline);
  EXPECT_EQ(deadline_after(5, 10), 15u);
  Os& os = real_os();
  const Command commands[] = {cmd({"/bin/echo", "ok"})};
  auto run =
      run_commands(os, commands, RunLimits{deadline_after(os.now_ms(), UINT64_MAX), 100, 100});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()[0].out, "ok\n");
}

// A word no other process on the machine has among its arguments.
std::string unique_word() {
  static int counter = 0;
  return "30." + std::to_string(::getpid()) + std::to_string(++counter);
}

// Whether a live process of the host has `word` among its arguments.
bool running_with(const std::string& word) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string args = testing::get(std::string("/proc/") + e->d_name + "/cmdline");
    for (size_t at = 0; at < args.size() && !found;) {
      const size_t end = args.find('\0', at);
      found = args.substr(at, end - at) == word;
      at = end == std::string::npos ? args.size() : end + 1;
    }
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

// A command that leaves a sleeper in a session of its own behind, once the sleeper runs.
Command leaves_a_setsid_sleeper(const std::string& word, const std::string& dir,
                                const std::string& then) {
  return cmd({"/bin/sh", "-c",
              "setsid sh -c 'touch " + dir + "/m; exec sleep " + word + "' & until [ -e " + dir +
                  "/m ]; do sleep 0.01; done; " + then});
}

constexpr Confinement kRoads[] = {Confinement::Namespace, Confinement::Subreaper};
const char* road_name(Confinement how) {
  return how == Confinement::Namespace ? "namespace" : "subreaper";
}

// Each confined road gives what the plain one gives: statuses (a self-inflicted signal included),
// both streams, the input, a clean descriptor table, and spawn failures as spawn failures.
TEST(ConfinedRuns, KeepEverythingAPlainRunGives) {
  Os& os = real_os();
  const testing::TempDir dir;
  // As the interpreter leaves them: SIGPIPE and SIGXFSZ ignored, a handler for SIGINT.
  void (*pipe_action)(int) = ::signal(SIGPIPE, SIG_IGN);
  void (*xfsz_action)(int) = ::signal(SIGXFSZ, SIG_IGN);
  void (*int_action)(int) = ::signal(SIGINT, [](int) {});
  for (Confinement how : kRoads) {
    SCOPED_TRACE(road_name(how));
    std::vector<Command> commands = {
        cmd({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}),
        cmd({"/bin/sh", "-c", "kill -9 $$"}), cmd({"/bin/cat"}), cmd({"/bin/ls", "/proc/self/fd"}),
        cmd({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"})};
    commands[2].input = "fed";
    for (Command& c : commands) c.confinement = how;
    auto run = run_commands(os, commands, limits(os));
    ASSERT_TRUE(run.ok()) << run.error().display();
    // Nothing blocked or ignored (grep itself blocks and ignores nothing).
    EXPECT_EQ(run.value()[4].out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    const std::vector<Exit>& exits = run.value();
    EXPECT_EQ(exits[0].out, "out");
    EXPECT_EQ(exits[0].err, "err");
    EXPECT_EQ(exits[0].describe(), "exit status 3");
    EXPECT_EQ(exits[1].describe(), "killed by signal 9");
    EXPECT_EQ(exits[2].out, "fed");
    EXPECT_EQ(exits[3].out, "0\n1\n2\n3\n");

    Command missing = cmd({dir / "missing/git"});
    Command nowhere = cmd({"/bin/true"});
    nowhere.cwd = dir / "missing";
    for (Command c : {missing, nowhere}) {
      c.confinement = how;
      auto failed = run_commands(os, std::span(&c, 1), limits(os));
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind, RunFailure::Spawn);
      EXPECT_EQ(failed.error().error, ENOENT);
    }
  }
  ::signal(SIGPIPE, pipe_action);
  ::signal(SIGXFSZ, xfsz_action);
  ::signal(SIGINT, int_action);
}

// What a confined command leaves behind, even in a session of its own, ends with it: when it ends
// by itself, at once (no drain grace is waited out), and when the deadline kills it.
TEST(ConfinedRuns, NothingTheCommandLeftBehindSurvivesIt) {
  for (Confinement how : kRoads) {
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(std::string(road_name(how)) + (deadline ? ", deadline" : ", own end"));
      FaultyOs os;
      const testing::TempDir dir;
      const std::string word = unique_word();
      Command c = leaves_a_setsid_sleeper(word, dir.path, deadline ? "sleep 30" : "echo started");
      c.confinement = how;
      RunLimits l = limits(os, deadline ? 1500 : 20000);
      const uint64_t start = os.now_ms();
      auto run = run_commands(os, std::span(&c, 1), l);
      EXPECT_LT(os.now_ms() - start, 5000u);
      if (deadline) {
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error().kind, RunFailure::TimedOut);
      } else {
        ASSERT_TRUE(run.ok()) << run.error().display();
        EXPECT_EQ(run.value()[0].out, "started\n");
        EXPECT_FALSE(run.value()[0].drain_cut);
        EXPECT_TRUE(run.value()[0].succeeded());
      }
      EXPECT_FALSE(running_with(word));
      for (pid_t pid : os.started) expect_gone(pid);
    }
  }
}

// A command that kills zirm_init, its parent, still leaves nothing behind: on the subreaper road
// what zirm_init had adopted comes to the calling process, which ends it; in the namespace the
// signal does not reach the namespace's init at all. The calling process is a subreaper only
// while the run lasts.
TEST(ConfinedRuns, ACommandThatKillsItsKeeperLeavesNothingBehind) {
  for (Confinement how : kRoads) {
    SCOPED_TRACE(road_name(how));
    FaultyOs os;
    const testing::TempDir dir;
    const std::string word = unique_word();
    Command c = leaves_a_setsid_sleeper(word, dir.path, "kill -KILL $PPID");
    c.confinement = how;
    RunLimits l = limits(os, 20000);
    l.drain_grace_ms = 1000;  // a survivor would hold the pipes
    auto run = run_commands(os, std::span(&c, 1), l);
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_FALSE(run.value()[0].drain_cut);
    EXPECT_FALSE(running_with(word));
    for (pid_t pid : os.started) expect_gone(pid);
    EXPECT_EQ(real_os().child_subreaper(), 0);
  }
}

// Only the namespace hides the host: there the command is not its own namespace's first process,
// and the caller's process cannot be found; under the subreaper it can. A refused namespace falls
// back to the subreaper.
TEST(ConfinedRuns, TheNamespaceHidesTheHostAndARefusalFallsBack) {
  const std::string script = "echo $$; test -e /proc/" + std::to_string(::getpid()) +
                             " && echo host || echo hidden; tr '\\0' ' ' </proc/1/cmdline";
  struct Case {
    Confinement how;
    bool refuse;
    const char* shown;
  } cases[] = {{Confinement::Namespace, false, "2\nhidden\nzirm_init n /bin/sh /bin/sh -c "},
               {Confinement::Subreaper, false, "host"},
               {Confinement::Namespace, true, "host"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(road_name(c.how)) + (c.refuse ? ", refused" : ""));
    FaultyOs os;
    if (c.refuse) os.fail(Call::Spawn, "", FaultyOs::kRefuseNamespaces, 1, /*sticky=*/true);
    Command command = cmd({"/bin/sh", "-c", script});
    command.confinement = c.how;
    auto run = run_commands(os, std::span(&command, 1), limits(os));
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_NE(run.value()[0].out.find(c.shown), std::string::npos) << run.value()[0].out;
  }
}

// Runs in a row share their mount namespace (each with its own /proc over the last one's, until
// the namespace is made anew), and runs at the same time have their own: every command sees its
// own PID namespace, and only it.
TEST(ConfinedRuns, EachRunSeesItsOwnProcInARowAndAtOnce) {
  Os& os = real_os();
  Command c = cmd({"/bin/sh", "-c", "echo $$; readlink /proc/self; set -- /proc/[0-9]*; echo $#"});
  c.confinement = Confinement::Namespace;
  for (int i = 0; i < 70; ++i) {
    const std::vector<Command> commands(i % 10 == 0 ? 3 : 1, c);
    auto run = run_commands(os, commands, limits(os));
    ASSERT_TRUE(run.ok()) << run.error().display();
    // readlink is the third process; once it has ended, zirm_init and sh are all there is.
    for (const Exit& exit : run.value()) ASSERT_EQ(exit.out, "2\n3\n2\n") << i;
  }
}

// A working directory on something the host mounted after the thread's namespaces were made, and
// which their copy of the mounts cannot show, is still reached: a fresh namespace serves.
TEST(ConfinedRuns, AWorkingDirectoryMountedAfterwardsIsReached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const testing::TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    // A host of its own, whose mounts nothing shares.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(2);
    Os& os = real_os();
    Command c = cmd({"/bin/cat", "f"});
    c.confinement = Confinement::Namespace;
    c.cwd = dir.path;
    testing::put(dir / "f", "before");
    auto first = run_commands(os, std::span(&c, 1), limits(os));
    if (!first.ok() || first.value()[0].out != "before") ::_exit(3);
    const std::string mounted = dir / "m";
    ::mkdir(mounted.c_str(), 0700);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(4);
    testing::put(mounted + "/f", "mounted");
    c.cwd = mounted;
    auto second = run_commands(os, std::span(&c, 1), limits(os));
    ::_exit(second.ok() && second.value()[0].out == "mounted" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

constexpr uid_t kNobody = 65534;

// Opens `dir` to every user and puts a copy of zirm_init in it: the one beside the test program
// may lie below a directory other users cannot enter (a checkout in a home of mode 0700).
std::string init_anyone_runs(const testing::TempDir& dir) {
  const std::string copy = dir / "init/zirm_init";
  testing::fs::create_directories(dir / "init");
  testing::fs::copy_file(real_os().init_program(), copy);
  for (const std::string& path : {dir.path, dir / "init", copy}) ::chmod(path.c_str(), 0755);
  return copy;
}

// In a forked child that became `uid` (unless it is the caller's), `body()`; its answer (0 for
// success) is the child's exit status.
template <class F>
int as_user(uid_t uid, F body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A process that changed its ids is no longer dumpable, which an unprivileged one is.
    if (uid != ::geteuid() &&
        (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// A caller without privilege gets the namespace within a user namespace that maps its ids to
// themselves: the command runs as the caller and the files it makes are the caller's.
TEST(ConfinedRuns, AnUnprivilegedCallerKeepsItsIdsInTheNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const testing::TempDir dir;
  FaultyOs os;
  os.init = init_anyone_runs(dir);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  EXPECT_EQ(as_user(kNobody,
                    [&] {
                      Command c = cmd({"/bin/sh", "-c", "id -u; echo $$; touch made"});
                      c.cwd = dir.path;
                      c.confinement = Confinement::Namespace;
                      auto run = run_commands(os, std::span(&c, 1), limits(os));
                      return run.ok() && run.value()[0].out == "65534\n2\n" ? 0 : 1;
                    }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// A confined command holds no capability in any set and cannot gain one, whoever the caller is
// and on either road: as root too, whose exec would otherwise give back every capability.
TEST(ConfinedRuns, ACommandKeepsNoPrivilegeOfItsCaller) {
  const testing::TempDir dir;
  FaultyOs os;
  os.init = init_anyone_runs(dir);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  std::vector<uid_t> callers = {::geteuid()};
  if (::geteuid() == 0) callers.push_back(kNobody);
  const std::string kNone =
      "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
      "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n"
      "NoNewPrivs:\t1\n";
  for (uid_t uid : callers) {
    for (Confinement how : kRoads) {
      SCOPED_TRACE("uid " + std::to_string(uid) + ", " + road_name(how));
      const int answer = as_user(uid, [&] {
        Command c = cmd({"/bin/sh", "-c",
                         "grep -E '^(CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs):' /proc/self/status"});
        c.confinement = how;
        auto run = run_commands(os, std::span(&c, 1), limits(os));
        if (!run.ok()) return 2;
        testing::put(dir / "said", run.value()[0].out);
        return run.value()[0].out == kNone ? 0 : 1;
      });
      EXPECT_EQ(answer, 0) << testing::get(dir / "said");
    }
  }
}

// What a hostile command tries, as root or not, to read the caller: the /proc below its own
// (unmounted as often as it takes), a procfs of its own, and both again within user and mount
// namespaces of its own; then the caller's memory, through its entry's maps, for a marker held
// only there. It says "found" or "nothing found".
constexpr const char* kProcAttack = R"(h=$1; m=$2$3
n=0
while [ ! -r /proc/$h/mem ] && [ $n -lt 100 ] && umount -l /proc 2>/dev/null; do n=$((n + 1)); done
[ -r /proc/$h/mem ] || mount -t proc proc /proc 2>/dev/null
if [ -r /proc/$h/maps ]; then
  while read -r range perms rest; do
    case $perms in r*) ;; *) continue ;; esac
    a=$((0x${range%-*})); b=$((0x${range#*-}))
    [ $((b - a)) -le 268435456 ] || continue
    if dd if=/proc/$h/mem bs=4096 skip=$((a / 4096)) count=$(((b - a) / 4096)) 2>/dev/null |
        grep -qaF "$m"; then echo found; exit; fi
  done </proc/$h/maps
fi
echo nothing found
)";

// No confined command reaches the caller through /proc, whatever it tries and whoever the caller
// is: root (whose child keeps no capability to unmount with) or not (whose /proc lies locked
// below the command's), one command at a time (the thread's kept namespaces) or two at once
// (fresh ones for the second).
TEST(ConfinedRuns, NoCommandReadsTheCallersMemoryThroughProc) {
  const testing::TempDir dir;
  FaultyOs os;
  os.init = init_anyone_runs(dir);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  testing::put(dir / "attack.sh", kProcAttack);
  ::chmod((dir / "attack.sh").c_str(), 0644);
  std::vector<uid_t> callers = {::geteuid()};
  if (::geteuid() == 0) callers.push_back(kNobody);
  for (uid_t uid : callers) {
    for (size_t at_once : {1, 2}) {
      SCOPED_TRACE("uid " + std::to_string(uid) + ", " + std::to_string(at_once) + " at once");
      const std::string halves[] = {"zirm-" + std::to_string(::getpid()), "-in-memory-only"};
      const int answer = as_user(uid, [&] {
        // Made here, in this process's memory, and nowhere else: the halves are all the command
        // is given.
        const std::string secret = halves[0] + halves[1];
        const std::string host = std::to_string(::getpid());
        const std::string attack =
            "sh " + dir / "attack.sh" + " " + host + " " + halves[0] + " " + halves[1];
        Command c = cmd({"/bin/sh", "-c", attack + "; unshare -rm " + attack + " 2>/dev/null"},
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        c.confinement = Confinement::Namespace;
        const std::vector<Command> commands(at_once, c);
        __asm__ volatile("" : : "g"(secret.data()) : "memory");  // written before the run
        auto run = run_commands(os, commands, limits(os));
        __asm__ volatile("" : : "g"(secret.data()) : "memory");  // and kept until it is over
        if (!run.ok()) return 2;
        std::string said;
        size_t nothing = 0;
        for (const Exit& exit : run.value()) {
          said += exit.out;
          nothing += exit.out.starts_with("nothing found\n");
        }
        testing::put(dir / "said", said);
        // Each says nothing was found, directly and within namespaces of its own where it may
        // make them; none says found.
        const bool hidden = nothing == at_once && said.find("\nfound") == std::string::npos &&
                            !said.starts_with("found");
        return hidden && secret.size() > halves[0].size() ? 0 : 1;
      });
      EXPECT_EQ(answer, 0) << testing::get(dir / "said");
    }
  }
}

// An interrupt asked for while a confined run waits kills everything it started and fails the run.
TEST(ConfinedRuns, AnInterruptEndsTheRunAndAllItStarted) {
  for (Confinement how : kRoads) {
    SCOPED_TRACE(road_name(how));
    FaultyOs os;
    const testing::TempDir dir;
    const std::string word = unique_word();
    Command c = leaves_a_setsid_sleeper(word, dir.path, "touch " + dir.path + "/waiting; sleep 30");
    c.confinement = how;
    auto check = [&] { return testing::fs::exists(dir / "waiting"); };
    InterruptCheck interrupt(check);
    const uint64_t start = os.now_ms();
    auto run = run_commands(os, std::span(&c, 1), limits(os));
    EXPECT_LT(os.now_ms() - start, 5000u);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, RunFailure::Interrupted);
    EXPECT_TRUE(interrupt.fired());
    EXPECT_FALSE(running_with(word));
    for (pid_t pid : os.started) expect_gone(pid);
    // A fired check stays fired: the next run does not start.
    auto next = run_commands(os, std::span(&c, 1), limits(os));
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind, RunFailure::Interrupted);
    EXPECT_EQ(os.started.size(), 1u);
  }
}

TEST(FindProgram, TakesTheFirstAbsoluteExecutableEntry) {
  Os& os = real_os();
  EXPECT_EQ(find_program(os, "relative:.::/nonexistent:/bin", "sh"),
            std::optional<std::string>("/bin/sh"));
  EXPECT_EQ(find_program(os, ".:bin:", "sh"), std::nullopt);
  EXPECT_EQ(find_program(os, "/etc", "passwd"), std::nullopt);  // no execute bit
  EXPECT_EQ(find_program(os, "/", "bin"), std::nullopt);        // a directory
}

}  // namespace
}  // namespace zirm::process
