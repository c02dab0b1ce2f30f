#include "session_state/run_lock.h"
#include "session/session_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "common/os_fault_test_support.h"

namespace zirm::session_state {
namespace {

using namespace ::zirm::session::testing;

namespace fs = std::filesystem;
using codec::ContentId;
using journal::HarnessError;
using store::SessionStore;

// --- Fixtures ---

ContentId id_of(std::string_view seed) { return codec::structured_cid_unchecked(seed); }

std::string text(const ContentId& id) { return codec::cid_text(id); }

std::string conflict(const std::string& m) { return HarnessError::conflict(m).debug(); }

std::string foreign() {
  return conflict("session belongs to another process or store; open a fresh session");
}

std::string has_writer(const ContentId& run) {
  return conflict("run " + text(run) +
                  " already has a writer; release its session before resuming");
}

std::string moved(const ContentId& run, const std::string& expected, const std::string& current) {
  return conflict("run " + text(run) + " expected head " + expected + ", current head " + current +
                  "; resume the current locator or create a new run explicitly");
}

void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether some open file other than the caller's holds the run's lock, asked without the code
// under test: a fresh open file of the lock cannot take it while another one holds it.
bool lock_is_held(const std::string& dir, const ContentId& run) {
  int fd = ::open((dir + "/locks/" + text(run)).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

class RunLock : public ::testing::Test {
 protected:
  SessionStore store() { return SessionStore::in_directory(real_os(), dir.path); }
  std::string head_file() const { return dir.path + "/heads/" + text(run); }

  TempDir dir{"zirm-lock"};
  ContentId run = id_of("run");
  ContentId other = id_of("other head");
};

// --- Taking the lock ---

TEST_F(RunLock, CreatesAnEmptyLockFileAndHoldsItUntilDropped) {
  SessionStore s = store();
  {
    auto w = acquire_writer_lock(s, run, std::nullopt);
    ASSERT_EQ(outcome(w), "ok");
    EXPECT_TRUE(w->holds_lock_file());
    EXPECT_EQ(w->directory(), std::optional<std::string>(dir.path));
    EXPECT_EQ(w->process(), ::getpid());
    EXPECT_EQ(file_bytes(dir.path + "/locks/" + text(run)), "");
    EXPECT_TRUE(lock_is_held(dir.path, run));
  }
  EXPECT_FALSE(lock_is_held(dir.path, run));
  EXPECT_FALSE(fs::exists(head_file()));  // taking the lock writes no head entry
}

TEST_F(RunLock, CreatesMissingParentsOfTheLockDirectory) {
  std::string deep = dir.path + "/a/b";
  SessionStore s = SessionStore::in_directory(real_os(), deep);
  ASSERT_EQ(outcome(acquire_writer_lock(s, run, std::nullopt)), "ok");
  EXPECT_TRUE(fs::is_regular_file(deep + "/locks/" + text(run)));
}

TEST_F(RunLock, SecondWriterIsRefusedInAnotherProcessAndInThisOne) {
  SessionStore s = store();
  auto held = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(held), "ok");

  EXPECT_EQ(in_child([&] {
              SessionStore mine = store();
              return outcome(acquire_writer_lock(mine, run, std::nullopt));
            }),
            has_writer(run));
  // The lock belongs to the open file, so this process's second open is refused as well.
  SessionStore again = store();
  EXPECT_EQ(outcome(acquire_writer_lock(again, run, std::nullopt)), has_writer(run));
  // Other runs of the same directory are independent.
  EXPECT_EQ(outcome(acquire_writer_lock(again, other, std::nullopt)), "ok");
  EXPECT_TRUE(lock_is_held(dir.path, run));
}

TEST_F(RunLock, LockIsFreeOnceItsHolderIsGone) {
  // A holder that exits without releasing anything: the kernel closes its file.
  EXPECT_EQ(in_child([&] {
              SessionStore mine = store();
              auto w = acquire_writer_lock(mine, run, std::nullopt);
              if (!w.ok()) return w.error().debug();
              ::_exit(0);
              return std::string();
            }),
            "");
  SessionStore s = store();
  {
    auto first = acquire_writer_lock(s, run, std::nullopt);
    ASSERT_EQ(outcome(first), "ok");
  }
  // Dropped in this process: free at once.
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, std::nullopt)), "ok");
}

