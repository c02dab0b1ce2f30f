/*
 * Tests the SQLite store on temporary directories: opening and its failures, journal negotiation,
 * identifier checks, bookkeeping upserts, loads that fail part-way, the load time and the stop
 * check. Most tests open a store with the real Os and read back through `rows_of`, which flattens
 * a query result, or its error text, into one comparable string. Loads meant to fail often run
 * through `ingest` on a second raw connection to the same file, while the store's own connection
 * then checks that the earlier table and its `__datasets` row are unchanged. FaultyOs and
 * TwoPassFile inject system-call failures and a file that changes between the two passes of a
 * load.
 */
#include "data/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/os_fault_test_support.h"
#include "data/internal/diagnostics.h"

namespace zirm::data {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under the system temp directory, mkdtemp filling in the XXXXXX, and
// removes it with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zirm-data-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Joins with a plain '/', so `dir / "a/b/c.db"` can name nested paths that do not exist yet.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text) {
  // Binary mode writes the bytes unchanged, with no newline translation.
  std::ofstream(path, std::ios::binary) << text;
}

// Collects each warning while `remember` is the sink, as "target | message | field=value", so
// whole strings can be compared.
std::vector<std::string> seen_warnings;
void remember(const Warning& w) {
  seen_warnings.push_back(std::string(w.target) + " | " + std::string(w.message) + " | " +
                          std::string(w.field) + "=" + std::string(w.value));
}

// Every row of `sql`, cells joined by ",", rows by ";"; or the error's display text.
std::string rows_of(SqliteBackend& store, const std::string& sql) {
  // The cap of 1000 lies above the row counts these tests read back, so nothing is truncated.
  auto r = store.query(sql, 1000);
  // A failure yields its display text, so errors and rows compare the same way; a statement
  // without rows yields "".
  if (!r.ok()) return r.error().display();
  std::string out;
  for (uint64_t row = 0; row < r->row_count; ++row) {
    for (size_t c = 0; c < r->columns.size(); ++c) {
      // Cells are row-major: row 1 of a 2-column result starts at index 2.
      const Cell& cell = r->cells[row * r->columns.size() + c];
      if (c > 0) out += ",";
      switch (cell.kind) {
        case Cell::Kind::Null:
          out += "null";
          break;
        case Cell::Kind::Integer:
          out += std::to_string(r->integer(cell));
          break;
        case Cell::Kind::Real:
          // std::to_string prints six decimals, e.g. 1.5 as "1.500000".
          out += std::to_string(r->real(cell));
          break;
        case Cell::Kind::Text:
          out += r->text(cell);
          break;
      }
    }
    out += ";";
  }
  return out;
}

SqliteBackend open_ok(const std::string& path) {
  auto store = SqliteBackend::open(real_os(), path);
  // Reports the open's error text when it fails.
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
  return std::move(store).value();
}

TEST(DataStore, JournalNegotiation) {
  // Each case is (ok, text, expected step). "WAL" matches in any case, "walrus" fails the length-3
  // check and keeps its mode, and failure texts match by lower-cased substring, so "disk I/O
  // error" falls back while "database is locked" fails.
  const std::tuple<bool, const char*, JournalStep> cases[] = {
      {true, "wal", JournalStep::UseWal},
      {true, "WAL", JournalStep::UseWal},
      {true, "memory", JournalStep::KeepMode},
      {true, "delete", JournalStep::KeepMode},
      {true, "walrus", JournalStep::KeepMode},
      {false, "disk I/O error", JournalStep::FallBackToDelete},
      {false, "locking protocol", JournalStep::FallBackToDelete},
      {false, "database is locked", JournalStep::Fail},
      {false, "file is not a database", JournalStep::Fail},
  };
  for (const auto& [ok, text, step] : cases) EXPECT_EQ(journal_step(ok, text), step) << text;
}

