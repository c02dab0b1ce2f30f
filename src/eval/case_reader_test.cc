#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "common/os.h"
#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"
#include "eval/test_case.h"

namespace zirm::eval {
namespace {

using testing::put;
using testing::TempDir;

constexpr char kMinimal[] =
    "name = \"n\"\ndescription = \"d\"\nlanguage = \"rust\"\nprompt = \"p\"\nevaluators = []\n"
    "[mock_response]\ncontent = \"c\"\n";

// A case directory under `root` named `name` holding `toml` and a workspace directory.
std::string make_case(const TempDir& root, const std::string& name, const std::string& toml) {
  put(root / (name + "/case.toml"), toml);
  ::mkdir((root / (name + "/workspace")).c_str(), 0700);
  return root / name;
}

std::string load_error(const std::string& dir) {
  auto r = load_dir(real_os(), dir);
  return r.ok() ? std::string("<loaded>") : r.error().message;
}

TEST(CaseReaderTest, MinimalCaseTakesDefaults) {
  TempDir root;
  auto r = load_dir(real_os(), make_case(root, "a", kMinimal));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->expected_patterns.empty());
  EXPECT_FALSE(r->expected_output.has_value());
  EXPECT_FALSE(r->output_match.has_value());
  EXPECT_EQ(r->mock_response.content, "c");
  EXPECT_EQ(r->difficulty, "L1");
  EXPECT_EQ(r->case_dir, root / "a");
}

// The report frames the place: its line and column, then the reason.
TEST(CaseReaderTest, RefusalsNameThePlaceAndTheReason) {
  struct Row {
    const char* toml;
    const char* line_column;
    const char* reason;
  } rows[] = {
      // A wrong type beats a missing key, and keys are read in byte order (`evaluators` before
      // `name`).
      {"name = 1\nevaluators = \"x\"\n", "line 2, column 14",
       "invalid type: string \"x\", expected a sequence"},
      {"name = 1\n", "line 1, column 8", "invalid type: integer `1`, expected a string"},
      {"description = \"d\"\n", "line 1, column 1", "missing field `name`"},
      {"name = \"n\"\ndescription = \"d\"\nlanguage = \"l\"\nevaluators = []\n", "line 1, column 1",
       "missing field `prompt`"},
      {"name = \"n\"\ndescription = \"d\"\nlanguage = \"l\"\nprompt = \"p\"\nevaluators = []\n",
       "line 1, column 1", "missing field `mock_response`"},
      {"name = \"n\"\ndescription = \"d\"\nlanguage = \"l\"\nprompt = \"p\"\nevaluators = []\n"
       "[mock_response]\nother = 1\n",
       "line 6, column 1", "missing field `content`"},
      {"evaluators = [\"a\", 2]\n", "line 1, column 20",
       "invalid type: integer `2`, expected a string"},
      {"[output_match]\ntimeout_ms = -1\n", "line 2, column 14",
       "invalid value: integer `-1`, expected u64"},
      {"[output_match]\ntimeout_ms = 1.5\n", "line 2, column 14",
       "invalid type: floating point `1.5`, expected u64"},
      {"[output_match]\ntimeout_ms = 18446744073709551616\n", "line 2, column 14",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"output_match = 3\n", "line 1, column 16",
       "invalid type: integer `3`, expected struct OutputMatch"},
      {"[output_match]\nepsilon = 1e999\n", "line 2, column 11",
       "floating-point number overflowed"},
      // A found number or date-time is named as it is written, and only a table is a record.
      {"name = 0x10\n", "line 1, column 8", "invalid type: integer `0x10`, expected a string"},
      {"name = 1e999\n", "line 1, column 8",
       "invalid type: floating point `1e999`, expected a string"},
      {"expected_output = 1979-05-27\n", "line 1, column 19",
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"output_match = []\n", "line 1, column 16",
       "invalid type: sequence, expected struct OutputMatch"},
      {"[output_match]\ntimeout_ms = 340282366920938463463374607431768211456\n",
       "line 2, column 14", "integer number overflowed"},
      {"name = \"n\nx\n", "line 1", ""},  // the parser's own refusal
  };
  for (const Row& row : rows) {
    TempDir root;
    const std::string dir = make_case(root, "c", row.toml);
    const std::string message = load_error(dir);
    EXPECT_EQ(
        message.rfind("parse " + dir + "/case.toml: TOML parse error at " + row.line_column, 0), 0u)
        << row.toml << "\n"
        << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << row.toml << "\n" << message;
  }
}

TEST(CaseReaderTest, ValuesOfTheOutputMatchTable) {
  TempDir root;
  const std::string toml =
      std::string(kMinimal) +
      "[output_match]\nrun = [\"a\", \"b\"]\ntimeout_ms = 18446744073709551615\n"
      "epsilon = 1\nextract_pattern = \"x\"\nzzz = 1e999\n";
  auto r = load_dir(real_os(), make_case(root, "c", toml));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->output_match.has_value());
  EXPECT_EQ(r->output_match->run, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->output_match->timeout_ms, UINT64_MAX);
  EXPECT_EQ(r->output_match->epsilon, 1.0);
  EXPECT_TRUE(r->output_match->normalize.empty());
}

