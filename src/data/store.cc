#include "data/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "common/common_error.h"
#include "data/internal/diagnostics.h"
#include "data/internal/sqlite_util.h"

namespace zirm::data {

namespace {

constexpr std::string_view kCreateDatasets =
    "CREATE TABLE IF NOT EXISTS __datasets (\n"
    "    table_name  TEXT PRIMARY KEY,\n"
    "    source      TEXT,\n"
    "    row_count   INTEGER NOT NULL,\n"
    "    ingested_at INTEGER NOT NULL\n"
    ")";

constexpr std::string_view kUpsertDataset =
    "INSERT INTO __datasets (table_name, source, row_count, ingested_at)\n"
    "    VALUES (?1, ?2, ?3, ?4)\n"
    "    ON CONFLICT(table_name) DO UPDATE SET\n"
    "    source = excluded.source,\n"
    "    row_count = excluded.row_count,\n"
    "    ingested_at = excluded.ingested_at";

// Rows of the table's other spellings: SQLite's NOCASE folds ASCII letters only, as its names do.
constexpr std::string_view kForgetOtherSpellings =
    "DELETE FROM __datasets WHERE table_name = ?1 COLLATE NOCASE AND table_name <> ?1";

// How long a statement waits for another connection's lock before it fails with "database is
// locked", and the steps it waits in (SQLite's own busy timeout's).
constexpr uint64_t kBusyTimeoutMs = 5000;
constexpr uint8_t kBusyStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// The virtual machine steps between two looks at the clock: a few microseconds of work, so that
// reading the clock costs next to nothing while a stop is still seen within kStopCheckMs.
constexpr int kStepsPerLook = 1000;

int authorize(void*, int action, const char*, const char* function, const char*, const char*) {
  if (action == SQLITE_FUNCTION && function != nullptr &&
      sqlite3_stricmp(function, "fts3_tokenizer") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// Creates `dir` and its missing ancestors. An existing directory anywhere is fine; the first other
// failure is returned as the system's text.
DStatus make_directories(Os& os, std::string_view dir) {
  if (dir.empty()) return Unit{};
  if (dir.find('\0') != std::string::npos)
    return err(DataError::io(std::string(kNulInFileNameText)));
  if (const int r = make_dirs(os, std::string(dir)); r < 0)
    return err(DataError::io(os_error_text(-r)));
  return Unit{};
}

bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(lower_needle) != std::string::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// Asks for write-ahead logging and acts on the answer.
DStatus negotiate_journal(sqlite3* db) {
  auto asked = [&]() -> DResult<std::string> {
    ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, "PRAGMA journal_mode = WAL"));
    if (sqlite3_step(s.get()) != SQLITE_ROW) return err(sqlite_failure(db));
    const unsigned char* mode = sqlite3_column_text(s.get(), 0);
    return std::string(mode == nullptr ? "" : reinterpret_cast<const char*>(mode));
  }();
  const std::string text = asked.ok() ? asked.value() : asked.error().detail;
  switch (journal_step(asked.ok(), text)) {
    case JournalStep::UseWal:
      return exec(db, "PRAGMA synchronous = NORMAL");
    case JournalStep::KeepMode:
      warn({kStoreTarget, "journal_mode=WAL did not take; keeping synchronous=FULL", "mode", text});
      return Unit{};
    case JournalStep::FallBackToDelete:
      warn({kStoreTarget,
            "SQLite refused WAL (network filesystem?); data.db is running on the slower "
            "journal_mode=DELETE fallback",
            "error", text});
      return exec(db, "PRAGMA journal_mode = DELETE");
    case JournalStep::Fail:
      break;
  }
  return err(std::move(asked).error());
}

}  // namespace

// Asks the connection's stop check while its statements work or wait for a lock: at the latest
// every kStopCheckMs, first after kStopCheckMs, so that a short operation never pays for it. Once
// the check has answered true, every statement fails (interrupted, or "database is locked" while
// it waits), which undoes what it wrote. It also stands for SQLite's busy timeout, which cannot
// be asked anything while it sleeps.
class SqliteBackend::Stopping {
 public:
  Stopping(StopCheck stop, Os& os) : stop_(stop), os_(os), next_ms_(os.now_ms() + kStopCheckMs) {}
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