TEST(DataStore, OpeningCreatesTheFileInWalModeOrWarnsForMemory) {
  TempDir dir;
  seen_warnings.clear();
  set_warning_sink(remember);
  {
    SqliteBackend store = open_ok(dir / "data.db");
    // The file keeps WAL, and sqlite_master lists __datasets plus the automatic index SQLite
    // builds for its TEXT PRIMARY KEY.
    EXPECT_EQ(rows_of(store, "PRAGMA journal_mode"), "wal;");
    EXPECT_EQ(rows_of(store, "SELECT name FROM sqlite_master"),
              "__datasets;sqlite_autoindex___datasets_1;");
  }
  EXPECT_TRUE(seen_warnings.empty());
  {
    SqliteBackend again = open_ok(dir / "data.db");
    // synchronous is a per-connection setting, so the reopened file, already in WAL, gets NORMAL
    // set again by this open.
    EXPECT_EQ(rows_of(again, "PRAGMA synchronous"), "1;");  // NORMAL
  }
  {
    // An in-memory database answers "memory" to the WAL request: KeepMode, one warning, and the
    // open still succeeds with __datasets created.
    SqliteBackend memory = open_ok(":memory:");
    EXPECT_EQ(rows_of(memory, "SELECT count(*) FROM __datasets"), "0;");
  }
  set_warning_sink(nullptr);
  // Only the in-memory open warned; both opens of the file stayed silent.
  EXPECT_EQ(seen_warnings,
            std::vector<std::string>{"zirm_data::store::sqlite | journal_mode=WAL did not take; "
                                     "keeping synchronous=FULL | mode=memory"});
}

TEST(DataStore, OpeningFailures) {
  TempDir dir;
  // The missing directories a and b are made before SQLite creates c.db.
  SqliteBackend nested = open_ok(dir / "a/b/c.db");
  EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c.db"));

  write_file(dir / "plain", "x");
  // `plain` is a file, so making plain/b fails with ENOTDIR, reported as Io with the system's
  // text.
  auto blocked = SqliteBackend::open(real_os(), dir / "plain/b/c.db");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display(), "io error: Not a directory (os error 20)");
  // The directories are made through the store's Os.
  testing::FaultyOs refused;
  refused.fail(testing::Call::Mkdir, "*/d/e", EACCES);
  auto unmade = SqliteBackend::open(refused, dir / "d/e/f.db");
  ASSERT_FALSE(unmade.ok());
  EXPECT_EQ(unmade.error().display(), "io error: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir / "d"));

  // 4096 bytes of 'x' carry no SQLite header; the first statement, the WAL request, fails with
  // "file is not a database", which journal_step maps to Fail, so the open fails.
  write_file(dir / "text.db", std::string(4096, 'x'));
  auto text = SqliteBackend::open(real_os(), dir / "text.db");
  ASSERT_FALSE(text.ok());
  // SQLite's own texts vary between versions: the prefix and the key phrase are what count.
  EXPECT_EQ(text.error().display().rfind("sqlite error: ", 0), 0u);
  EXPECT_NE(text.error().display().find("not a database"), std::string::npos);

  // The NUL sits at index 1 of a path with no directory part, so the Sqlite error with its
  // position applies rather than Io.
  auto nul = SqliteBackend::open(real_os(), std::string("x\0y.db", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().display(), "sqlite error: nul byte found in provided data at position: 1");
}

TEST(DataStore, IdentifiersAreQuotedAndTableNamesChecked) {
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident(""), "\"\"");
  EXPECT_EQ(quote_ident("a b"), "\"a b\"");
  // These pass: "__datasets2" is not exactly 10 bytes, "_sqlite_x" does not start with the
  // reserved prefix, "sqlite" lacks its underscore, and non-ASCII letters and punctuation are
  // allowed.
  for (std::string_view ok : {"t", "a b", "x.y", "été", "__datasets2", "_sqlite_x", "sqlite"}) {
    EXPECT_TRUE(validate_identifier(ok).ok()) << ok;
  }
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a\"b"), std::string_view("a\0b", 3),
        std::string_view("__datasets"), std::string_view("__DataSets"),
        std::string_view("sqlite_master"), std::string_view("SQLite_x")}) {
    auto r = validate_identifier(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Every refusal shares one message, the rejected name between backticks.
    EXPECT_EQ(r.error().display(),
              "invalid SQL identifier `" + std::string(bad) +
                  "`: table names may not be empty or contain NUL / double-quote characters");
  }
}

