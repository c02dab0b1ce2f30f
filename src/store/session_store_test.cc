#include "store/session_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "codec/content_store.h"
#include "common/os_fault_test_support.h"
#include "journal/harness_error.h"

namespace zirm::store {
namespace {

namespace fs = std::filesystem;
using codec::Block;
using codec::CodecError;
using codec::ContentId;
using journal::HarnessError;
using journal::HStatus;
using testing::Call;
using testing::FaultyOs;

// --- Fixtures ---

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zirm-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
  std::string path;
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : names_in(dir)) {
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small canonical record {"n": n, "note": note}.
Block record(uint64_t n, std::string_view note = "record") {
  std::string b;
  codec::put_map_head(b, 2);
  codec::put_text(b, "n");
  codec::put_u64(b, n);
  codec::put_text(b, "note");
  codec::put_text(b, note);
  return {codec::structured_cid_unchecked(b), b};
}

// Any bytes under their structured identifier (the store does not look inside).
Block block_of(std::string bytes) {
  return {codec::structured_cid_unchecked(bytes), std::move(bytes)};
}

std::string record_path(const SessionStore& s, const ContentId& id) {
  return s.directory() + "/" + codec::cid_text(id) + ".cbor";
}

std::string insert_failure(SessionStore& s, const Block& b) {
  auto r = s.insert(b);
  return r.ok() ? "<ok>" : HarnessError::from_store(r.error()).display();
}

std::string get_failure(SessionStore& s, const ContentId& id) {
  auto r = s.get(id);
  return r.ok() ? "<ok>" : HarnessError::from_store(r.error()).display();
}

// True when `text` is `prefix`, a temporary name in `dir` (".tmp" + 6 of [A-Za-z0-9]) and `suffix`.
bool names_temp_file(const std::string& text, const std::string& prefix, const std::string& dir,
                     const std::string& suffix) {
  const std::string lead = prefix + dir + "/.tmp";
  if (!text.starts_with(lead) || !text.ends_with(suffix) ||
      text.size() != lead.size() + 6 + suffix.size()) {
    return false;
  }
  for (size_t i = lead.size(); i < lead.size() + 6; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// An fnmatch(3) pattern for the temporary files a writer makes in `dir`.
std::string temp_files_of(const std::string& dir) {
  std::string pattern = dir + "/.tmp";
  for (int i = 0; i < 6; ++i) pattern += "[A-Za-z0-9]";
  return pattern;
}

// --- Opening a run directory ---

TEST(SessionStore, OpenDirectoryCreatesParentsAndResolvesTheCanonicalPath) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto opened = SessionStore::open_directory(real_os(), dir / "link/a/b/", 5);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->directory(), fs::canonical(dir / "real/a/b").string());
  EXPECT_EQ(opened->record_limit(), 5u);
  EXPECT_TRUE(names_in(dir / "real/a/b").empty());
  // An existing directory is opened again as it is.
  EXPECT_TRUE(SessionStore::open_directory(real_os(), dir / "real/a/b", 5).ok());
}

TEST(SessionStore, OpenDirectoryRefusals) {
  struct Case {
    const char* what;
    std::string relative;
    uint64_t limit;
    Call call;  // every call of it fails with `error`, when there is one
    int error;
    std::string expected;
  };
  const Case cases[] = {
      {"zero limit", "new", 0, Call::Mkdir, 0,
       "harness budget exhausted: record bytes limit must be positive"},
      {"NUL", std::string("new\0dir", 7), 1, Call::Mkdir, 0,
       "frame storage: file name contained an unexpected NUL byte"},
      {"regular file", "file", 1, Call::Mkdir, 0, "frame storage: File exists (os error 17)"},
      {"below a regular file", "file/below", 1, Call::Mkdir, 0,
       "frame storage: Not a directory (os error 20)"},
      {"mkdir", "new", 1, Call::Mkdir, EACCES, "frame storage: Permission denied (os error 13)"},
      {"resolution", "new", 1, Call::Realpath, ELOOP,
       "frame storage: Too many levels of symbolic links (os error 40)"},
      {"gone after resolution", "new", 1, Call::Stat, ENOENT,
       "frame storage: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir / "file", "");
    FaultyOs os;
    if (c.error != 0) os.fail(c.call, "", c.error, 1, /*sticky=*/true);
    auto opened = SessionStore::open_directory(os, dir / c.relative, c.limit);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error().display(), c.expected) << c.what;
    if (c.call == Call::Mkdir)
      EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"file"}) << c.what;
  }
  // An empty path creates nothing and fails to resolve.
  auto empty = SessionStore::open_directory(real_os(), "", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "frame storage: No such file or directory (os error 2)");
}

// --- Records: insert and get ---

TEST(SessionStore, InsertAndGetRoundTripInBothForms) {
  TempDir dir;
  SessionStore stores[] = {SessionStore::in_memory(real_os()),
                           SessionStore::in_directory(real_os(), dir.path)};
  Block b = record(1);
  for (auto& s : stores) {
    ASSERT_TRUE(s.insert(b).ok());
    auto got = codec::get_verified(s, b.id);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), b.bytes);
  }
  // One file named by the identifier's text, holding exactly the bytes.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{codec::cid_text(b.id) + ".cbor"});
  EXPECT_EQ(file_bytes(record_path(stores[1], b.id)), b.bytes);
}

