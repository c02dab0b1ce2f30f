// Running one SQL statement with a row cap.
//
// The statement runs with the connection's autocommit behaviour and is not restricted to reading.
// It must be a single statement without parameters: text after it other than white space,
// comments and semicolons fails with "Multiple statements provided", and a statement with n > 0
// parameters fails with "Wrong number of parameters passed to query. Got 0, needed {n}" (both
// after "sqlite error: "), before it runs. Text holding no statement gives an empty result.
#ifndef ZIRM_DATA_QUERY_H_
#define ZIRM_DATA_QUERY_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_error.h"

struct sqlite3;

namespace zirm::data {

// The row cap when the caller gives none.
inline constexpr uint64_t DEFAULT_ROW_CAP = 100000;

// One result cell. NULL, and a REAL that is infinite or NaN, are Null; TEXT is its bytes with
// every invalid UTF-8 sequence replaced by U+FFFD; a BLOB is its standard base64 text (RFC 4648,
// padded, no line breaks). Texts live in the result's arena.
struct Cell {
  enum class Kind : uint8_t { Null, Integer, Real, Text };
  uint64_t payload = 0;  // the integer's or the double's bits, or the text's offset in the arena
  uint32_t length = 0;   // the text's length
  Kind kind = Kind::Null;
};

struct QueryResult {
  std::vector<std::string> columns;  // result column names as SQLite reports them; may repeat
  std::vector<Cell> cells;           // the kept rows, row after row, one cell per column
  std::string arena;                 // the texts of the cells
  uint64_t row_count = 0;            // kept rows
  bool truncated = false;            // a further row existed beyond the kept ones

  int64_t integer(const Cell& c) const { return static_cast<int64_t>(c.payload); }
  double real(const Cell& c) const {
    double d;
    std::memcpy(&d, &c.payload, sizeof d);
    return d;
  }
  std::string_view text(const Cell& c) const {
    return std::string_view(arena).substr(c.payload, c.length);
  }
};

// The query on an open connection whose lock the caller holds. Every failure is Sqlite.
DResult<QueryResult> run_query(sqlite3* db, std::string_view sql, uint64_t row_cap);

// Standard base64 with padding.
void append_base64(std::string_view bytes, std::string& out);
// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
void append_utf8_lossy(std::string_view bytes, std::string& out);

}  // namespace zirm::data

#endif  // ZIRM_DATA_QUERY_H_