  // Installs the handlers on `db`, which must not outlive this object.
  void install(sqlite3* db) {
    sqlite3_progress_handler(db, kStepsPerLook, &Stopping::on_progress, this);
    sqlite3_busy_handler(db, &Stopping::on_busy, this);
  }
  bool stopped() const { return stopped_; }

 private:
  bool asked_to_stop(uint64_t now) {
    if (!stopped_ && now >= next_ms_) {
      stopped_ = stop_();
      next_ms_ = os_.now_ms() + kStopCheckMs;
    }
    return stopped_;
  }
  static int on_progress(void* self) {
    auto& s = *static_cast<Stopping*>(self);
    return s.asked_to_stop(s.os_.now_ms()) ? 1 : 0;
  }
  // `count`: how often this wait has been answered before. Nonzero: try again.
  static int on_busy(void* self, int count) {
    auto& s = *static_cast<Stopping*>(self);
    const uint64_t now = s.os_.now_ms();
    if (count == 0) s.busy_since_ms_ = now;
    if (s.asked_to_stop(now)) return 0;
    const uint64_t waited = now - s.busy_since_ms_;
    if (waited >= kBusyTimeoutMs) return 0;
    const size_t step = std::min<size_t>(static_cast<size_t>(count), std::size(kBusyStepsMs) - 1);
    const uint64_t ms = std::min<uint64_t>(kBusyStepsMs[step], kBusyTimeoutMs - waited);
    s.os_.sleep_ns(ms * 1000000);
    return 1;
  }