TEST(DataStore, UpsertKeepsOneRowPerTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Builds __datasets by hand on a raw in-memory connection, with the store's columns, so
  // upsert_dataset_row runs without a store.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE __datasets (table_name TEXT PRIMARY KEY, source TEXT, "
                         "row_count INTEGER NOT "
                         "NULL, ingested_at INTEGER NOT NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(upsert_dataset_row(db, "t", "a.csv", 1, 10).ok());
  // The same table again: t's row is updated in place to (b.csv, 2, 20) rather than a second row
  // added.
  ASSERT_TRUE(upsert_dataset_row(db, "t", "b.csv", 2, 20).ok());
  ASSERT_TRUE(upsert_dataset_row(db, "u", "c.csv", 3, 30).ok());
  // SQLite's names fold ASCII letters only: "U" is the table "u", while "\u00c4" and "\u00e4" are
  // two tables.
  ASSERT_TRUE(upsert_dataset_row(db, "U", "d.csv", 4, 40).ok());
  ASSERT_TRUE(upsert_dataset_row(db, "\u00c4", "e.csv", 5, 50).ok());
  ASSERT_TRUE(upsert_dataset_row(db, "\u00e4", "f.csv", 6, 60).ok());
  std::string rows;
  sqlite3_exec(
      db, "SELECT * FROM __datasets ORDER BY table_name",
      [](void* out, int n, char** v, char**) {
        // Appends each row's values, joined by "," and ended by ";"; every value here is non-null.
        for (int i = 0; i < n; ++i)
          *static_cast<std::string*>(out) += std::string(v[i]) + (i + 1 < n ? "," : ";");
        return 0;
      },
      &rows, nullptr);
  // ORDER BY compares bytes: "U" (0x55) before "t" (0x74) before the two-byte UTF-8 letters. The
  // row "u" is gone, replaced by its newer spelling "U".
  EXPECT_EQ(rows, "U,d.csv,4,40;t,b.csv,2,20;\u00c4,e.csv,5,50;\u00e4,f.csv,6,60;");
  sqlite3_close(db);
}

// A CSV file whose second pass reads `second` instead of `first`, optionally failing part-way, and
// which may report itself changed.
class TwoPassFile final : public CsvFile {
 public:
  TwoPassFile(std::string first, std::string second, size_t fail_at = SIZE_MAX,
              bool unchanged = true)
      : texts_{std::move(first), std::move(second)}, fail_at_(fail_at), unchanged_(unchanged) {}
  DResult<ByteSource*> rewind() override {
    // The first rewind reads `first` and never fails; every later one reads `second`, and only the
    // second honours `fail_at`. emplace destroys the previous Source, so a pointer from an earlier
    // rewind must not be used after the next.
    source_.emplace(texts_[std::min<size_t>(passes_, 1)], passes_ == 1 ? fail_at_ : SIZE_MAX);
    ++passes_;
    return static_cast<ByteSource*>(&*source_);
  }
  bool unchanged() override { return unchanged_; }

 private:
  struct Source final : ByteSource {
    Source(const std::string& t, size_t fail_at) : text(t), fail_at(fail_at) {}
    ssize_t read(char* buf, size_t n) override {
      // Reads are cut short at fail_at, so exactly fail_at bytes come through before -EIO; at the
      // end of the text k is 0, which reads as end of file.
      if (at >= fail_at) return -EIO;
      const size_t k = std::min({n, text.size() - at, fail_at - at});
      std::memcpy(buf, text.data() + at, k);
      at += k;
      return static_cast<ssize_t>(k);
    }
    std::string text;
    size_t fail_at;
    size_t at = 0;
  };
  std::string texts_[2];
  size_t fail_at_;
  bool unchanged_;
  size_t passes_ = 0;
  std::optional<Source> source_;
};