TEST(SessionStore, RecordLimitIsInclusiveOnInsertAndRead) {
  constexpr uint64_t kLimit = 16;
  TempDir dir;
  SessionStore stores[] = {SessionStore::in_memory(real_os(), kLimit),
                           SessionStore::in_directory(real_os(), dir.path, kLimit)};
  Block at_limit = block_of(std::string(kLimit, 'a'));
  Block over = block_of(std::string(kLimit + 1, 'b'));
  for (auto& s : stores) {
    ASSERT_TRUE(s.insert(at_limit).ok());
    auto got = s.get(at_limit.id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), at_limit.bytes);
    EXPECT_EQ(insert_failure(s, over), "frame storage: Insert: record bytes exceed limit 16");
    EXPECT_EQ(s.get(over.id).error().kind, CodecError::Kind::NotFound);
  }
  EXPECT_EQ(names_in(dir.path).size(), 1u);

  // A file on disk one byte over the limit is refused on read.
  put_file(record_path(stores[1], over.id), over.bytes);
  EXPECT_EQ(get_failure(stores[1], over.id), "frame storage: Get: record bytes exceed limit 16");
  EXPECT_EQ(HarnessError::from_store(CodecError::backend(codec::StoreOperation::Insert,
                                                         "record bytes exceed limit 67108864"))
                .message,
            "Insert: record bytes exceed limit 67108864");
}

TEST(SessionStore, ReadOfAGrowingFileStopsAfterLimitPlusOneBytes) {
  constexpr uint64_t kLimit = 16;
  TempDir dir;
  FaultyOs os;
  SessionStore s = SessionStore::in_directory(os, dir.path, kLimit);
  const std::string path = dir / "grown";
  // The open file reports the size it had when checked; the bytes behind it have grown since.
  os.reported_size = kLimit;
  for (size_t size : {size_t{kLimit}, size_t{kLimit + 1}, size_t{1 << 20}}) {
    put_file(path, std::string(size, 'g'));
    os.bytes_read = 0;
    auto r = s.read_record_file(path, kLimit);
    if (size == kLimit) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), std::string(kLimit, 'g'));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "frame storage: record bytes exceed limit 16");
      EXPECT_EQ(r.error().kind, StoreError::Kind::Storage);
      EXPECT_EQ(r.error().os_code, 0);
    }
    EXPECT_LE(os.bytes_read, kLimit + 1) << size;
  }
}

// A file's failure is the store's one error value: a missing file is NotFound, every system error
// keeps its errno, and the harness shows either as storage.
TEST(SessionStore, FileFailuresKeepTheirKindAndSystemError) {
  TempDir dir;
  FaultyOs os;
  SessionStore s = SessionStore::in_directory(os, dir.path);
  put_file(dir / "guarded", "x");
  os.fail(Call::Openat, "*guarded", EACCES);
  const struct {
    std::string path;
    StoreError::Kind kind;
    int os_code;
  } cases[] = {
      {dir / "missing", StoreError::Kind::NotFound, ENOENT},
      {dir / "guarded", StoreError::Kind::Storage, EACCES},
  };
  for (const auto& c : cases) {
    auto r = s.read_record_file(c.path, 16);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().os_code, c.os_code) << c.path;
    EXPECT_EQ(r.error().display(), "frame storage: " + os_error_text(c.os_code));
    const HarnessError shown(r.error());
    EXPECT_EQ(shown.kind, HarnessError::Kind::Storage);
    EXPECT_EQ(shown.display(), r.error().display());
  }
}

TEST(SessionStore, NonRegularRecordPathsAreRefusedAndLinksAreNeverFollowed) {
  TempDir dir;
  SessionStore s = SessionStore::in_directory(real_os(), dir.path);
  Block b = record(2);
  put_file(dir / "real", b.bytes);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "frame storage: Get: record is not a regular file"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       "frame storage: Get: record is not a regular file"},
      {"link to a directory",
       [&](const std::string& p) { (void)!::symlink(dir.path.c_str(), p.c_str()); },
       "frame storage: Get: record is not a regular file"},
      {"link to a device", [](const std::string& p) { (void)!::symlink("/dev/null", p.c_str()); },
       "frame storage: Get: record is not a regular file"},
      // Even to a record holding the very bytes: what the store holds is its own files.
      {"link to a record",
       [&](const std::string& p) { (void)!::symlink((dir / "real").c_str(), p.c_str()); },
       "frame storage: Get: record is not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = record_path(s, b.id);
    c.make(path);
    EXPECT_EQ(get_failure(s, b.id), c.expected) << c.what;
    // The writer reads what is there before writing: a non-regular target is never replaced.
    EXPECT_EQ(insert_failure(s, b), c.expected == "<ok>" ? "<ok>"
                                                         : "frame storage: Insert: " + path +
                                                               ": record is not a regular file")
        << c.what;
    fs::remove(path);
  }
  EXPECT_TRUE(temp_files_in(dir.path).empty());
}

