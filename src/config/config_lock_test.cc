/*
 * Tests of the configuration lock file and of durable file replacement, run against a FaultyOs
 * whose wall clock, host name, sleeps and chosen failing system calls the test sets, while every
 * other call works on a real temporary directory. Each lock test prepares the fake with arrange,
 * plants or ages records and leftovers with put and set_mtime, calls acquire_lock_file, then
 * checks the record, the counted sleeps and the directory tree. A held lock is given back when its
 * handle leaves scope, so the inner blocks and loop bodies decide when a record disappears. The
 * replace tests fail rename, fsync or open to see which contents stand and whether the error says
 * committed.
 */
#include "config/internal/config_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"

namespace zirm::config {
namespace {

using testing::Call;
using testing::get;
using testing::put;
using testing::TempDir;
using testing::tree;

using testing::FaultyOs;

// Gives `os` a wall clock that stands where the test puts it, sleeps that are only counted, and the
// host "here"; every other call stays real.
void arrange(FaultyOs& os) {
  // Sticky, so every sleep is skipped and counted, not just the first; the tests compare that
  // count with kMaxReclaimPasses without waiting.
  os.fail(Call::Sleep, "", FaultyOs::kSkip, 1, /*sticky=*/true);
  // The fake clock starts at the real time, so mtimes written from it age against real files;
  // tests then move it forward with later.
  os.wall_clock = real_os().now();
  os.host_name = "here";
}

// Access and modification times both become `at`; a failed ASSERT here ends only this helper, not
// the calling test.
void set_mtime(const std::string& path, timespec at) {
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec later(timespec t, int64_t ns) {
  // The nanoseconds split into whole seconds and a remainder, and the carry comes from the summed
  // nanoseconds: {5 s, 900'000'000} plus 200'000'000 gives total 1'100'000'000, so {6 s,
  // 100'000'000}; minus 3'000'000'000 only takes 3 from the seconds.
  const int64_t total = t.tv_nsec + ns % 1'000'000'000;
  return timespec{t.tv_sec + static_cast<time_t>(ns / 1'000'000'000 + total / 1'000'000'000),
                  static_cast<long>(total % 1'000'000'000)};
}

// The id of a process that has ended.
pid_t dead_pid() {
  // The child exits at once and waitpid reaps it, so the returned id belongs to no running
  // process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A free lock: one record "pid:token\n" whose token ends in "@" plus the fake's host name, no
// sleep, and the missing "sub" directory is made.
TEST(ConfigLock, AFreeLockIsTakenWithOneRecordAndGivenBack) {
  TempDir dir;
  FaultyOs os;
  arrange(os);
  const std::string lock = dir / "sub/config.toml.lock";
  {
    auto held = acquire_lock_file(os, lock);
    ASSERT_TRUE(held.ok()) << held.error().display();
    const std::string record = get(lock);
    EXPECT_EQ(record, std::to_string(::getpid()) + ":" + held->token() + "\n");
    EXPECT_TRUE(held->token().ends_with("@here"));
    std::optional<LockHolder> holder = parse_lock_holder(record);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_EQ(holder->host, "here");
    EXPECT_EQ(tree(dir / "sub"),
              (std::map<std::string, std::string>{{"config.toml.lock", record}}));
    EXPECT_EQ(os.calls(Call::Sleep), 0);
  }
  // Leaving the scope releases the lock: the record is gone but the directory it made stays,
  // empty.
  EXPECT_EQ(tree(dir / "sub"), (std::map<std::string, std::string>{}));
}

// Each record names a holder that cannot be alive: a dead pid on this host, a pid past the range
// of pid_t, a dead pid with a token lacking "@host"; none is waited for.
TEST(ConfigLock, StaleHoldersAreDisplacedAtOnce) {
  TempDir dir;
  const std::string lock = dir / "config.toml.lock";
  FaultyOs os;
  arrange(os);
  const std::string stale[] = {
      std::to_string(dead_pid()) + ":" + "1-2-3@here\n",
      "2147483648:x\n",
      std::to_string(dead_pid()) + ":old-format-token\n",
  };
  for (const std::string& record : stale) {
    put(lock, record);
    // Sleeps accumulate on the one fake, so each record is checked against the count before its
    // own attempt.
    const int slept = os.calls(Call::Sleep);
    auto held = acquire_lock_file(os, lock);
    ASSERT_TRUE(held.ok()) << record << held.error().display();
    EXPECT_EQ(os.calls(Call::Sleep), slept) << record;
    EXPECT_EQ(parse_lock_holder(get(lock))->pid, ::getpid());
  }
}

// An unparseable record counts as stale only after it has stood longer than a threshold: 200 ms
// for an empty file, which may still be being written, and 30 s for any other bytes, whitespace
// included; equal to the threshold is still too young.
TEST(ConfigLock, UnparseableRecordsAreStaleOnlyOnceTheyHaveStood) {
  TempDir dir;
  const std::string lock = dir / "config.toml.lock";
  struct Case {
    std::string bytes;
    int64_t age_ns;
    bool displaced;
  } cases[] = {
      {"", 200'000'000, false},  // exactly 200 ms: still being written
      {"", 200'000'001, true},
      {"  \n", 30'000'000'000, false},
      {"  \n", 30'000'000'001, true},
      {"garbage", 31'000'000'000, true},
      {"\xff\xfe not text", 29'000'000'000, false},
      {"\xff\xfe not text", 31'000'000'000, true},  // not UTF-8 follows the same rule
      {"0:token\n", 31'000'000'000, true},
      {"12:\n", 31'000'000'000, true},
  };
  for (const Case& c : cases) {
    // A fresh fake per case, so the sleep count starts at zero and the clock is reset.
    FaultyOs os;
    arrange(os);
    put(lock, c.bytes);
    // The record's mtime is pinned to the fake clock, then the clock moves on by age_ns, so the
    // age seen is exactly that.
    set_mtime(lock, *os.wall_clock);
    os.wall_clock = later(*os.wall_clock, c.age_ns);
    auto held = acquire_lock_file(os, lock);
    EXPECT_EQ(held.ok(), c.displaced) << c.bytes << " " << c.age_ns;
    if (!c.displaced) {
      // A refused attempt has slept once per reclaim pass before giving up, and has left the
      // record's bytes untouched.
      EXPECT_EQ(os.calls(Call::Sleep), kMaxReclaimPasses);
      EXPECT_EQ(held.error().message,
                "could not acquire " + lock +
                    " — another live process appears to be writing it; try again");
      EXPECT_EQ(get(lock), c.bytes);  // nothing lost
    }
    // A refusal leaves the record behind; remove it so the next case starts from an empty path,
    // while a success releases its own at the end of the iteration.
    if (!held.ok()) std::filesystem::remove(lock);
  }
}

TEST(ConfigLock, ALiveHolderIsWaitedForThenNamed) {
  TempDir dir;
  const std::string lock = dir / "config.toml.lock";
  FaultyOs os;
  arrange(os);
  // The first holder is this very process, so its pid is alive and the second attempt waits every
  // pass, then names that pid.
  auto first = acquire_lock_file(os, lock);
  ASSERT_TRUE(first.ok());
  auto second = acquire_lock_file(os, lock);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "could not acquire " + lock +
                " — another live process appears to be writing it; try again (held by pid " +
                std::to_string(::getpid()) + ")");
  EXPECT_EQ(os.calls(Call::Sleep), kMaxReclaimPasses);
  // Another host's holder cannot be probed: it is live whatever its process id.
  put(lock + ".x", "");
  std::filesystem::remove(lock + ".x");
  // A record from host "here" seen by a fake named "there": the pid cannot be checked, so the
  // holder is treated as live and the message adds the host.
  FaultyOs elsewhere;
  arrange(elsewhere);
  elsewhere.host_name = "there";
  auto third = acquire_lock_file(elsewhere, lock);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(
      third.error().message.ends_with("(held by pid " + std::to_string(::getpid()) + " on here)"))
      << third.error().message;
}

// Release removes the record only while it still holds this lock's token; a record replaced by
// another holder's survives.
TEST(ConfigLock, ReleaseLeavesAnotherHoldersRecord) {
  TempDir dir;
  const std::string lock = dir / "config.toml.lock";
  FaultyOs os;
  arrange(os);
  {
    auto held = acquire_lock_file(os, lock);
    ASSERT_TRUE(held.ok());
    put(lock, "1:someone-else\n");
  }
  EXPECT_EQ(get(lock), "1:someone-else\n");
}

// The one accepted shape: optional surrounding whitespace, an optional '+', a positive pid, a
// colon at once, then a non-empty token running to the end, colons included.
TEST(ConfigLock, RecordsParseOnlyInTheirOneShape) {
  struct Case {
    const char* text;
    // Zero stands for "must not parse", since a pid of 0 is never accepted.
    int64_t pid;  // 0: unparseable
    const char* token;
  } cases[] = {
      {"12:a-b-c\n", 12, "a-b-c"},
      {"  +12:a:b  \n", 12, "a:b"},
      {"12:", 0, ""},
      {"0:x", 0, ""},
      {"-3:x", 0, ""},
      {"x:y", 0, ""},
      {"12 :x", 0, ""},
      {"12", 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<LockHolder> h = parse_lock_holder(c.text);
    EXPECT_EQ(h.has_value(), c.pid != 0) << c.text;
    if (h) {
      EXPECT_EQ(h->pid, c.pid);
      EXPECT_EQ(h->token, c.token);
    }
  }
}

// Taking the lock sweeps "config.toml.lock.*.tmp" leftovers older than two seconds; a file of
// another name is kept however old.
TEST(ConfigLock, LeftoversOlderThanTwoSecondsAreSwept) {
  TempDir dir;
  FaultyOs os;
  arrange(os);
  const std::string lock = dir / "config.toml.lock";
  for (const char* name :
       {"config.toml.lock.1-2-3.tmp", "config.toml.lock.4-5-6.tmp", ".config.toml.7.tmp"}) {
    put(dir / name, "x");
    // All three start three seconds old; the next call brings one back to exactly two seconds,
    // which is not older and so kept.
    set_mtime(dir / name, later(*os.wall_clock, -3'000'000'000));
  }
  set_mtime(dir / "config.toml.lock.4-5-6.tmp",
            later(*os.wall_clock, -2'000'000'000));  // exactly two: kept
  auto held = acquire_lock_file(os, lock);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.lock.1-2-3.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.toml.lock.4-5-6.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".config.toml.7.tmp"));
}

// Without hard links the lock is still taken and carries its token; a refused temp file open gives
// the permissions message; an EIO opening the ".reclaim" file surfaces with its code.
TEST(ConfigLock, FileSystemsWithoutLinksAndLockedDirectories) {
  TempDir dir;
  const std::string lock = dir / "config.toml.lock";
  FaultyOs no_links;
  arrange(no_links);
  no_links.fail(Call::Link, "*.lock", EPERM, 1, true);
  {
    auto held = acquire_lock_file(no_links, lock);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(parse_lock_holder(get(lock))->token, held->token());
  }
  // The first lock is released here, so the later fakes meet a free path.
  EXPECT_FALSE(std::filesystem::exists(lock));
  FaultyOs locked_out;
  arrange(locked_out);
  locked_out.fail(Call::Open, "*.tmp", EACCES, 1, true);
  auto refused = acquire_lock_file(locked_out, lock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message,
      "could not acquire " + lock + " — permission denied; check the lock directory permissions");
  FaultyOs broken;
  arrange(broken);
  broken.fail(Call::Open, "*.reclaim", EIO, 1, true);
  put(lock, "garbage");
  auto failed = acquire_lock_file(broken, lock);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, EIO);
}

// Resolving follows the symbolic link, so the real file gets the new text and keeps mode 0640
// while the link stays a link.
TEST(DurableReplace, ReplacesWholeAndKeepsTheModeAndTheLink) {
  TempDir dir;
  FaultyOs os;
  arrange(os);
  const std::string target = dir / "real.toml";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, dir / "link.toml");
  auto resolved = resolve_replace_target(os, dir / "link.toml");
  ASSERT_TRUE(resolved.ok());
  ASSERT_TRUE(durable_replace(os, resolved.value(), "new").ok());
  EXPECT_EQ(get(target), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.toml"));
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A missing file in missing directories: made, with the creation mode.
  auto fresh = resolve_replace_target(os, dir / "a/b/new.toml");
  ASSERT_TRUE(fresh.ok());
  // The result is the canonical directory plus the missing part, made on replace.
  EXPECT_EQ(fresh.value(), std::filesystem::canonical(dir.path).string() + "/a/b/new.toml");
  ASSERT_TRUE(durable_replace(os, fresh.value(), "x").ok());
  // The umask can only be read by setting it, so it is set to 0 and put back; with mask 022 the
  // new file is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::stat(fresh.value().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(durable_replace(os, "/", "x").error().message, "/ has no file name");
}

// A failure before the rename leaves the old file alone and says not committed; once the rename is
// done, a failing directory sync says committed.
TEST(DurableReplace, FailuresSayWhetherTheNewFileIsInPlace) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  put(target, "old");
  FaultyOs refuse_rename;
  arrange(refuse_rename);
  refuse_rename.fail(Call::Renameat, "*config.toml", EBUSY);
  auto renamed = durable_replace(refuse_rename, target, "new");
  ASSERT_FALSE(renamed.ok());
  EXPECT_FALSE(renamed.error().committed);
  EXPECT_EQ(renamed.error().message,
            "could not replace " + target + ": Device or resource busy (os error 16)");
  // No temporary file stays behind after the refused rename.
  EXPECT_EQ(tree(dir.path), (std::map<std::string, std::string>{{"config.toml", "old"}}));
  FaultyOs no_dir_sync;
  arrange(no_dir_sync);
  // The exact directory path matches only the directory's fsync, not the temp file's.
  no_dir_sync.fail(Call::Fsync, dir.path, EIO);  // the file's flush passes, the directory's fails
  auto synced = durable_replace(no_dir_sync, target, "new");
  ASSERT_FALSE(synced.ok());
  EXPECT_TRUE(synced.error().committed);
  EXPECT_EQ(synced.error().display(),
            "replaced " + target +
                ", but could not durably sync its parent directory: Input/output error "
                "(os error 5): Input/output error (os error 5)");
  EXPECT_EQ(tree(dir.path), (std::map<std::string, std::string>{{"config.toml", "new"}}));
  FaultyOs no_flush;
  arrange(no_flush);
  no_flush.fail(Call::Fsync, "*.tmp", EIO);
  auto flushed = durable_replace(no_flush, target, "newer");
  ASSERT_FALSE(flushed.ok());
  EXPECT_FALSE(flushed.error().committed);
  EXPECT_EQ(tree(dir.path), (std::map<std::string, std::string>{{"config.toml", "new"}}));
}

}  // namespace
}  // namespace zirm::config
