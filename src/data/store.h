// The tabular data store: CSV-derived tables in one SQLite database file, reached through one
// connection per store. A store is opened for one job (a load, a query or a summary) and dropped
// afterwards, which closes the connection; it keeps no cache of tables, schemas or results.
//
// Threading: a store may be used from any thread, one operation at a time; every operation holds
// the store's lock for its whole run. The connection is opened without SQLite's own mutex and is
// never shared with another store. Two stores on the same file coordinate only through SQLite's
// file locks.
#ifndef ZIRM_DATA_STORE_H_
#define ZIRM_DATA_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/os.h"
#include "data/data_error.h"
#include "data/ingest.h"
#include "data/query.h"
#include "data/summary.h"

struct sqlite3;

namespace zirm::data {

// Asked while a store's statements run or wait for another connection's lock whether to give up:
// at the latest every kStopCheckMs. Once it has answered true, it is not asked again: the
// statement running is interrupted, what it wrote undone (the summary's read transaction too),
// and the operation, or the open, fails with Sqlite "interrupted".
using StopCheck = FunctionRef<bool()>;
inline constexpr auto kNeverStop = [] { return false; };
inline constexpr uint64_t kStopCheckMs = 100;

// The three store operations. Each returns its result or the DataError its header names.
class DataStore {
 public:
  virtual ~DataStore() = default;
  // Loads the CSV file at `csv_path` (file-system bytes) into `table` (ingest.h). The report and
  // `__datasets` record the path as text, invalid UTF-8 replaced by U+FFFD.
  virtual DResult<IngestReport> ingest_csv(const std::string& csv_path, std::string_view table) = 0;
  // Runs one statement, keeping at most `row_cap` rows (query.h).
  virtual DResult<QueryResult> query(std::string_view sql, uint64_t row_cap) = 0;
  // Describes `table` and its columns (summary.h).
  virtual DResult<TableSummary> summarize(std::string_view table) = 0;
};

class SqliteBackend final : public DataStore {
 public:
  // Opens the database at `path`, a plain file-system path (never a URI; ":memory:" is SQLite's
  // in-memory database):
  //   0. refuses a path holding a NUL before anything is made: Io "file name contained an
  //      unexpected NUL byte" when the NUL is in its directory part, else Sqlite "nul byte found
  //      in provided data at position: {n}";
  //   1. creates the parent directory and its missing ancestors (0777 before the umask);
  //      failure: Io with the system's text;
  //   2. opens the file read-write, creating it, without SQLite's mutex, with defensive mode on,
  //      extension loading off and no attached databases allowed; its statements wait up to
  //      5 seconds for another connection's lock, and ask `stop` meanwhile and while they work;
  //   3. asks for write-ahead logging; when it takes, sets synchronous=NORMAL; when SQLite reports
  //      another mode, warns "journal_mode=WAL did not take; keeping synchronous=FULL" (field
  //      `mode`); when SQLite refuses with a locking-protocol or disk I/O error, warns "SQLite
  //      refused WAL (network filesystem?); data.db is running on the slower journal_mode=DELETE
  //      fallback" (field `error`) and sets journal_mode=DELETE; any other failure fails the open;
  //   4. creates the bookkeeping table `__datasets` when missing.
  // Any SQLite failure is Sqlite with SQLite's message; the connection is closed again.
  // The store's own system calls (the directories, the CSV files, the clock) go through `os`;
  // SQLite opens and writes the database file itself. `os` and `stop` must outlive the store.
  static DResult<SqliteBackend> open(Os& os, std::string_view path, StopCheck stop = kNeverStop);

  DResult<IngestReport> ingest_csv(const std::string& csv_path, std::string_view table) override;
  DResult<QueryResult> query(std::string_view sql, uint64_t row_cap) override;
  DResult<TableSummary> summarize(std::string_view table) override;

 private:
  class Stopping;
  struct Connection;
  // `result`, or "interrupted" once the stop check has asked to stop.
  template <class T>
  DResult<T> unless_stopped(DResult<T> result) const;
  explicit SqliteBackend(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

// A whole load into the database at `db_path`: `csv_path` is checked first, so that a path that
// cannot name a file (check_csv_path) is refused before the database is opened or created; then
// the store is opened and ingest_csv runs.
DResult<IngestReport> load_csv_into(Os& os, std::string_view db_path, const std::string& csv_path,
                                    std::string_view table);

// `name` as a double-quoted SQL identifier, every double quote in it doubled.
std::string quote_ident(std::string_view name);

// The check a table name passes before a load: InvalidIdentifier carrying `name` when it is empty,
// holds a double quote or a NUL, is `__datasets` in any ASCII case (the bookkeeping table), or
// starts with `sqlite_` in any ASCII case (names SQLite keeps for itself).
DStatus validate_identifier(std::string_view name);

// Writes the bookkeeping row of one load, replacing an earlier row of the same table. SQLite's
// table names ignore ASCII case (and only ASCII case), so a row naming the table in another ASCII
// case is the same table's and goes too. Sqlite on failure.
DStatus upsert_dataset_row(sqlite3* db, std::string_view table_name, std::string_view source,
                           int64_t row_count, int64_t ingested_at);

// What the open does with the answer to its request for write-ahead logging: `ok` tells whether
// the statement succeeded, `text` is the mode SQLite read back or, on failure, the error's text.
enum class JournalStep { UseWal, KeepMode, FallBackToDelete, Fail };
JournalStep journal_step(bool ok, std::string_view text);

// The diagnostics target of the store's warnings.
inline constexpr std::string_view kStoreTarget = "zirm_data::store::sqlite";

}  // namespace zirm::data

#endif  // ZIRM_DATA_STORE_H_