TEST(SessionStore, FifoSwappedInAfterTheStatusQueryIsRefusedWithoutBlocking) {
  TempDir dir;
  FaultyOs os;
  SessionStore s = SessionStore::in_directory(os, dir.path);
  const std::string path = dir / "swapped";
  put_file(path, "regular");
  // The status query sees a regular file; a FIFO is there by the time the file is opened.
  int swaps = 0;
  os.act(Call::Openat, path, [&] {
    ++swaps;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  });
  ::alarm(10);  // a blocking open would hang here: let the alarm end the run instead
  auto r = s.read_record_file(path, 1024);
  ::alarm(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "frame storage: record is not a regular file");
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(os.calls(Call::Fstatat), 1);
  EXPECT_EQ(os.calls(Call::Openat), 1);
  EXPECT_EQ(os.calls(Call::Read), 0);
}

TEST(SessionStore, GetOfAnAbsentRecordIsNotFound) {
  TempDir dir;
  Block b = record(3);
  std::string expected = "frame storage: node not found: " + codec::cid_text(b.id);
  SessionStore memory = SessionStore::in_memory(real_os());
  SessionStore directory = SessionStore::in_directory(real_os(), dir.path);
  SessionStore vanished =
      SessionStore::in_directory(real_os(), dir / "gone");  // a missing directory on the path
  for (SessionStore* s : {&memory, &directory, &vanished}) {
    auto r = s->get(b.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::NotFound);
    EXPECT_EQ(HarnessError::from_store(r.error()).display(), expected);
  }
}

TEST(SessionStore, SameBytesAgainWriteAndFlushNothing) {
  TempDir dir;
  FaultyOs os;
  SessionStore s = SessionStore::in_directory(os, dir.path);
  Block b = record(4);
  ASSERT_TRUE(s.insert(b).ok());
  EXPECT_EQ(os.calls(Call::Fsync), 2);  // the file, then its directory
  // From here on, every call that would write, flush or place a file fails.
  for (Call c : {Call::Open, Call::Write, Call::Fsync, Call::RenameNoreplace, Call::Renameat,
                 Call::Linkat, Call::Random})
    os.fail(c, "", EIO, 1, /*sticky=*/true);
  const int queries = os.calls(Call::Fstatat), opens = os.calls(Call::Openat);
  ASSERT_TRUE(s.insert(b).ok());
  EXPECT_EQ(os.calls(Call::Fstatat), queries + 2);  // the writer's query, then the bounded read's
  EXPECT_EQ(os.calls(Call::Openat), opens + 1);     // the bounded read's: no temporary file
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{codec::cid_text(b.id) + ".cbor"});
}

TEST(SessionStore, OtherBytesUnderAnOccupiedIdentifierAreRefused) {
  TempDir dir;
  SessionStore directory = SessionStore::in_directory(real_os(), dir.path);
  SessionStore memory = SessionStore::in_memory(real_os());
  Block b = record(5);
  Block forged{b.id, record(6).bytes};
  for (SessionStore* s : {&directory, &memory}) ASSERT_TRUE(s->insert(b).ok());

  const std::string path = record_path(directory, b.id);
  auto r = directory.insert(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::Backend);
  EXPECT_EQ(HarnessError::from_store(r.error()).message,
            "Insert: " + path + ": occupied content address contains different bytes");
  EXPECT_EQ(file_bytes(path), b.bytes);
  EXPECT_TRUE(temp_files_in(dir.path).empty());

  EXPECT_EQ(insert_failure(memory, forged),
            "frame storage: content-id collision: " + codec::cid_text(b.id) +
                " already holds different bytes");
  EXPECT_EQ(memory.get(b.id).value(), b.bytes);
}

// A memory store lays its records end to end in blocks of its own: records of every size, filling
// and crossing blocks or taking one alone, come back intact and in place, lent without a copy;
// a directory store lends what it read into the caller's string.
TEST(SessionStore, RecordsOfEverySizeComeBackIntactAndAreLent) {
  TempDir dir;
  SessionStore memory = SessionStore::in_memory(real_os(), 1 << 20);
  SessionStore directory = SessionStore::in_directory(real_os(), dir.path, 1 << 20);
  std::vector<Block> blocks;
  for (size_t size : {0, 1, 2, 16383, 16384, 16385, 65535, 65536, 65537, 200000})
    blocks.push_back(block_of(std::string(size, static_cast<char>('a' + size % 26))));
  // Enough small records to fill several blocks, the last one often left short.
  for (uint64_t n = 0; n < 3000; ++n) blocks.push_back(record(n, std::string(n % 97, 'x')));
  for (const Block& b : blocks) ASSERT_TRUE(memory.insert(b).ok());
  ASSERT_TRUE(directory.insert(blocks.front()).ok());
  for (const Block& b : blocks) {
    std::string held = "untouched";
    auto lent = memory.lend(b.id, held);
    ASSERT_TRUE(lent.ok()) << b.bytes.size();
    EXPECT_EQ(lent.value(), b.bytes);
    EXPECT_EQ(held, "untouched");
    EXPECT_EQ(memory.get(b.id).value(), b.bytes);
    // The same bytes again are accepted and keep the first copy in place.
    ASSERT_TRUE(memory.insert(b).ok());
    EXPECT_EQ(memory.lend(b.id, held).value().data(), lent.value().data());
  }
  std::string held;
  auto read = directory.lend(blocks.front().id, held);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), blocks.front().bytes);
  EXPECT_EQ(read.value().data(), held.data());
  EXPECT_EQ(memory.lend(record(3001).id, held).error().kind, CodecError::Kind::NotFound);
}