// Any failure during the second pass rolls the whole load back: the old table, its rows and its
// bookkeeping row stay as they were.
TEST(DataStore, AFailedSecondPassKeepsThePreviousTable) {
  TempDir dir;
  SqliteBackend store = open_ok(dir / "data.db");
  const std::string good = "a,b\n1,x\n2,y\n";
  {
    TwoPassFile file(good, good);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data.db").c_str(), &db), SQLITE_OK);
    // Loads the old table through ingest on a second connection, then pins ingested_at to 1 so the
    // bookkeeping row compares as a fixed string.
    ASSERT_TRUE(ingest(db, file, "old.csv", "t", real_os()).ok());
    sqlite3_exec(db, "UPDATE __datasets SET ingested_at = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string before_rows = rows_of(store, "SELECT * FROM t");
  const std::string before_books = rows_of(store, "SELECT * FROM __datasets");
  ASSERT_EQ(before_rows, "1,x;2,y;");
  ASSERT_EQ(before_books, "t,old.csv,2,1;");

  const std::string big = [] {
    std::string s = "a,b\n";
    for (int i = 0; i < 5000; ++i) s += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    return s;
  }();
  std::string changed_cell = big;
  // Replaces the 6 bytes "\n4000," so that row reads "4x00,v4000": same length and row count, only
  // one cell's content differs, and the load must still report the file as changed.
  changed_cell.replace(changed_cell.find("\n4000,"), 6, "\n4x00,");
  // TwoPassFile is held by value, so each case owns its pass counter; the loop takes cases by
  // non-const reference because rewind advances it.
  struct Case {
    const char* what;
    TwoPassFile file;
    std::string expected;
  } cases[] = {
      {"read failure", TwoPassFile(big, big, big.size() / 2),
       "csv error: Input/output error (os error 5)"},
      {"cell no longer an integer", TwoPassFile(big, changed_cell),
       "csv error: the file changed while it was being loaded"},
      {"more rows", TwoPassFile(good, good + "3,z\n"),
       "csv error: the file changed while it was being loaded"},
      {"fewer rows", TwoPassFile(big, good),
       "csv error: the file changed while it was being loaded"},
      {"other header", TwoPassFile(good, "a,c\n1,x\n2,y\n"),
       "csv error: the file changed while it was being loaded"},
      {"file replaced", TwoPassFile(good, good, SIZE_MAX, false),
       "csv error: the file changed while it was being loaded"},
  };
  for (Case& c : cases) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data.db").c_str(), &db), SQLITE_OK);
    auto r = ingest(db, c.file, "new.csv", "t", real_os());
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << c.what;  // nothing left open
    sqlite3_close(db);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.expected) << c.what;
    // Read through the store's own connection, which stayed open across the failed load.
    EXPECT_EQ(rows_of(store, "SELECT * FROM t"), before_rows) << c.what;
    EXPECT_EQ(rows_of(store, "SELECT * FROM __datasets"), before_books) << c.what;
  }
}

