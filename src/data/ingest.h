// Loading one CSV file into one table.
//
// The file is never held whole: it is read twice, streaming. The first pass checks every record
// (field counts, UTF-8, quoting) and infers each column's type; only then is any SQL run. The
// second pass inserts the rows inside one BEGIN IMMEDIATE transaction that also drops and recreates
// the table and writes the `__datasets` row, so a load either replaces the table and its
// bookkeeping row completely or leaves both exactly as they were (also when the process dies
// mid-load).
//
// Type inference: a column is `integer` when every non-empty cell is an integer text, else `real`
// when every one is a real text (cell_text.h), else `text`; a column without a non-empty cell is
// `integer`. Empty cells are stored as NULL, and so are NaN cells of a real column (SQLite cannot
// hold a NaN); only the empty ones count in the column's `null_count`.
#ifndef ZIRM_DATA_INGEST_H_
#define ZIRM_DATA_INGEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "data/csv_reader.h"
#include "data/data_error.h"

struct sqlite3;

namespace zirm::data {

struct ColumnInfo {
  std::string name;  // the header field verbatim
  Dtype dtype = Dtype::Integer;
  uint64_t null_count = 0;  // empty cells (a NaN cell is stored as NULL too, but not counted)
};

struct IngestReport {
  std::string table;                  // as the caller gave it, unquoted
  std::vector<ColumnInfo> columns;    // in header order
  std::optional<std::string> source;  // the CSV path as given; a load always sets it
  uint64_t row_count = 0;             // data records (the header row not counted)
};

// The CSV file as the load reads it: from the start, once per pass.
class CsvFile {
 public:
  virtual ~CsvFile() = default;
  // A source reading from the start of the file; it stays valid until the next call. Failure: Csv
  // with the system's text.
  virtual DResult<ByteSource*> rewind() = 0;
  // After the second pass: whether the file still is the one the first pass read (same file, size
  // and modification time), so that both passes saw the same bytes.
  virtual bool unchanged() = 0;
};

// Csv "file name contained an unexpected NUL byte" when `path` holds a NUL, which no file name
// can.
DStatus check_csv_path(std::string_view path);

// The file at `path` (checked by check_csv_path), opened read-only and non-blocking (a FIFO must
// not hang the open) and required to be a regular file; every call on it goes through `os`, which
// must outlive the CsvFile. Failure: Csv with the system's text ("Is a directory (os error 21)" for
// a directory) or "not a regular file".
DResult<std::unique_ptr<CsvFile>> open_csv_file(Os& os, const std::string& path);

// The load on an open connection whose lock the caller holds. `source` is what `__datasets` and
// the report record as the file's path. Failures:
//   InvalidIdentifier  the table name (store.h's validate_identifier); nothing read
//   EmptyCsv           no header row (an empty file, or only blank lines)
//   Csv                the reader's message (csv_reader.h), or "the file changed while it was
//                      being loaded" when the second pass does not read what the first read
//   Sqlite             any SQL step (for example two header fields naming the same column)
// A failure before the transaction changes nothing; one inside it rolls the transaction back.
// `ingested_at` is the wall clock of `os` in whole seconds (0 before the epoch).
DResult<IngestReport> ingest(sqlite3* db, CsvFile& file, std::string_view source,
                             std::string_view table, Os& os);

}  // namespace zirm::data

#endif  // ZIRM_DATA_INGEST_H_