TEST(SessionStore, AFailureAtAnyStepLeavesNoTemporaryFile) {
  // What the failing call acts on.
  enum class On { Anything, StoreDirectory, TemporaryFile, Record };
  struct Case {
    const char* what;
    Call call;
    On on;
    int error;
    std::string reason;  // after "{target}: "
    bool names_temp;     // the reason ends with ` at path "{temp file}"`
    bool placed;         // the record is in place despite the failure
  };
  const Case cases[] = {
      {"random source", Call::Random, On::Anything, EIO, "Input/output error (os error 5)", false,
       false},
      {"create", Call::Openat, On::TemporaryFile, ENOSPC, "No space left on device (os error 28)",
       true, false},
      {"write", Call::Write, On::TemporaryFile, ENOSPC, "No space left on device (os error 28)",
       true, false},
      {"write takes nothing", Call::Write, On::TemporaryFile, FaultyOs::kWriteZero,
       "failed to write whole buffer", false, false},
      {"file fsync", Call::Fsync, On::TemporaryFile, EIO, "Input/output error (os error 5)", false,
       false},
      {"rename", Call::RenameNoreplace, On::Record, EACCES, "Permission denied (os error 13)",
       false, false},
      {"store directory open", Call::Open, On::StoreDirectory, EACCES,
       "Permission denied (os error 13)", false, false},
      {"directory fsync", Call::Fsync, On::StoreDirectory, EIO, "Input/output error (os error 5)",
       false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultyOs os;
    SessionStore s = SessionStore::in_directory(os, dir.path);
    Block b = record(7);
    const std::string target = record_path(s, b.id);
    const std::string on[] = {"", dir.path, temp_files_of(dir.path), target};
    os.fail(c.call, on[static_cast<int>(c.on)], c.error);  // the first such call only
    auto r = s.insert(b);
    ASSERT_FALSE(r.ok()) << c.what;
    const std::string text = HarnessError::from_store(r.error()).message;
    const std::string prefix = "Insert: " + target + ": " + c.reason;
    if (c.names_temp) {
      EXPECT_TRUE(names_temp_file(text, prefix + " at path \"", dir.path, "\""))
          << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, prefix) << c.what;
    }
    EXPECT_TRUE(temp_files_in(dir.path).empty()) << c.what;
    EXPECT_EQ(fs::exists(target), c.placed) << c.what;
    // The failure is not sticky: the same store writes the record on the next try.
    ASSERT_TRUE(s.insert(b).ok()) << c.what;
    EXPECT_EQ(file_bytes(target), b.bytes);
  }
}

TEST(SessionStore, ConcurrentPlacementAcceptsSameBytesAndRefusesOthers) {
  for (bool same : {true, false}) {
    TempDir dir;
    FaultyOs os;
    Block b = record(8);
    const std::string target = dir / (codec::cid_text(b.id) + ".cbor");
    const std::string theirs = same ? b.bytes : record(9).bytes;
    // Another process places its file between this writer's status query and its move.
    os.act(Call::RenameNoreplace, target, [&] { put_file(target, theirs); });
    SessionStore s = SessionStore::in_directory(os, dir.path);
    EXPECT_EQ(insert_failure(s, b),
              same ? "<ok>" : "frame storage: Insert: " + target + ": content address collision");
    EXPECT_EQ(file_bytes(target), theirs);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{codec::cid_text(b.id) + ".cbor"});
  }
}

TEST(SessionStore, LinkFallbackPlacesRecordsAndNeverReplaces) {
  for (int refusal : {ENOSYS, EINVAL}) {
    TempDir dir;
    FaultyOs os;
    os.fail(Call::RenameNoreplace, "", refusal, 1, /*sticky=*/true);
    SessionStore s = SessionStore::in_directory(os, dir.path);
    Block b = record(10);
    ASSERT_TRUE(s.insert(b).ok());
    EXPECT_EQ(os.calls(Call::Linkat), 1);
    EXPECT_EQ(os.noreplace_rename_missing(), refusal == ENOSYS);

    Block forged{b.id, record(11).bytes};
    const std::string target = record_path(s, b.id);
    // Hiding the target from the writer's status query forces the placement race.
    os.fail(Call::Fstatat, target, ENOENT);
    EXPECT_EQ(insert_failure(s, forged),
              "frame storage: Insert: " + target + ": content address collision");
    EXPECT_EQ(file_bytes(target), b.bytes);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{codec::cid_text(b.id) + ".cbor"});
    // A missing call is remembered; a refused flag is asked again.
    EXPECT_EQ(os.calls(Call::RenameNoreplace), refusal == ENOSYS ? 1 : 2);
  }
}