// A real file whose system calls fail one at a time: each failure is the load's error, with the
// system's text, and the table loaded before stays as it was, its file closed.
TEST(DataStore, AFailingSystemCallOnTheFileFailsTheLoadAndKeepsThePreviousTable) {
  using testing::Call;
  using testing::FaultyOs;
  TempDir dir;
  SqliteBackend store = open_ok(dir / "data.db");
  const std::string csv = dir / "new.csv";
  write_file(dir / "old.csv", "a,b\n1,x\n2,y\n");
  // The earlier table, loaded through the store, whose rows and bookkeeping every case must leave
  // intact.
  ASSERT_TRUE(store.ingest_csv(dir / "old.csv", "t").ok());
  const std::string before_rows = rows_of(store, "SELECT * FROM t");
  const std::string before_books = rows_of(store, "SELECT table_name, source FROM __datasets");
  write_file(csv, "a,b\n3,z\n");

  // Fails `call` on the file once the second pass has started.
  const auto in_second_pass = [&](FaultyOs& os, Call call) {
    // The action runs at the second Seek on csv, the second rewind; only then is `call` armed with
    // EIO, so every earlier call goes through.
    os.act(
        Call::Seek, csv, [&os, &csv, call] { os.fail(call, csv, EIO); }, 2);
  };
  const std::string io = "csv error: Input/output error (os error 5)";
  // A failing status check after the second pass reads as "the file changed" rather than EIO;
  // every other failure carries the system's text.
  struct Case {
    const char* what;
    std::function<void(FaultyOs&)> arm;
    std::string expected;
  } cases[] = {
      {"open", [&](FaultyOs& os) { os.fail(Call::Open, csv, EACCES); },
       "csv error: Permission denied (os error 13)"},
      {"status at open", [&](FaultyOs& os) { os.fail(Call::Fstat, csv, EIO); }, io},
      {"first rewind", [&](FaultyOs& os) { os.fail(Call::Seek, csv, EIO); }, io},
      {"first pass read", [&](FaultyOs& os) { os.fail(Call::Read, csv, EIO); }, io},
      {"second rewind", [&](FaultyOs& os) { os.fail(Call::Seek, csv, EIO, 2); }, io},
      {"second pass read", [&](FaultyOs& os) { in_second_pass(os, Call::Read); }, io},
      {"status after the second pass", [&](FaultyOs& os) { in_second_pass(os, Call::Fstat); },
       "csv error: the file changed while it was being loaded"},
  };
  for (const Case& c : cases) {
    FaultyOs os;
    c.arm(os);
    // Stays "<ok>" when the load succeeds, so a case that should have failed shows in the
    // mismatch.
    std::string failure = "<ok>";
    {
      // Only the CSV file goes through the faulty Os; ingest gets the real Os and SQLite opens the
      // database itself.
      auto file = open_csv_file(os, csv);
      if (!file.ok()) {
        failure = file.error().display();
      } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "data.db").c_str(), &db), SQLITE_OK);
        auto r = ingest(db, **file, csv, "t", real_os());
        sqlite3_close(db);
        if (!r.ok()) failure = r.error().display();
      }
    }
    EXPECT_EQ(failure, c.expected) << c.what;
    // Every path, a failed open_csv_file included, must have closed the file through the faulty
    // Os.
    EXPECT_EQ(os.open_files(), 0) << c.what;
    EXPECT_EQ(rows_of(store, "SELECT * FROM t"), before_rows) << c.what;
    EXPECT_EQ(rows_of(store, "SELECT table_name, source FROM __datasets"), before_books) << c.what;
  }

  // An interrupted read is made again, where giving up would fail the load with "Interrupted
  // system call (os error 4)".
  FaultyOs os;
  os.fail(Call::Read, csv, EINTR);
  auto file = open_csv_file(os, csv);
  ASSERT_TRUE(file.ok()) << file.error().display();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data.db").c_str(), &db), SQLITE_OK);
  auto r = ingest(db, **file, csv, "t", real_os());
  sqlite3_close(db);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The retried load replaced the old table, so only the new file's row remains.
  EXPECT_EQ(rows_of(store, "SELECT * FROM t"), "3,z;");
}

// The load's time in __datasets is the wall clock of the store's Os in whole seconds, 0 before the
// epoch.
TEST(DataStore, TheLoadTimeIsTheWallClockOfItsOs) {
  // Seconds are truncated, not rounded: 1700000000.999999999 s records 1700000000, and a clock 5 s
  // before the epoch records 0.
  struct Case {
    timespec clock;
    const char* expected;
  } cases[] = {
      {{1700000000, 999999999}, "1700000000"},
      {{0, 0}, "0"},
      {{-5, 0}, "0"},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps __datasets to a single row.
    TempDir dir;
    write_file(dir / "a.csv", "a\n1\n");
    testing::FaultyOs os;
    // The store reads the load time from the Os it was opened with, here this one with its fixed
    // wall clock.
    os.wall_clock = c.clock;
    auto store = SqliteBackend::open(os, dir / "data.db");
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto r = store->ingest_csv(dir / "a.csv", "t");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(rows_of(*store, "SELECT ingested_at FROM __datasets"), std::string(c.expected) + ";")
        << c.clock.tv_sec;
  }
}

