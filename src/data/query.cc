#include "data/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "data/internal/sqlite_util.h"

namespace zirm::data {

namespace {

// The most cells reserved before the rows are known (16 MiB).
constexpr uint64_t kReservedCells = uint64_t{1} << 20;

bool is_sql_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether `tail` holds nothing but white space, comments and semicolons: anything else would be a
// further statement, which is refused rather than silently dropped.
bool only_separators(std::string_view tail) {
  size_t i = 0;
  const size_t n = tail.size();
  while (i < n) {
    const char c = tail[i];
    if (is_sql_space(c) || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < n && tail[i + 1] == '-') {
      const size_t eol = tail.find('\n', i + 2);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && i + 1 < n && tail[i + 1] == '*') {
      const size_t close = tail.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

uint64_t bits_of(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

void put_text(QueryResult& r, Cell& cell, size_t start) {
  cell.kind = Cell::Kind::Text;
  cell.payload = start;
  cell.length = static_cast<uint32_t>(r.arena.size() - start);
}

// The cell's value is read through the statement's own value object: one call for the value,
// where each sqlite3_column_* call looks the column up and checks the statement again. The
// connection's lock is held throughout, as reading a value this way requires.
void convert_cell(sqlite3_stmt* s, int i, QueryResult& r, Cell& cell) {
  sqlite3_value* v = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      cell.kind = Cell::Kind::Integer;
      cell.payload = static_cast<uint64_t>(sqlite3_value_int64(v));
      return;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if (std::isfinite(d)) {
        cell.kind = Cell::Kind::Real;
        cell.payload = bits_of(d);
      }
      return;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      const size_t start = r.arena.size();
      append_utf8_lossy(std::string_view(p == nullptr ? "" : p, p == nullptr ? 0 : n), r.arena);
      put_text(r, cell, start);
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      const size_t start = r.arena.size();
      append_base64(std::string_view(p == nullptr ? "" : p, p == nullptr ? 0 : n), r.arena);
      put_text(r, cell, start);
      return;
    }
    default:
      return;  // NULL
  }
}

}  // namespace

void append_base64(std::string_view bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  for (; n >= 3; p += 3, n -= 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n > 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    std::optional<CommonError> bad = check_utf8(bytes);
    if (!bad) {
      out.append(bytes);
      return;
    }
    out.append(bytes.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An input that ends inside a sequence loses the rest to one replacement.
    const size_t skip = bad->error_len == 0 ? bytes.size() - bad->valid_up_to : bad->error_len;
    bytes.remove_prefix(bad->valid_up_to + skip);
  }
}

DResult<QueryResult> run_query(sqlite3* db, std::string_view sql, uint64_t row_cap) {
  std::string_view tail;
  ZIRM_ASSIGN_OR_RETURN(Statement stmt, prepare(db, sql, &tail));
  QueryResult r;
  sqlite3_stmt* s = stmt.get();
  if (s == nullptr) return r;  // only white space and comments
  if (!only_separators(tail)) return err(DataError::sqlite("Multiple statements provided"));
  // A parameter would silently read as NULL.
  if (const int params = sqlite3_bind_parameter_count(s); params > 0) {
    return err(DataError::sqlite("Wrong number of parameters passed to query. Got 0, needed " +
                                 std::to_string(params)));
  }
  const int ncols = sqlite3_column_count(s);
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(s, i);
    if (name == nullptr) return err(DataError::sqlite(sqlite3_errstr(SQLITE_NOMEM)));
    r.columns.emplace_back(name);
  }
  // Room for the cells up front, as far as the cap and a bound allow: growing by doubling would
  // write most of them twice and ask the system for fresh pages at every step. What is reserved
  // and never used is never touched either.
  if (ncols > 0) {
    const uint64_t rows =
        std::min<uint64_t>(row_cap, kReservedCells / static_cast<uint64_t>(ncols));
    r.cells.reserve(static_cast<size_t>(rows) * static_cast<size_t>(ncols));
  }
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(sqlite_failure(db));
    if (ncols == 0) continue;  // a statement without result columns runs to completion
    if (r.row_count == row_cap) {
      r.truncated = true;
      break;
    }
    const size_t first = r.cells.size();
    r.cells.resize(first + static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) convert_cell(s, i, r, r.cells[first + static_cast<size_t>(i)]);
    ++r.row_count;
  }
  return r;
}

}  // namespace zirm::data