TEST(SessionStore, TemporaryNamesRetryReseedOnceAndGiveUp) {
  for (bool always_taken : {false, true}) {
    TempDir dir;
    FaultyOs os;
    // Every creation is of a well-formed temporary name: the pattern names ".tmp" and six
    // characters of [A-Za-z0-9], and every open made is counted by it.
    const std::string temp = temp_files_of(dir.path);
    int creates = 0;
    os.act(
        Call::Openat, temp, [&] { ++creates; }, 1, /*sticky=*/true);
    if (always_taken) {
      os.fail(Call::Openat, temp, EEXIST, 1, /*sticky=*/true);
    } else {
      for (int nth = 1; nth <= 3; ++nth) os.fail(Call::Openat, temp, EEXIST, nth);
    }
    SessionStore s = SessionStore::in_directory(os, dir.path);
    Block b = record(12);
    const std::string target = record_path(s, b.id);
    if (always_taken) {
      EXPECT_EQ(insert_failure(s, b), "frame storage: Insert: " + target +
                                          ": too many temporary files exist at path \"" + dir.path +
                                          "\"");
      EXPECT_EQ(creates, 65536);
    } else {
      ASSERT_TRUE(s.insert(b).ok());
      EXPECT_EQ(creates, 4);
    }
    EXPECT_EQ(os.calls(Call::Openat), creates);
    EXPECT_EQ(os.calls(Call::Random), 2);  // the first seed, and once before the fourth name
    EXPECT_TRUE(temp_files_in(dir.path).empty());
  }
}

TEST(SessionStore, WriterTargetsWithoutParentAndRelativeTargets) {
  SessionStore s = SessionStore::in_memory(real_os());
  for (const char* target : {"", "/", "//"}) {
    auto r = s.write_record_file(target, "x", 16);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "frame storage: store has no parent") << target;
  }
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  auto r = s.write_record_file("relative.cbor", "bytes", 16);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"relative.cbor"});
}

// The empty path names no directory: the store's paths are then bare names, never files of the
// root directory, and its failures say so.
TEST(SessionStore, AStoreOverTheEmptyPathNamesItsFilesWithoutARootSlash) {
  SessionStore s = SessionStore::in_directory(real_os(), "");
  const Block b = record(1);
  const std::string name = codec::cid_text(b.id);
  EXPECT_EQ(s.head_path(b.id), "heads/" + name);
  EXPECT_EQ(insert_failure(s, b),
            "frame storage: Insert: " + name + ".cbor: No such file or directory (os error 2)");
}

TEST(SessionStore, CrashBetweenWriteAndMoveLeavesOnlyAnIgnoredTemporaryFile) {
  TempDir dir;
  Block b = record(13);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultyOs os;
    // Dies with the flushed temporary file.
    os.act(Call::RenameNoreplace, "", [] { ::_exit(0); });
    SessionStore s = SessionStore::in_directory(os, dir.path);
    (void)s.insert(b);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto left = temp_files_in(dir.path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(file_bytes(dir / left[0]), b.bytes);

  SessionStore s = SessionStore::in_directory(real_os(), dir.path);
  EXPECT_EQ(s.get(b.id).error().kind, CodecError::Kind::NotFound);
  ASSERT_TRUE(s.insert(b).ok());
  EXPECT_EQ(s.get(b.id).value(), b.bytes);
  EXPECT_EQ(temp_files_in(dir.path), left);
}

TEST(SessionStore, TwoProcessesInsertingTheSameRecordsBothSucceed) {
  constexpr int kRecords = 200;
  TempDir dir;
  // One store made before the fork: each child must still draw its own temporary names.
  SessionStore shared = SessionStore::in_directory(real_os(), dir.path);
  ASSERT_TRUE(shared.insert(record(0, "seeds the name generator")).ok());
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released together when the parent closes the pipe
      for (int i = 0; i < kRecords; ++i) {
        if (!shared.insert(record(static_cast<uint64_t>(i), "concurrent")).ok()) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(names_in(dir.path).size(), static_cast<size_t>(kRecords + 1));
  EXPECT_TRUE(temp_files_in(dir.path).empty());
  for (int i = 0; i < kRecords; ++i) {
    Block b = record(static_cast<uint64_t>(i), "concurrent");
    EXPECT_EQ(file_bytes(record_path(shared, b.id)), b.bytes);
  }
}

// --- Raw source material ---

TEST(SessionStore, RawMaterialIsRetainedLoadedAndVerified) {
  TempDir dir;
  SessionStore stores[] = {SessionStore::in_memory(real_os(), 64),
                           SessionStore::in_directory(real_os(), dir.path, 64)};
  const std::string material = "the exact bytes of a tool's output\n";
  const ContentId absent = codec::raw_cid_of("never retained");
  for (auto& s : stores) {
    auto id = s.retain_raw(material);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), codec::raw_cid_of(material));
    EXPECT_EQ(*s.load_source(id.value()).value(), material);
    EXPECT_EQ(s.raw_length(id.value()).value(), material.size());
    EXPECT_EQ(s.retain_raw(std::string(65, 'x')).error().display(),
              "harness budget exhausted: record bytes exceed limit 64");
    EXPECT_EQ(s.load_source(absent).error().display(),
              s.is_directory() ? "frame storage: No such file or directory (os error 2)"
                               : "frame storage: source absent: " + codec::cid_text(absent));
    EXPECT_EQ(s.raw_length(absent).error().display(),
              s.is_directory() ? "frame storage: No such file or directory (os error 2)"
                               : "frame storage: source absent: " + codec::cid_text(absent));
  }
  const ContentId id = codec::raw_cid_of(material);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{codec::cid_text(id)});

  // Altered on disk: the bytes no longer hash to their name.
  put_file(dir / codec::cid_text(id), "the exact bytes of a tool's outpuT\n");
  EXPECT_EQ(stores[1].load_source(id).error().display(),
            "frame integrity: source substituted: " + codec::cid_text(id));
  // The right digest under another codec is not raw material.
  ContentId structured = id;
  structured.codec = codec::kCodecDagCbor;
  put_file(dir / codec::cid_text(structured), material);
  EXPECT_EQ(stores[1].load_source(structured).error().display(),
            "frame integrity: source substituted: " + codec::cid_text(structured));
}

