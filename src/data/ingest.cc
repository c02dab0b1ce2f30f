#include "data/ingest.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "common/common_error.h"
#include "data/internal/cell_text.h"
#include "data/internal/sqlite_util.h"
#include "data/store.h"

namespace zirm::data {

namespace {

constexpr std::string_view kFileChanged = "the file changed while it was being loaded";

class FdSource final : public ByteSource {
 public:
  FdSource(Os& os, int fd) : os_(os), fd_(fd) {}
  ssize_t read(char* buf, size_t n) override {
    return retry_interrupted([&] { return os_.read(fd_, buf, n); });
  }

 private:
  Os& os_;
  int fd_;
};

class PosixCsvFile final : public CsvFile {
 public:
  PosixCsvFile(Os& os, Fd fd, const struct stat& st)
      : os_(os), fd_(std::move(fd)), first_(st), source_(os, fd_.get()) {}

  DResult<ByteSource*> rewind() override {
    if (const off_t r = os_.lseek(fd_.get(), 0, SEEK_SET); r < 0)
      return err(DataError::csv(os_error_text(static_cast<int>(-r))));
    return static_cast<ByteSource*>(&source_);
  }

  bool unchanged() override {
    struct stat now;
    if (os_.fstat(fd_.get(), &now) != 0) return false;
    return now.st_size == first_.st_size && now.st_mtim.tv_sec == first_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == first_.st_mtim.tv_nsec;
  }

 private:
  Os& os_;
  Fd fd_;
  struct stat first_;
  FdSource source_;
};

// What the first pass learns of one column.
struct ColumnScan {
  uint64_t empty = 0;
  bool integer = true;
  bool real = true;

  void see(std::string_view cell) {
    if (cell.empty()) {
      ++empty;
      return;
    }
    // An integer text is also a real text, so the real test waits until the integer one fails.
    if (integer && !is_integer_text(cell)) integer = false;
    if (!integer && real && !is_real_text(cell)) real = false;
  }
  Dtype dtype() const { return integer ? Dtype::Integer : real ? Dtype::Real : Dtype::Text; }
};

DResult<CsvReader*> start_pass(CsvFile& file, std::optional<CsvReader>& reader) {
  ZIRM_ASSIGN_OR_RETURN(ByteSource * source, file.rewind());
  reader.reset();
  return &reader.emplace(*source);
}

struct FirstPass {
  std::vector<std::string> header;
  std::vector<ColumnScan> scans;
  uint64_t rows = 0;
};

// Reads the whole file once: every record checked, every column's type inferred.
DResult<FirstPass> scan_file(CsvFile& file) {
  std::optional<CsvReader> holder;
  ZIRM_ASSIGN_OR_RETURN(CsvReader * reader, start_pass(file, holder));
  auto got = reader->next();
  if (!got.ok()) return err(std::move(got).error());
  if (!got.value()) return err(DataError::empty_csv());
  FirstPass pass;
  for (size_t i = 0; i < reader->size(); ++i) pass.header.emplace_back(reader->field(i));
  pass.scans.resize(pass.header.size());
  for (;;) {
    got = reader->next();
    if (!got.ok()) return err(std::move(got).error());
    if (!got.value()) break;
    for (size_t i = 0; i < pass.scans.size(); ++i) pass.scans[i].see(reader->field(i));
    ++pass.rows;
  }
  return pass;
}

std::string create_statement(std::string_view qt, const std::vector<std::string>& header,
                             const std::vector<Dtype>& types) {
  std::string sql = "CREATE TABLE ";
  sql += qt;
  sql += " (";
  for (size_t i = 0; i < header.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quote_ident(header[i]);
    sql.push_back(' ');
    sql += dtype_sql(types[i]);
  }
  sql.push_back(')');
  return sql;
}

// "INSERT INTO {qt} ({columns}) VALUES (?1, ?2), (?3, ?4), ..." for `rows` rows.
std::string insert_statement(std::string_view qt, const std::vector<std::string>& header,
                             size_t rows) {
  std::string sql = "INSERT INTO ";
  sql += qt;
  sql += " (";
  for (size_t i = 0; i < header.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quote_ident(header[i]);
  }
  sql += ") VALUES ";
  size_t param = 1;
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (size_t i = 0; i < header.size(); ++i, ++param) {
      if (i > 0) sql += ", ";
      sql += "?" + std::to_string(param);
    }
    sql.push_back(')');
  }
  return sql;
}

// The rows per insert statement: one statement inserting many rows runs SQLite's per-statement work
// (start, halt, cursor, journal bookkeeping) once per batch instead of once per row.
constexpr size_t kBatchRows = 64;
// The most text a batch holds before its rows go in one by one, so that a file of long cells
// keeps the load's memory flat (a record alone may be as long as the reader's cap).
constexpr size_t kBatchTextBytes = size_t{1} << 20;

// Cells waiting for their batch, bound when it is complete. Texts are copied aside, since the
// reader reuses its record buffer; they are bound only once the batch is whole, when the copies no
// longer move.
class Batch {
 public:
  explicit Batch(size_t columns) : columns_(columns) {}