  StopCheck stop_;
  Os& os_;
  uint64_t next_ms_;
  uint64_t busy_since_ms_ = 0;
  bool stopped_ = false;
};

struct SqliteBackend::Connection {
  Connection(StopCheck stop, Os& os) : os(os), stopping(stop, os) {}
  // The connection closes before the members go, `stopping` with its handlers among them.
  ~Connection() { sqlite3_close_v2(db); }
  Os& os;
  Stopping stopping;
  sqlite3* db = nullptr;
  // Serialises the operations: the connection has no mutex of its own.
  std::mutex lock;
};

JournalStep journal_step(bool ok, std::string_view text) {
  if (ok)
    return text.size() == 3 && starts_with_ignoring_case(text, "wal") ? JournalStep::UseWal
                                                                      : JournalStep::KeepMode;
  if (contains_ignoring_case(text, "locking protocol") ||
      contains_ignoring_case(text, "disk i/o error")) {
    return JournalStep::FallBackToDelete;
  }
  return JournalStep::Fail;
}

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

DStatus validate_identifier(std::string_view name) {
  const bool reserved = (name.size() == 10 && starts_with_ignoring_case(name, "__datasets")) ||
                        starts_with_ignoring_case(name, "sqlite_");
  if (name.empty() || name.find('"') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || reserved) {
    return err(DataError::invalid_identifier(std::string(name)));
  }
  return Unit{};
}

DStatus upsert_dataset_row(sqlite3* db, std::string_view table_name, std::string_view source,
                           int64_t row_count, int64_t ingested_at) {
  {
    ZIRM_ASSIGN_OR_RETURN(Statement forget, prepare(db, kForgetOtherSpellings));
    if (sqlite3_bind_text(forget.get(), 1, table_name.data(), static_cast<int>(table_name.size()),
                          SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(forget.get()) != SQLITE_DONE) {
      return err(sqlite_failure(db));
    }
  }
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, kUpsertDataset));
  if (sqlite3_bind_text(s.get(), 1, table_name.data(), static_cast<int>(table_name.size()),
                        SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(s.get(), 2, source.data(), static_cast<int>(source.size()),
                        SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_int64(s.get(), 3, row_count) != SQLITE_OK ||
      sqlite3_bind_int64(s.get(), 4, ingested_at) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    return err(sqlite_failure(db));
  }
  return Unit{};
}

SqliteBackend::SqliteBackend(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DResult<SqliteBackend> SqliteBackend::open(Os& os, std::string_view path, StopCheck stop) {
  // A NUL is refused before any directory is made; one in the directory part is make_directories'
  // to refuse, with its own text.
  const std::string_view parent = parent_of(path).value_or(std::string_view());
  const size_t nul = path.find('\0');
  if (nul != std::string_view::npos && parent.find('\0') == std::string_view::npos) {
    return err(
        DataError::sqlite("nul byte found in provided data at position: " + std::to_string(nul)));
  }
  ZIRM_TRY(make_directories(os, parent));
  // SQLite reads a name starting "file:" as a URI even when not asked to; a relative path of that
  // form is handed over as "./file:..." so that it stays a file name.
  std::string name(path);
  if (name.starts_with("file:")) name.insert(0, "./");
  // From here the connection is closed with its owner, on every way out.
  auto connection = std::make_shared<Connection>(stop, os);
  const int rc =
      sqlite3_open_v2(name.c_str(), &connection->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3* db = connection->db;
  if (rc != SQLITE_OK) {
    return err(DataError::sqlite(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  // The statements a caller passes to `query` are arbitrary SQL: no writes to the schema's own
  // tables, no extensions, no other database files.
  // fts3_tokenizer() hands out the address of a tokenizer in this process (one argument) and
  // installs one from any address it is given (two): the second is switched off, and the
  // authorizer refuses the function altogether. Full-text tables still find their tokenizers.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(db, authorize, nullptr) != SQLITE_OK) {
    return err(sqlite_failure(db));
  }
  // Another process loading the same file holds its lock for a moment: wait for it as Python's
  // sqlite3 does instead of failing with "database is locked" (Stopping waits), and ask the stop
  // check meanwhile.
  connection->stopping.install(db);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  SqliteBackend store(std::move(connection));
  ZIRM_TRY(store.unless_stopped(negotiate_journal(db)));
  ZIRM_TRY(store.unless_stopped(exec(db, kCreateDatasets)));
  return store;
}

template <class T>
DResult<T> SqliteBackend::unless_stopped(DResult<T> result) const {
  if (connection_->stopping.stopped())
    return err(DataError::sqlite(sqlite3_errstr(SQLITE_INTERRUPT)));
  return result;
}

DResult<IngestReport> SqliteBackend::ingest_csv(const std::string& csv_path,
                                                std::string_view table) {
  std::lock_guard<std::mutex> held(connection_->lock);
  ZIRM_TRY(validate_identifier(table));
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<CsvFile> file, open_csv_file(connection_->os, csv_path));
  // The path as text: a name that is not UTF-8 is recorded with U+FFFD in place of what is not.
  std::string source;
  append_utf8_lossy(csv_path, source);
  return ingest(connection_->db, *file, source, table, connection_->os);
}

DResult<QueryResult> SqliteBackend::query(std::string_view sql, uint64_t row_cap) {
  std::lock_guard<std::mutex> held(connection_->lock);
  return unless_stopped(run_query(connection_->db, sql, row_cap));
}

DResult<TableSummary> SqliteBackend::summarize(std::string_view table) {
  std::lock_guard<std::mutex> held(connection_->lock);
  return unless_stopped(summarize_table(connection_->db, table));
}

DResult<IngestReport> load_csv_into(Os& os, std::string_view db_path, const std::string& csv_path,
                                    std::string_view table) {
  ZIRM_TRY(check_csv_path(csv_path));
  ZIRM_ASSIGN_OR_RETURN(SqliteBackend store, SqliteBackend::open(os, db_path));
  return store.ingest_csv(csv_path, table);
}

}  // namespace zirm::data