// A memory store keeps a retained slice as the slice: it reads back exactly once every other
// holder of the string it was cut from is gone and after many more retains have grown the table,
// and an equal slice of another string finds it already held. A directory store writes the slice's
// bytes alone.
TEST(SessionStore, ARetainedSliceOutlivesItsOtherHoldersAndOnlyItsBytesAreStored) {
  TempDir dir;
  SessionStore stores[] = {SessionStore::in_memory(real_os()),
                           SessionStore::in_directory(real_os(), dir.path)};
  const std::string bytes = "the page's bytes";
  const ContentId id = codec::raw_cid_of(bytes);
  for (auto& s : stores) {
    {
      SharedBytes whole(std::string("head|the page's bytes|tail"));
      const codec::Identified page = codec::Identified::identify(whole.slice(5, 16));
      ASSERT_EQ(page.id(), id);
      ASSERT_TRUE(s.retain_raw_shared(page).ok());
    }  // the store is now the only holder of the string
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(s.retain_raw("more material " + std::to_string(i)).ok());
    }
    EXPECT_EQ(*s.load_source(id).value(), bytes);
    EXPECT_EQ(s.raw_length(id).value(), bytes.size());
    SharedBytes other(bytes + ", again");
    EXPECT_TRUE(s.retain_raw_shared(codec::Identified::identify(other.slice(0, 16))).ok());
    EXPECT_EQ(*s.load_source(id).value(), bytes);
  }
  EXPECT_EQ(file_bytes(dir / codec::cid_text(id)), bytes);
}

// A material is compared with pieces as it is read: equal only to exactly its bytes, however the
// pieces cut them (a directory store reads 64 KiB at a time), and refused as load_source refuses
// it when absent or substituted.
TEST(SessionStore, SourceEqualsComparesTheVerifiedMaterialWithPieces) {
  TempDir dir;
  SessionStore stores[] = {SessionStore::in_memory(real_os()),
                           SessionStore::in_directory(real_os(), dir.path)};
  std::string material(200000, 'a');
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<char>('a' + i % 23);
  const std::string_view m = material;
  const ContentId absent = codec::raw_cid_of("never retained");
  for (auto& s : stores) {
    const ContentId id = s.retain_raw(material).value();
    struct Case {
      std::vector<std::string_view> pieces;
      bool same;
    } cases[] = {
        {{m}, true},
        {{m.substr(0, 7), m.substr(7, 65536), {}, m.substr(65543)}, true},
        {{m.substr(0, 199999)}, false},
        {{m, "x"}, false},
        {{m.substr(0, 100), "?", m.substr(101)}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
      auto same = s.source_equals(id, c.pieces);
      ASSERT_TRUE(same.ok()) << same.error().display();
      EXPECT_EQ(same.value(), c.same)
          << c.pieces.size() << " pieces, directory " << s.is_directory();
    }
    EXPECT_EQ(s.source_equals(absent, {}).error().display(),
              s.load_source(absent).error().display());
  }
  put_file(dir / codec::cid_text(codec::raw_cid_of(material)), material + "!");
  const std::vector<std::string_view> whole = {m};
  EXPECT_EQ(stores[1].source_equals(codec::raw_cid_of(material), whole).error().display(),
            "frame integrity: source substituted: " + codec::cid_text(codec::raw_cid_of(material)));
}

// A source read page by page is read and hashed once while its file stays as it was; a file
// altered since (its change time moves) is read again and its substitution caught.
TEST(SessionStore, AnUnchangedSourceIsReadOnceAndAnAlteredOneAgain) {
  TempDir dir;
  FaultyOs os;
  auto opened = SessionStore::open_directory(os, dir.path, 64);
  ASSERT_TRUE(opened.ok());
  SessionStore& s = opened.value();
  const std::string material = "the exact bytes of a tool's output\n";
  const ContentId id = s.retain_raw(material).value();
  const int opens = os.calls(Call::Openat);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*s.load_source(id).value(), material);
  EXPECT_EQ(os.calls(Call::Openat), opens + 1);
  put_file(dir / codec::cid_text(id), "the exact bytes of a tool's outpuT\n");
  EXPECT_EQ(s.load_source(id).error().display(),
            "frame integrity: source substituted: " + codec::cid_text(id));
}

// --- Head entries ---

const auto unchecked = []() -> HStatus { return Unit{}; };