  void add_null() { cells_.push_back({Kind::Null, 0, 0, 0}); }
  void add_integer(int64_t v) { cells_.push_back({Kind::Integer, v, 0, 0}); }
  void add_real(double v) { cells_.push_back({Kind::Real, 0, v, 0}); }
  void add_text(std::string_view t) {
    cells_.push_back({Kind::Text, static_cast<int64_t>(texts_.size()), 0, t.size()});
    texts_.append(t);
  }
  size_t rows() const { return cells_.size() / columns_; }
  size_t text_bytes() const { return texts_.size(); }

  // Binds rows [first, first + count) to `stmt`'s parameters in order and runs it once.
  bool run(sqlite3_stmt* stmt, size_t first, size_t count) {
    const size_t begin = first * columns_;
    for (size_t k = 0; k < count * columns_; ++k) {
      const Cell& c = cells_[begin + k];
      const int param = static_cast<int>(k + 1);
      int rc = SQLITE_OK;
      switch (c.kind) {
        case Kind::Null:
          rc = sqlite3_bind_null(stmt, param);
          break;
        case Kind::Integer:
          rc = sqlite3_bind_int64(stmt, param, c.integer);
          break;
        case Kind::Real:
          rc = sqlite3_bind_double(stmt, param, c.real);
          break;
        case Kind::Text:
          rc = sqlite3_bind_text(stmt, param, texts_.data() + c.integer, static_cast<int>(c.length),
                                 SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return false;
    }
    return sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
  }

  void clear() {
    cells_.clear();
    texts_.clear();
  }

 private:
  enum class Kind : uint8_t { Null, Integer, Real, Text };
  struct Cell {
    Kind kind;
    int64_t integer;  // the value, or the text's offset
    double real;
    size_t length;
  };
  size_t columns_;
  std::vector<Cell> cells_;
  std::string texts_;
};

// Reads the file again and inserts every record. The types were inferred from the first pass, so
// a cell that no longer fits its column, or any other difference in what is read, means the file
// changed in between. Returns each column's count of empty cells.
DResult<std::vector<uint64_t>> insert_rows(sqlite3* db, std::string_view qt, CsvFile& file,
                                           const FirstPass& first,
                                           const std::vector<Dtype>& types) {
  const auto changed = [] { return err(DataError::csv(std::string(kFileChanged))); };
  const size_t n = types.size();
  const size_t max_params =
      static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  const size_t batch_rows = std::clamp<size_t>(max_params / n, 1, kBatchRows);
  ZIRM_ASSIGN_OR_RETURN(Statement many,
                        prepare(db, insert_statement(qt, first.header, batch_rows)));
  Statement one;  // for rows that go in one by one
  auto run_singly = [&](Batch& b) -> DStatus {
    if (b.rows() == 0) return Unit{};
    if (one.get() == nullptr) {
      ZIRM_ASSIGN_OR_RETURN(one, prepare(db, insert_statement(qt, first.header, 1)));
    }
    for (size_t r = 0; r < b.rows(); ++r) {
      if (!b.run(one.get(), r, 1)) return err(sqlite_failure(db));
    }
    b.clear();
    return Unit{};
  };

  std::optional<CsvReader> holder;
  ZIRM_ASSIGN_OR_RETURN(CsvReader * reader, start_pass(file, holder));
  auto got = reader->next();
  if (!got.ok()) return err(std::move(got).error());
  if (!got.value() || reader->size() != first.header.size()) return changed();
  for (size_t i = 0; i < first.header.size(); ++i) {
    if (reader->field(i) != first.header[i]) return changed();
  }
  std::vector<uint64_t> nulls(n, 0);
  Batch batch(n);
  uint64_t rows = 0;
  for (;;) {
    got = reader->next();
    if (!got.ok()) return err(std::move(got).error());
    if (!got.value()) break;
    if (++rows > first.rows) return changed();
    for (size_t i = 0; i < n; ++i) {
      const std::string_view cell = reader->field(i);
      if (cell.empty()) {
        ++nulls[i];
        batch.add_null();
      } else if (types[i] == Dtype::Integer) {
        std::optional<int64_t> v = parse_integer(cell);
        if (!v) return changed();
        batch.add_integer(*v);
      } else if (types[i] == Dtype::Real) {
        std::optional<double> v = parse_real(cell);
        if (!v) return changed();
        if (std::isnan(*v)) {
          // SQLite would store a NaN as NULL anyway; the report's count stays that of empty cells.
          batch.add_null();
        } else {
          batch.add_real(*v);
        }
      } else {
        batch.add_text(cell);
      }
    }
    if (batch.rows() == batch_rows) {
      if (!batch.run(many.get(), 0, batch_rows)) return err(sqlite_failure(db));
      batch.clear();
    } else if (batch.text_bytes() > kBatchTextBytes) {
      ZIRM_TRY(run_singly(batch));
    }
  }
  if (rows != first.rows) return changed();
  ZIRM_TRY(run_singly(batch));
  return nulls;
}

}  // namespace

DStatus check_csv_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return err(DataError::csv(std::string(kNulInFileNameText)));
  return Unit{};
}

DResult<std::unique_ptr<CsvFile>> open_csv_file(Os& os, const std::string& path) {
  ZIRM_TRY(check_csv_path(path));
  // Non-blocking, so that opening a FIFO with no writer returns at once; the type check then
  // refuses it.
  const int opened = os.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (opened < 0) return err(DataError::csv(os_error_text(-opened)));
  Fd fd(os, opened);
  struct stat st;
  if (const int r = os.fstat(fd.get(), &st); r != 0) return err(DataError::csv(os_error_text(-r)));
  if (!S_ISREG(st.st_mode)) {
    return err(DataError::csv(S_ISDIR(st.st_mode) ? os_error_text(EISDIR)
                                                  : std::string("not a regular file")));
  }
  return std::unique_ptr<CsvFile>(new PosixCsvFile(os, std::move(fd), st));
}

DResult<IngestReport> ingest(sqlite3* db, CsvFile& file, std::string_view source,
                             std::string_view table, Os& os) {
  ZIRM_TRY(validate_identifier(table));
  ZIRM_ASSIGN_OR_RETURN(FirstPass first, scan_file(file));
  std::vector<Dtype> types;
  for (const ColumnScan& scan : first.scans) types.push_back(scan.dtype());

  // Everything that changes the database is one transaction: the old table and its bookkeeping
  // row survive any failure from here on.
  const std::string qt = quote_ident(table);
  ZIRM_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, "BEGIN IMMEDIATE"));
  ZIRM_TRY(exec(db, "DROP TABLE IF EXISTS " + qt));
  ZIRM_TRY(exec(db, create_statement(qt, first.header, types)));
  ZIRM_ASSIGN_OR_RETURN(std::vector<uint64_t> nulls, insert_rows(db, qt, file, first, types));
  if (!file.unchanged()) return err(DataError::csv(std::string(kFileChanged)));
  const int64_t now = std::max<int64_t>(0, static_cast<int64_t>(os.now().tv_sec));
  ZIRM_TRY(upsert_dataset_row(db, table, source, static_cast<int64_t>(first.rows), now));
  ZIRM_TRY(txn.commit());

  IngestReport report;
  report.table = std::string(table);
  report.source = std::string(source);
  report.row_count = first.rows;
  for (size_t i = 0; i < types.size(); ++i)
    report.columns.push_back({first.header[i], types[i], nulls[i]});
  return report;
}

}  // namespace zirm::data