TEST_F(RunLock, ExplicitReleaseAndMovesHandTheLockOnOnce) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  WriterIdentity moved_to = std::move(w.value());
  EXPECT_FALSE(w->holds_lock_file());
  EXPECT_TRUE(lock_is_held(dir.path, run));
  moved_to.release();
  moved_to.release();
  EXPECT_FALSE(moved_to.holds_lock_file());
  EXPECT_FALSE(lock_is_held(dir.path, run));
}

// A tool the session runs (git, a test command) must not carry the lock file into its own life:
// once the session's process is gone, the run has to be free even while the tool still runs.
TEST_F(RunLock, ExecutedChildDoesNotKeepTheRunLocked) {
  std::string report = in_child([&] {
    SessionStore mine = store();
    auto w = acquire_writer_lock(mine, run, std::nullopt);
    if (!w.ok()) return w.error().debug();
    // The pipe's write end is close-on-exec too: end of file on it means the exec has happened.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe failed");
    pid_t tool = ::fork();
    if (tool == 0) {
      ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    char c;
    while (::read(p[0], &c, 1) < 0 && errno == EINTR) {}
    // Never dropped: this process ends like a crashed session, with no unlock, so only the
    // kernel's close of its files on exit can free the run.
    new WriterIdentity(std::move(w.value()));
    return std::to_string(tool);
  });
  char* end = nullptr;
  long tool = std::strtol(report.c_str(), &end, 10);
  ASSERT_TRUE(tool > 0 && *end == '\0') << report;
  // The tool really runs (an exec that failed would make this pass for the wrong reason).
  ASSERT_EQ(file_bytes("/proc/" + report + "/comm"), "sleep\n");
  EXPECT_FALSE(lock_is_held(dir.path, run));
  SessionStore s = store();
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, std::nullopt)), "ok");
  ::kill(static_cast<pid_t>(tool), SIGKILL);
}

// --- The writer check ---

TEST_F(RunLock, ForkedChildIsRefusedAndItsDropLeavesTheParentsLock) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  ASSERT_EQ(outcome(write_head_entry(s, *w, std::nullopt, run)), "ok");

  EXPECT_EQ(in_child([&] {
              std::string out = outcome(ensure_writer(s, *w, run));
              out += " | " + outcome(write_head_entry(s, *w, run, other));
              w->release();  // the child's drop
              return out;
            }),
            foreign() + " | " + foreign());
  EXPECT_TRUE(lock_is_held(dir.path, run));
  EXPECT_EQ(outcome(ensure_writer(s, *w, run)), "ok");
  EXPECT_EQ(file_bytes(head_file()), text(run) + "\n");
}

TEST_F(RunLock, HeadEntryIsComparedWithTheExpectedHead) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  ASSERT_EQ(outcome(write_head_entry(s, *w, std::nullopt, run)), "ok");
  ASSERT_EQ(file_bytes(head_file()), text(run) + "\n");

  const std::string bad_cid = "bnot-an-identifier";
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // nullopt: no entry
    std::optional<ContentId> expected;
    std::string want;
  };
  const Case cases[] = {
      {"as written", text(run) + "\n", run, "ok"},
      {"white space around", " \t\n" + text(run) + "\r\n\n", run, "ok"},
      {"edited", text(other) + "\n", run, moved(run, text(run), text(other))},
      {"deleted", std::nullopt, run, moved(run, text(run), "<absent>")},
      {"present though none expected", text(run) + "\n", std::nullopt,
       moved(run, "<absent>", text(run))},
      {"none, none expected", std::nullopt, std::nullopt, "ok"},
      {"257 bytes", std::string(257, ' '), run,
       HarnessError::storage("record bytes exceed limit 256").debug()},
      {"not UTF-8", "\xff\n", run, HarnessError::from_utf8(0, 1).debug()},
      {"not an identifier", bad_cid, run,
       HarnessError::from_codec(codec::parse_structured_cid(bad_cid).error()).debug()},
  };
  for (const Case& c : cases) {
    fs::remove_all(head_file());
    if (c.entry) put_file(head_file(), *c.entry);
    EXPECT_EQ(outcome(ensure_writer(s, *w, c.expected)), c.want) << c.name;
  }
  fs::remove_all(head_file());
  fs::create_directory(head_file());
  EXPECT_EQ(outcome(ensure_writer(s, *w, run)),
            HarnessError::storage("record is not a regular file").debug());
}