// Whether a fresh open file of `dir` could take the exclusive lock now.
bool can_lock(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(SessionStore, HeadEntryIsReplacedDurablyAndReadBack) {
  TempDir dir;
  FaultyOs os;
  SessionStore s = SessionStore::in_directory(os, dir.path);
  const ContentId run = record(20).id, first = record(21).id, second = record(22).id;
  EXPECT_FALSE(s.read_head(run).value().has_value());
  ASSERT_TRUE(s.write_head(run, first, unchecked).ok());
  EXPECT_EQ(os.calls(Call::Fsync), 3);  // the store directory, the entry, heads/
  EXPECT_EQ(os.calls(Call::Renameat), 1);
  ASSERT_TRUE(s.write_head(run, second, unchecked).ok());
  // Once heads/ is known durable, a rewrite syncs only the entry and heads/; a store opened
  // afterwards cannot know that its entry was ever synced, so its first write syncs it again.
  EXPECT_EQ(os.calls(Call::Fsync), 5);
  SessionStore reopened = SessionStore::in_directory(os, dir.path);
  ASSERT_TRUE(reopened.write_head(run, second, unchecked).ok());
  EXPECT_EQ(os.calls(Call::Fsync), 8);
  EXPECT_EQ(s.head_path(run), dir.path + "/heads/" + codec::cid_text(run));
  EXPECT_EQ(file_bytes(s.head_path(run)), codec::cid_text(second) + "\n");
  EXPECT_EQ(s.read_head(run).value(), second);
  EXPECT_EQ(names_in(dir.path + "/heads"), std::vector<std::string>{codec::cid_text(run)});

  // A failed rewrite names its temporary file, removes it and leaves the old entry.
  os.fail(Call::Write, "", ENOSPC, 1, /*sticky=*/true);
  auto r = s.write_head(run, first, unchecked);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(names_temp_file(r.error().display(),
                              "frame storage: No space left on device (os error 28) at path \"",
                              dir.path + "/heads", "\""))
      << r.error().display();
  EXPECT_EQ(names_in(dir.path + "/heads"), std::vector<std::string>{codec::cid_text(run)});
  EXPECT_EQ(s.read_head(run).value(), second);

  SessionStore memory = SessionStore::in_memory(real_os());
  EXPECT_TRUE(memory.write_head(run, first, unchecked).ok());
  EXPECT_FALSE(memory.read_head(run).value().has_value());
  EXPECT_EQ(memory.head_path(run), "");
}

// The check and the replacement run under an exclusive lock on heads/, given up on every way out.
TEST(SessionStore, HeadEntryIsCheckedAndReplacedUnderALockOnHeads) {
  TempDir dir;
  const std::string heads = dir / "heads";
  const ContentId run = record(23).id, first = record(24).id, second = record(25).id;
  struct Case {
    const char* what;
    Call call;  // on heads/, fails with `error` the first time (no error: no failure)
    int error;
    bool refuse;          // the check fails
    std::string failure;  // "" for success
  };
  const Case cases[] = {
      {"replaced", Call::Openat, 0, false, ""},
      {"heads/ not opened", Call::Openat, EMFILE, false,
       "frame storage: Too many open files (os error 24)"},
      {"lock refused", Call::Flock, ENOLCK, false,
       "frame storage: No locks available (os error 37)"},
      {"check refused", Call::Openat, 0, true, "run writer conflict: moved"},
  };
  for (const Case& c : cases) {
    FaultyOs os;
    SessionStore s = SessionStore::in_directory(os, dir.path);
    ASSERT_TRUE(s.write_head(run, first, unchecked).ok());
    if (c.error != 0) os.fail(c.call, heads, c.error);
    int checks = 0;
    bool locked_during_check = false;
    auto r = s.write_head(run, second, [&]() -> HStatus {
      ++checks;
      locked_during_check = !can_lock(heads);
      if (c.refuse) return err(HarnessError::conflict("moved"));
      return Unit{};
    });
    EXPECT_EQ(r.ok() ? "" : r.error().display(), c.failure) << c.what;
    EXPECT_EQ(checks, c.error == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(locked_during_check, c.error == 0) << c.what;
    EXPECT_TRUE(can_lock(heads)) << c.what;
    EXPECT_EQ(s.read_head(run).value(), c.failure.empty() ? second : first) << c.what;
    EXPECT_TRUE(temp_files_in(heads).empty()) << c.what;
  }

  // A child forked while the lock is held shares the open file; the lock is still given up.
  {
    SessionStore s = SessionStore::in_directory(real_os(), dir.path);
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t child = -1;
    ASSERT_TRUE(s.write_head(run, first, [&]() -> HStatus {
                   child = ::fork();
                   if (child == 0) {
                     char c;
                     ::close(hold[1]);
                     ::_exit(static_cast<int>(::read(hold[0], &c, 1)));  // until the parent lets go
                   }
                   return Unit{};
                 }).ok());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(can_lock(heads));
    ::close(hold[0]);
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  // A memory store has no entry to lock, but its check still decides.
  SessionStore memory = SessionStore::in_memory(real_os());
  auto refused = memory.write_head(
      run, first, []() -> HStatus { return err(HarnessError::conflict("moved")); });
  EXPECT_EQ(refused.ok() ? "" : refused.error().display(), "run writer conflict: moved");
}

TEST(SessionStore, HeadEntryReadingIsStrict) {
  TempDir dir;
  SessionStore s = SessionStore::in_directory(real_os(), dir.path);
  const ContentId run = record(30).id, head = record(31).id;
  const std::string text = codec::cid_text(head);
  struct Case {
    std::string bytes;
    std::string failure;  // empty: reads as `head`
  };
  const Case cases[] = {
      {" \t" + text + "\r\n\n", ""},
      {"\xe3\x80\x80" + text + "\xc2\xa0", ""},  // Unicode white space is trimmed too
      {text + std::string(256 - text.size(), ' '), ""},
      {text + std::string(257 - text.size(), ' '), "frame storage: record bytes exceed limit 256"},
      {"\xff" + text, "frame integrity: invalid utf-8 sequence of 1 bytes from index 0"},
      {text + "\xe2\x82", "frame integrity: incomplete utf-8 byte sequence from index 59"},
      {text + "\xed\xa0\x80", "frame integrity: invalid utf-8 sequence of 1 bytes from index 59"},
      {codec::cid_text(codec::raw_cid_of("raw")),  // not a structured identifier
       HarnessError::from_codec(
           codec::parse_structured_cid(codec::cid_text(codec::raw_cid_of("raw"))).error())
           .display()},
  };
  ASSERT_EQ(::mkdir((dir.path + "/heads").c_str(), 0700), 0);
  for (const auto& c : cases) {
    put_file(s.head_path(run), c.bytes);
    auto r = s.read_head(run);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value(), head);
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error().display(), c.failure);
    }
  }
  fs::remove(s.head_path(run));
  ASSERT_EQ(::mkdir(s.head_path(run).c_str(), 0700), 0);
  EXPECT_EQ(s.read_head(run).error().display(), "frame storage: record is not a regular file");
}