// A stop check that asks to stop from its `stop_at`-th question on, and counts the questions.
struct CountingStop {
  // 1 stops at the first question; 2 answers go-on once, then stops.
  int stop_at = 1;
  int asked = 0;
  bool operator()() { return ++asked >= stop_at; }
};

// A recursive CTE with no end condition yields rows forever, so only an interrupt ends a statement
// built on it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";

// A statement that would never end is interrupted once the store's stop check asks to stop,
// undoing what it wrote; an answer to go on lets it go on until the next question.
TEST(DataStore, AStopCheckInterruptsAnEndlessStatement) {
  TempDir dir;
  const std::string path = dir / "data.db";
  {
    SqliteBackend setup = open_ok(path);
    ASSERT_EQ(rows_of(setup, "CREATE TABLE t (x INTEGER)"), "");
    ASSERT_EQ(rows_of(setup, "INSERT INTO t VALUES (1), (2)"), "");
    ASSERT_EQ(rows_of(setup, "CREATE VIEW endless AS " + std::string(kEndless) + "SELECT x FROM c"),
              "");
  }
  // Never yields a row, so the query runs without returning until it is stopped.
  const std::string never_a_row = std::string(kEndless) + "SELECT x FROM c WHERE x < 0";
  // Inserts forever; the interrupt must undo every row it wrote, checked at the end by t still
  // holding only 1 and 2.
  const std::string endless_insert =
      std::string(kEndless) + "INSERT INTO t SELECT x FROM c WHERE x % 1000 = 0";
  for (const int stop_at : {1, 2}) {
    for (const std::string& sql : {never_a_row, endless_insert, std::string()}) {
      // Declared before the store, so it is destroyed after it and outlives the store's reference
      // to it.
      CountingStop stop{.stop_at = stop_at};
      auto store = SqliteBackend::open(real_os(), path, stop);
      ASSERT_TRUE(store.ok()) << store.error().display();
      // The empty text stands for the summary of the endless view.
      auto failure =
          sql.empty() ? store->summarize("endless").error() : store->query(sql, 10).error();
      EXPECT_EQ(failure.display(), "sqlite error: interrupted") << sql;
      // Exactly stop_at questions: the open asks none, and after answering true the check is not
      // asked again.
      EXPECT_EQ(stop.asked, stop_at);
    }
  }
  SqliteBackend after = open_ok(path);
  EXPECT_EQ(rows_of(after, "SELECT x FROM t"), "1;2;");
  // The summary's row count agrees with the two original rows.
  EXPECT_EQ(after.summarize("t")->row_count, 2u);
}

// The stop check is asked while a store waits for another connection's lock, too.
TEST(DataStore, AStopCheckEndsTheWaitForALock) {
  TempDir dir;
  const std::string path = dir / "data.db";
  {
    SqliteBackend setup = open_ok(path);
    ASSERT_EQ(rows_of(setup, "CREATE TABLE t (x INTEGER)"), "");
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // The holder keeps an exclusive lock with an uncommitted insert, so every statement of the
  // store's connection finds the file busy.
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  CountingStop stop;
  // The open's first statement waits in the busy handler; its waits of 1, 2, 5, 10, 15, 20 and 25
  // ms add up to 78 ms, so several retries pass before the first question at kStopCheckMs, far
  // inside the 5000 ms timeout, and stopping turns the busy failure into "interrupted".
  auto store = SqliteBackend::open(real_os(), path, stop);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().display(), "sqlite error: interrupted");
  EXPECT_EQ(stop.asked, 1);
  sqlite3_close(holder);  // rolls the holder's insert back
  SqliteBackend after = open_ok(path);
  EXPECT_EQ(rows_of(after, "SELECT count(*) FROM t"), "0;");
}

}  // namespace
}  // namespace zirm::data