// An integer too wide for 64 bits still reads as the nearest double.
TEST(CaseReaderTest, EpsilonTakesAnyIntegerAsItsNearestDouble) {
  auto r =
      read_case(std::string(kMinimal) + "[output_match]\nepsilon = -18446744073709551616\n", "c");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->output_match->epsilon, -18446744073709551616.0);
}

TEST(CaseReaderTest, NegativeZeroIsZero) {
  auto r =
      read_case(std::string(kMinimal) + "[output_match]\ntimeout_ms = -0\nepsilon = -0\n", "c");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->output_match->timeout_ms, 0u);
  EXPECT_EQ(r->output_match->epsilon, 0.0);
}

TEST(CaseReaderTest, FileFailures) {
  TempDir root;
  ::mkdir((root / "none").c_str(), 0700);
  EXPECT_EQ(load_error(root / "none"), "missing case.toml in " + root / "none");

  make_case(root, "bad_utf8", "name = \"\xff\"\n");
  EXPECT_EQ(load_error(root / "bad_utf8"), "stream did not contain valid UTF-8");

  ::mkdir((root / "dir").c_str(), 0700);
  ::mkdir((root / "dir/case.toml").c_str(), 0700);
  EXPECT_EQ(load_error(root / "dir"), "Is a directory (os error 21)");

  // Neither a FIFO without a writer nor an endless device stalls or fills memory; a link to one
  // outside the case is not even opened.
  ::mkdir((root / "fifo").c_str(), 0700);
  ASSERT_EQ(::mkfifo((root / "fifo/case.toml").c_str(), 0600), 0);
  EXPECT_NE(load_error(root / "fifo").find("not a regular file"), std::string::npos);
  ::mkdir((root / "zero").c_str(), 0700);
  ASSERT_EQ(::symlink("/dev/zero", (root / "zero/case.toml").c_str()), 0);
  EXPECT_EQ(load_error(root / "zero"), "refusing to read '" + root / "zero/case.toml" +
                                           "': it leads out of '" + root / "zero" + "'");

  put(root / "big/case.toml", std::string(kMaxCaseFileBytes + 1, '#'));
  EXPECT_NE(load_error(root / "big").find("file too large"), std::string::npos);

  put(root / "nows/case.toml", kMinimal);
  EXPECT_EQ(load_error(root / "nows"),
            "case n declares no workspace fixture at " + root / "nows/workspace");
}