TEST_F(RunLock, HeadEntryMovesOnlyFromTheHeadTheWriterExpects) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  ASSERT_EQ(outcome(write_head_entry(s, *w, std::nullopt, run)), "ok");
  ASSERT_EQ(outcome(write_head_entry(s, *w, run, other)), "ok");
  EXPECT_EQ(file_bytes(head_file()), text(other) + "\n");

  // Someone else moved the entry between two appends: the write is refused, the entry kept.
  ContentId foreign_head = id_of("written by someone else");
  put_file(head_file(), text(foreign_head) + "\n");
  EXPECT_EQ(outcome(write_head_entry(s, *w, other, id_of("next"))),
            moved(run, text(other), text(foreign_head)));
  EXPECT_EQ(file_bytes(head_file()), text(foreign_head) + "\n");
}

// A second writer that got past the run's lock (locks/ removed, as a restore elsewhere could) moves
// the entry while the first writer is between its check and its rename. Whichever way the two
// meet, one of them must be refused: an entry both were told they moved would keep only one.
TEST_F(RunLock, SecondWriterCannotSlipBetweenTheCheckAndTheRename) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  ASSERT_EQ(outcome(write_head_entry(s, *w, std::nullopt, run)), "ok");
  const ContentId mine = id_of("first writer's head"), theirs = id_of("second writer's head");

  // The second writer runs in a child started from inside the first writer's rename. It reports
  // "L" just before it waits for a lock on the entries, then its outcome; the first writer goes on
  // once either has arrived, so neither waits for the other.
  zirm::testing::FaultyOs racing;
  SessionStore first = SessionStore::in_directory(racing, dir.path);
  int report[2] = {-1, -1};
  pid_t second = -1;
  std::string reported;
  racing.act(zirm::testing::Call::Renameat, "", [&] {
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    second = ::fork();
    if (second == 0) {
      ::close(report[0]);
      // The first lock the entries' directory is asked for.
      zirm::testing::FaultyOs os;
      os.act(zirm::testing::Call::Flock, "*/heads", [&] {
        if (::write(report[1], "L", 1) != 1) ::_exit(2);
      });
      fs::remove_all(dir.path + "/locks");
      SessionStore theirs_store = SessionStore::in_directory(os, dir.path);
      auto w2 = acquire_writer_lock(theirs_store, run, run);
      std::string out =
          w2.ok() ? outcome(write_head_entry(theirs_store, *w2, run, theirs)) : outcome(w2);
      ::_exit(::write(report[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0
                                                                                             : 1);
    }
    ::close(report[1]);
    char c;
    if (::read(report[0], &c, 1) == 1) reported.push_back(c);
  });
  EXPECT_EQ(outcome(write_head_entry(first, *w, run, mine)), "ok");
  ASSERT_GT(second, 0);
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    reported.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The second writer waited for the first and then saw the entry moved.
  EXPECT_EQ(reported, "L" + moved(run, text(run), text(mine)));
  EXPECT_EQ(file_bytes(head_file()), text(mine) + "\n");
}

TEST_F(RunLock, RefusedHeadCheckGivesTheLockUp) {
  SessionStore s = store();
  {
    auto w = acquire_writer_lock(s, run, std::nullopt);
    ASSERT_EQ(outcome(w), "ok");
    ASSERT_EQ(outcome(write_head_entry(s, *w, std::nullopt, run)), "ok");
  }
  // A new run whose entry already exists, and a resume from a head the entry does not name.
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, std::nullopt)), moved(run, "<absent>", text(run)));
  EXPECT_FALSE(lock_is_held(dir.path, run));
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, other)), moved(run, text(other), text(run)));
  EXPECT_FALSE(lock_is_held(dir.path, run));
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, run)), "ok");
}