TEST(SessionStore, HarnessErrorDebugForms) {
  HarnessError e = HarnessError::storage("a \"quoted\"\npath");
  EXPECT_EQ(e.debug(), "Storage(\"a \\\"quoted\\\"\\npath\")");
  EXPECT_EQ(e.debug_pretty(), "Storage(\n    \"a \\\"quoted\\\"\\npath\",\n)");
  EXPECT_EQ(HarnessError::budget("session journal").display(),
            "harness budget exhausted: session journal");
}

// --- Files for the independent reader (tests/store/test_store_files.py) ---

// Writes a few canonical records and some raw material into $ZIRM_STORE_FIXTURE_DIR
// (or a scratch directory), so that other implementations can check names and bytes.
TEST(SessionStoreFixture, WritesRecordsForTheIndependentReader) {
  TempDir scratch;
  const char* env = std::getenv("ZIRM_STORE_FIXTURE_DIR");
  std::string dir = env != nullptr && *env != '\0' ? env : scratch.path;
  fs::create_directories(dir);
  SessionStore s = SessionStore::in_directory(real_os(), dir);

  auto material =
      s.retain_raw(std::string("raw material: bytes kept exactly as given\x00\xff", 43));
  ASSERT_TRUE(material.ok());
  std::vector<std::string> records;
  {
    std::string b;  // {"kind": "note", "text": "hello"}
    codec::put_map_head(b, 2);
    codec::put_text(b, "kind");
    codec::put_text(b, "note");
    codec::put_text(b, "text");
    codec::put_text(b, "h\xc3\xa9llo");
    records.push_back(b);
  }
  {
    std::string
        b;  // {"seq": 2^40, "null": null, "source": <link to the material>, "flags": [true, false]}
    codec::put_map_head(b, 4);
    codec::put_text(b, "seq");
    codec::put_u64(b, uint64_t{1} << 40);
    codec::put_text(b, "null");
    codec::put_null(b);
    codec::put_text(b, "flags");
    codec::put_array_head(b, 2);
    codec::put_bool(b, true);
    codec::put_bool(b, false);
    codec::put_text(b, "source");
    codec::put_link(b, material.value());
    records.push_back(b);
  }
  {
    std::string b;  // {"": h'00ff', "parents": [<link to the first record>]}
    codec::put_map_head(b, 2);
    codec::put_text(b, "");
    codec::put_bytes(b, std::string("\x00\xff", 2));
    codec::put_text(b, "parents");
    codec::put_array_head(b, 1);
    codec::put_link(b, codec::structured_cid_unchecked(records[0]));
    records.push_back(b);
  }
  for (const auto& bytes : records) {
    auto id = codec::put_canonical_bytes(s, bytes);
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_EQ(codec::get_verified(s, id.value()).value(), bytes);
  }
}

// A child sees its own process id, whether made by fork() or by the bare clone system call,
// which runs none of the C library's fork handlers.
TEST(ThisProcess, FollowsForks) {
  const pid_t parent = this_process();
  ASSERT_EQ(parent, ::getpid());
  for (bool bare : {false, true}) {
    const pid_t child =
        bare ? static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const pid_t own = static_cast<pid_t>(::syscall(SYS_getpid));
      _exit(this_process() == own && this_process() != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (bare ? "clone" : "fork");
  }
  EXPECT_EQ(this_process(), parent);
}

}  // namespace
}  // namespace zirm::store