// Each failure carries the kind of its situation, which callers go by rather than its text.
TEST(CaseReaderTest, EachFailureHasTheKindOfItsSituation) {
  using Kind = CaseError::Kind;
  TempDir root;
  ::mkdir((root / "none").c_str(), 0700);
  make_case(root, "out", "");
  ::unlink((root / "out/case.toml").c_str());
  ASSERT_EQ(::symlink("/dev/zero", (root / "out/case.toml").c_str()), 0);
  ::mkdir((root / "dir").c_str(), 0700);
  ::mkdir((root / "dir/case.toml").c_str(), 0700);
  make_case(root, "bad_utf8", "name = \"\xff\"\n");
  make_case(root, "parse", "name = 1\n");
  put(root / "nows/case.toml", kMinimal);
  put(root / "outside.toml", kMinimal);
  ::mkdir((root / "hard").c_str(), 0700);
  ASSERT_EQ(::link((root / "outside.toml").c_str(), (root / "hard/case.toml").c_str()), 0);
  const std::pair<const char*, Kind> loads[] = {
      {"none", Kind::MissingCaseFile}, {"out", Kind::OutsideCase},  {"hard", Kind::OutsideCase},
      {"dir", Kind::Unreadable},       {"bad_utf8", Kind::NotUtf8}, {"parse", Kind::Parse},
      {"nows", Kind::NoWorkspace},
  };
  for (const auto& [name, kind] : loads) {
    auto r = load_dir(real_os(), root / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, kind) << name << ": " << r.error().message;
  }

  put(root / "file", "x");
  EXPECT_EQ(load_all(real_os(), root / "nothing").error().kind, Kind::NoCasesDir);
  EXPECT_EQ(load_all(real_os(), root / "file").error().kind, Kind::CasesDirUnlisted);
}

// A case.toml that leads out of its case directory is refused before it is read, so no line of
// the file it names (a credentials file, say) is ever quoted; a link that stays inside the case,
// or a case directory that is itself a link, loads.
TEST(CaseReaderTest, ACaseFileLeadingOutOfItsCaseIsNeverRead) {
  TempDir root;
  put(root / "home/.netrc", "machine example.com login me password hunter2\n");
  make_case(root, "out", "");
  ::unlink((root / "out/case.toml").c_str());
  ASSERT_EQ(::symlink((root / "home/.netrc").c_str(), (root / "out/case.toml").c_str()), 0);
  const std::string error = load_error(root / "out");
  EXPECT_EQ(error, "refusing to read '" + root / "out/case.toml" + "': it leads out of '" +
                       root / "out" + "'");
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  make_case(root, "up", "");
  ::unlink((root / "up/case.toml").c_str());
  ASSERT_EQ(::symlink("../out/case.toml", (root / "up/case.toml").c_str()), 0);
  EXPECT_EQ(load_error(root / "up"), "refusing to read '" + root / "up/case.toml" +
                                         "': it leads out of '" + root / "up" + "'");

  make_case(root, "in", "");
  put(root / "in/real.toml", kMinimal);
  ::unlink((root / "in/case.toml").c_str());
  ASSERT_EQ(::symlink("real.toml", (root / "in/case.toml").c_str()), 0);
  EXPECT_EQ(load_error(root / "in"), "<loaded>");
  ASSERT_EQ(::symlink((root / "in").c_str(), (root / "linked").c_str()), 0);
  EXPECT_EQ(load_error(root / "linked"), "<loaded>");
}

// The case file is taken as it is when it is opened: swapped just before that for a link to a
// credentials file, or for another name of it, it is refused and no line of it is quoted; nor when
// that other name is taken away again before the file's links are counted, which leaves the file
// opened with one name, outside.
TEST(CaseReaderTest, ACaseFileSwappedWhileItIsOpenedIsNeverQuoted) {
  TempDir root;
  const std::string secret = root / "home/.netrc";
  put(secret, "machine h login me password hunter2\n");
  const std::string dir = make_case(root, "c", kMinimal);
  const std::string toml = dir + "/case.toml";
  auto replace = [&](auto make) {
    ::unlink(toml.c_str());
    ASSERT_EQ(make(secret.c_str(), toml.c_str()), 0);
  };
  auto fresh = [&] {
    ::unlink(toml.c_str());
    put(toml, kMinimal);
  };
  struct Swap {
    std::function<void()> before_open, before_counting;
    std::string message;
  } swaps[] = {
      {[&] { replace(::symlink); }, [] {},
       "refusing to read '" + toml + "': it leads out of '" + dir + "'"},
      {[&] { replace(::link); }, [] {}, "refusing to read '" + toml + "': it has 2 hard links"},
      {[&] { replace(::link); }, fresh,
       "refusing to read '" + toml + "': it was replaced while it was opened"},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.message);
    testing::FaultyOs os;
    for (auto call : {testing::Call::Open, testing::Call::Openat, testing::Call::Openat2})
      os.act(call, "*/case.toml", swap.before_open);
    os.act(testing::Call::Fstat, "*/case.toml", swap.before_counting);
    auto r = load_dir(os, dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CaseError::Kind::OutsideCase);
    EXPECT_EQ(r.error().message, swap.message);
    EXPECT_EQ(os.bytes_read, 0u);
    fresh();
  }
}