TEST_F(RunLock, IdentityIsBoundToTheStoreItWasTakenIn) {
  SessionStore s = store();
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  TempDir elsewhere;
  SessionStore memory = SessionStore::in_memory(real_os());
  struct Case {
    std::string dir;  // "" for the memory store
    std::string want;
  };
  const Case cases[] = {
      {dir.path, "ok"},         {dir.path + "/", "ok"},      {dir.path + "//.", "ok"},
      {dir.path + "/./", "ok"}, {elsewhere.path, foreign()}, {dir.path + "/locks", foreign()},
      {"", foreign()},
  };
  for (const Case& c : cases) {
    SessionStore other_store = c.dir.empty() ? SessionStore::in_memory(real_os())
                                             : SessionStore::in_directory(real_os(), c.dir);
    EXPECT_EQ(outcome(ensure_writer(other_store, *w, std::nullopt)), c.want) << c.dir;
  }
  // And the other way round: a memory identity is no writer of a directory.
  auto m = acquire_writer_lock(memory, run, std::nullopt);
  ASSERT_EQ(outcome(m), "ok");
  EXPECT_EQ(outcome(ensure_writer(s, *m, std::nullopt)), foreign());
}

TEST(RunLockMemory, MemoryWriterNeedsNoFilesButStaysInItsProcess) {
  SessionStore s = SessionStore::in_memory(real_os());
  ContentId run = id_of("run");
  auto w = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(w), "ok");
  EXPECT_FALSE(w->holds_lock_file());
  EXPECT_EQ(w->directory(), std::nullopt);
  // No entry to compare: any expected head passes, and moving it writes nothing.
  EXPECT_EQ(outcome(ensure_writer(s, *w, id_of("anything"))), "ok");
  EXPECT_EQ(outcome(write_head_entry(s, *w, run, id_of("next"))), "ok");
  EXPECT_EQ(in_child([&] { return outcome(ensure_writer(s, *w, run)); }), foreign());
}

// --- System failures ---

TEST_F(RunLock, DirectoryWithANulIsRefusedBeforeAnySystemCall) {
  zirm::testing::FaultyOs os;
  // Cut at the NUL, this would name the (existing) test directory itself.
  SessionStore s = SessionStore::in_directory(os, dir.path + std::string("\0/elsewhere", 11),
                                              store::kDefaultRecordLimit);
  EXPECT_EQ(outcome(acquire_writer_lock(s, run, std::nullopt)),
            HarnessError::storage("file name contained an unexpected NUL byte").debug());
  EXPECT_EQ(os.total_calls(), 0);
  EXPECT_FALSE(fs::exists(dir.path + "/locks"));
}

TEST_F(RunLock, LockFailuresOtherThanContentionAreStorageAndCloseTheFile) {
  zirm::testing::FaultyOs os;
  os.fail(zirm::testing::Call::Flock, "*/locks/*", ENOLCK, 1, /*sticky=*/true);
  SessionStore s = SessionStore::in_directory(os, dir.path);
  EXPECT_EQ(
      outcome(acquire_writer_lock(s, run, std::nullopt)),
      HarnessError::storage("cannot lock run " + text(run) + ": " + os_error_text(ENOLCK)).debug());
  EXPECT_EQ(os.open_files(), 0);

  // The lock directory cannot be made: a file stands where it would go.
  TempDir other_dir;
  put_file(other_dir.path + "/locks", "");
  SessionStore blocked = SessionStore::in_directory(os, other_dir.path);
  EXPECT_EQ(outcome(acquire_writer_lock(blocked, run, std::nullopt)),
            HarnessError::storage(os_error_text(EEXIST)).debug());
  EXPECT_EQ(os.open_files(), 0);
}

TEST_F(RunLock, ContentionClosesTheRefusedFile) {
  SessionStore s = store();
  auto held = acquire_writer_lock(s, run, std::nullopt);
  ASSERT_EQ(outcome(held), "ok");
  zirm::testing::FaultyOs os;
  SessionStore second = SessionStore::in_directory(os, dir.path);
  EXPECT_EQ(outcome(acquire_writer_lock(second, run, std::nullopt)), has_writer(run));
  EXPECT_EQ(os.open_files(), 0);
}

}  // namespace
}  // namespace zirm::session_state
