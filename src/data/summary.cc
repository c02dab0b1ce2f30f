#include "data/summary.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "data/sqlite_util.h"
#include "data/store.h"

namespace zirm::data {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A count read back from SQLite; a negative one counts as 0.
uint64_t count_of(sqlite3_stmt* s, int column) {
  const int64_t v = sqlite3_column_int64(s, column);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The single count a "SELECT COUNT(...)" statement returns.
DResult<uint64_t> single_count(sqlite3* db, const std::string& sql) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, sql));
  if (sqlite3_step(s.get()) != SQLITE_ROW) return err(sqlite_failure(db));
  return count_of(s.get(), 0);
}

struct Declared {
  std::string name;
  std::string type;
};

DResult<std::vector<Declared>> table_info(sqlite3* db, const std::string& qt) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, "PRAGMA table_info(" + qt + ")"));
  std::vector<Declared> columns;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto text = [&](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
      return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
    };
    columns.push_back({text(1), text(2)});
  }
  if (rc != SQLITE_DONE) return err(sqlite_failure(db));
  return columns;
}

DResult<bool> table_or_view_exists(sqlite3* db, std::string_view table) {
  ZIRM_ASSIGN_OR_RETURN(
      Statement s, prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name = ?1"));
  if (sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW) {
    return err(sqlite_failure(db));
  }
  return sqlite3_column_int64(s.get(), 0) > 0;
}

// The largest magnitude up to which every integer is a double exactly: within it, SQLite's
// equality of integers and reals is the equality of their doubles.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

struct NumericColumn {
  uint64_t nulls = 0;
  std::vector<double> values;  // the non-NULL values, ascending once sorted
  bool exact = true;           // every integer value lies within kExactInDouble
};

// One read of a numeric column: its NULLs counted and every other value kept as a double. A TEXT or
// BLOB value fails the read.
DResult<NumericColumn> read_numeric(sqlite3* db, const std::string& qc, const std::string& qt) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, "SELECT " + qc + " FROM " + qt));
  NumericColumn column;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    switch (sqlite3_column_type(s.get(), 0)) {
      case SQLITE_NULL:
        ++column.nulls;
        break;
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(s.get(), 0);
        if (v > kExactInDouble || v < -kExactInDouble) column.exact = false;
        column.values.push_back(static_cast<double>(v));
        break;
      }
      case SQLITE_FLOAT:
        column.values.push_back(sqlite3_column_double(s.get(), 0));
        break;
      default: {
        const bool text = sqlite3_column_type(s.get(), 0) == SQLITE_TEXT;
        const char* name = sqlite3_column_name(s.get(), 0);
        return err(DataError::sqlite(std::string("Invalid column type ") + (text ? "Text" : "Blob") +
                                     " at index: 0, name: " + (name == nullptr ? "" : name)));
      }
    }
  }
  if (rc != SQLITE_DONE) return err(sqlite_failure(db));
  return column;
}

}  // namespace

Dtype dtype_from_declared(std::string_view declared) {
  std::string t(trim_white_space(declared));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (t.size() < 3) return Dtype::Text;
  if (starts_with(t, "INT")) return Dtype::Integer;
  if (starts_with(t, "REA")) return Dtype::Real;
  if (t.size() >= 4 && (starts_with(t, "FLOA") || starts_with(t, "DOUB"))) return Dtype::Real;
  return Dtype::Text;
}

DescribeStats describe(std::span<const double> v) {
  DescribeStats d;
  const size_t n = v.size();
  if (n == 0) return d;
  d.count = n;
  double sum = -0.0;
  for (double x : v) sum += x;
  d.mean = sum / static_cast<double>(n);
  if (n == 1) {
    d.std = 0.0;
    d.min = d.q25 = d.q50 = d.q75 = d.max = v[0];
    return d;
  }
  double squares = -0.0;
  for (double x : v) squares += (x - d.mean) * (x - d.mean);
  d.std = std::sqrt(squares / static_cast<double>(n - 1));
  auto quantile = [&](double p) {
    const double pos = p * static_cast<double>(n - 1);
    const double lo = std::floor(pos);
    const size_t i = static_cast<size_t>(lo);
    if (i + 1 < n) return v[i] + (v[i + 1] - v[i]) * (pos - lo);
    return v[n - 1];
  };
  d.q25 = quantile(0.25);
  d.q50 = quantile(0.5);
  d.q75 = quantile(0.75);
  d.min = v[0];
  d.max = v[n - 1];
  return d;
}

DResult<TableSummary> summarize_table(sqlite3* db, std::string_view table) {
  // One read transaction: every statement below sees the same snapshot.
  ZIRM_ASSIGN_OR_RETURN(Transaction snapshot, Transaction::begin(db, "BEGIN"));
  const std::string qt = quote_ident(table);
  ZIRM_ASSIGN_OR_RETURN(std::vector<Declared> declared, table_info(db, qt));
  if (declared.empty()) {
    ZIRM_ASSIGN_OR_RETURN(bool exists, table_or_view_exists(db, table));
    if (!exists) return err(DataError::no_such_table(std::string(table)));
  }
  TableSummary summary;
  summary.table = std::string(table);
  ZIRM_ASSIGN_OR_RETURN(summary.row_count, single_count(db, "SELECT COUNT(*) FROM " + qt));
  for (const Declared& column : declared) {
    ColumnSummary c;
    c.name = column.name;
    c.dtype = dtype_from_declared(column.type);
    const std::string qc = quote_ident(column.name);
    if (c.dtype == Dtype::Text) {
      ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, "SELECT COUNT(" + qc + "), COUNT(DISTINCT " + qc + ") FROM " + qt));
      if (sqlite3_step(s.get()) != SQLITE_ROW) return err(sqlite_failure(db));
      const uint64_t present = count_of(s.get(), 0);
      c.null_count = summary.row_count > present ? summary.row_count - present : 0;
      c.distinct_count = count_of(s.get(), 1);
    } else {
      // One read of the column instead of a count, a distinct count and a sorted read: the values
      // are sorted here, and equal values, now adjacent, give the distinct count.
      ZIRM_ASSIGN_OR_RETURN(NumericColumn values, read_numeric(db, qc, qt));
      std::sort(values.values.begin(), values.values.end());
      c.null_count = values.nulls;
      if (values.exact) {
        for (size_t i = 0; i < values.values.size(); ++i) {
          if (i == 0 || values.values[i] != values.values[i - 1]) ++c.distinct_count;
        }
      } else {
        // Integers beyond 2^53 may share a double and still differ: SQLite counts them.
        ZIRM_ASSIGN_OR_RETURN(c.distinct_count, single_count(db, "SELECT COUNT(DISTINCT " + qc + ") FROM " + qt));
      }
      c.describe = describe(values.values);
    }
    summary.columns.push_back(std::move(c));
  }
  ZIRM_TRY(snapshot.commit());
  return summary;
}

}  // namespace zirm::data