// The kernel takes a replaced file's name away a moment after it lowers the file's count, so the
// name is looked at again once the file is read: replaced meanwhile, it is refused.
TEST(CaseReaderTest, ACaseFileReplacedWhileItIsReadIsRefused) {
  TempDir root;
  const std::string dir = make_case(root, "c", kMinimal);
  const std::string toml = dir + "/case.toml";
  testing::FaultyOs os;
  os.act(testing::Call::Read, toml, [&] {
    ::unlink(toml.c_str());
    put(toml, kMinimal);
  });
  auto r = load_dir(os, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CaseError::Kind::OutsideCase);
  EXPECT_EQ(r.error().message,
            "refusing to read '" + toml + "': it was replaced while it was opened");
}

// Without the kernel's confined open no link is followed at all; a plain case file still loads.
TEST(CaseReaderTest, WithoutAConfinedOpenNoLinkIsFollowed) {
  TempDir root;
  testing::FaultyOs os;
  os.fail(testing::Call::Openat2, "", ENOSYS, 1, /*sticky=*/true);
  ASSERT_TRUE(load_dir(os, make_case(root, "plain", kMinimal)).ok());
  const std::string dir = make_case(root, "in", "");
  put(dir + "/real.toml", kMinimal);
  ::unlink((dir + "/case.toml").c_str());
  ASSERT_EQ(::symlink("real.toml", (dir + "/case.toml").c_str()), 0);
  auto r = load_dir(os, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CaseError::Kind::OutsideCase);
  EXPECT_EQ(r.error().message, "refusing to read '" + dir + "/case.toml': it is a symbolic link");
}

// Each failing call of the file's reading reports the system's own text, and nothing else; one
// that leaves the file unchecked refuses it with that text.
TEST(CaseReaderTest, FailingCallsReportTheSystemsText) {
  TempDir root;
  const std::string dir = make_case(root, "c", kMinimal);
  using testing::Call;
  const std::string refusing = "refusing to read '" + dir + "/case.toml': ";
  for (auto [call, path, error, message] : {
           std::tuple<Call, std::string, int, std::string>{Call::Open, dir, EACCES,
                                                           "Permission denied (os error 13)"},
           {Call::Openat2, dir + "/case.toml", EACCES, "Permission denied (os error 13)"},
           {Call::Fstat, dir + "/case.toml", EIO, "Input/output error (os error 5)"},
           {Call::Read, dir + "/case.toml", EIO, "Input/output error (os error 5)"},
           // Without /proc nothing tells whether the file's name is still there.
           {Call::Readlink, "/proc/self/fd/*", ENOENT,
            refusing + "No such file or directory (os error 2)"},
       }) {
    testing::FaultyOs os;
    os.fail(call, path, error);
    auto r = load_dir(os, dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }
  testing::FaultyOs os;
  os.fail(Call::Stat, "*/workspace", ENOENT);
  auto r = load_dir(os, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "case n declares no workspace fixture at " + dir + "/workspace");
}

TEST(CaseReaderTest, LoadAllOrderAndSkips) {
  TempDir root;
  for (const char* name : {"b", "a10", "a2", "A"}) {
    make_case(root, name, std::string(kMinimal) + "description_ = 0\n");
  }
  ::mkdir((root / "empty").c_str(), 0700);
  put(root / "file", "x");
  ASSERT_EQ(::symlink("missing", (root / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("b", (root / "link_to_b").c_str()), 0);
  auto r = load_all(real_os(), root.path);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<std::string> dirs;
  for (const TestCase& c : *r) dirs.push_back(c.case_dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{root / "A", root / "a10", root / "a2", root / "b",
                                            root / "link_to_b"}));

  put(root / "c/case.toml", kMinimal);  // no workspace: the whole call fails
  auto failed = load_all(real_os(), root.path);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "case n declares no workspace fixture at " + root / "c/workspace");

  auto missing = load_all(real_os(), root / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "cases dir does not exist: " + root / "nothing");
  auto file = load_all(real_os(), root / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zirm::eval
