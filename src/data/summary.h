// Column summaries of one table or view: its row count and, per column, the type from the
// declared SQL type, the NULL and distinct counts and, for numeric columns, descriptive
// statistics. The summary reads one snapshot of the database: it runs inside its own read
// transaction, so a writer committing meanwhile cannot make its numbers disagree.
#ifndef ZIRM_DATA_SUMMARY_H_
#define ZIRM_DATA_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_error.h"

struct sqlite3;

namespace zirm::data {

struct DescribeStats {
  uint64_t count = 0;  // non-NULL values
  double mean = 0, std = 0, min = 0, q25 = 0, q50 = 0, q75 = 0, max = 0;
};

struct ColumnSummary {
  std::string name;  // as SQLite reports it
  Dtype dtype = Dtype::Text;
  uint64_t null_count = 0;
  uint64_t distinct_count = 0;  // by SQLite's equality (1 and 1.0 are one value); NULL not counted
  std::optional<DescribeStats> describe;  // integer and real columns only
};

struct TableSummary {
  std::string table;  // as the caller gave it
  uint64_t row_count = 0;
  std::vector<ColumnSummary> columns;  // in the table's column order
};

// The column type a declared SQL type stands for: trimmed of Unicode white space and upper-cased
// (ASCII), a type starting INT is `integer`; one starting REA, FLOA or DOUB is `real`; anything
// else, and anything shorter than three bytes, is `text`. Prefixes, not searches: BIGINT is text.
Dtype dtype_from_declared(std::string_view declared);

// Statistics of `values`, ascending: count, mean, sample standard deviation, min, the quartiles by
// linear interpolation between closest ranks, max; all zeros for no values, std 0 for one. Sums are
// taken in order from a start of -0.0, so the results are reproducible to the bit. A quartile
// whose position falls on a value is that value; one between an infinity and another value is
// that infinity (NaN between -inf and +inf), and one between finite values is finite.
DescribeStats describe(std::span<const double> values);

// The memory a summary's read of the table may hold for its columns (the numeric values as doubles,
// the text columns' distinct values); a wider table is read in several groups of columns.
inline constexpr uint64_t kSummaryReadBudget = uint64_t{256} << 20;

// The summary on an open connection whose lock the caller holds, reading within `read_budget`
// (beyond it only when one numeric column alone needs more). Failures: NoSuchTable when `table`
// names no table or view; Sqlite for any failing statement, and "Invalid column type {Text|Blob} at
// index: 0, name: {column}" when a numeric column holds a text or blob value.
DResult<TableSummary> summarize_table(sqlite3* db, std::string_view table,
                                      uint64_t read_budget = kSummaryReadBudget);

}  // namespace zirm::data

#endif  // ZIRM_DATA_SUMMARY_H_
