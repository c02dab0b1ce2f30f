// The tabular data store's vocabulary: the column type `Dtype` and the one error value `DataError`
// every store operation returns. A DataError's display text is also the Python exception's
// message, so the texts below are part of the interface.
#ifndef ZIRM_DATA_DATA_ERROR_H_
#define ZIRM_DATA_DATA_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "common/result.h"

namespace zirm::data {

// The type of one table column, in this order.
enum class Dtype : uint8_t { Integer, Real, Text };

// "integer", "real", "text": the form Python, summaries and reports show.
std::string_view dtype_text(Dtype t);
// INTEGER, REAL, TEXT: the declared type a loaded table's column gets.
std::string_view dtype_sql(Dtype t);

struct DataError {
  // In this order. `detail` is what the kind carries (empty for EmptyCsv):
  //   Sqlite             "sqlite error: {detail}"            SQLite's message, or the wrapping
  //   layer's Csv                "csv error: {detail}"               the CSV reader's message or
  //   the system's text Io                 "io error: {detail}"                the system's text
  //   ("... (os error N)") InvalidIdentifier  "invalid SQL identifier `{detail}`: table names may
  //   not be empty or contain
  //                       NUL / double-quote characters"
  //   NoSuchTable        "no such table: `{detail}`"
  //   EmptyCsv           "empty csv: no header row"
  enum class Kind : uint8_t { Sqlite, Csv, Io, InvalidIdentifier, NoSuchTable, EmptyCsv };
  Kind kind = Kind::Sqlite;
  std::string detail;

  static DataError sqlite(std::string m) { return {Kind::Sqlite, std::move(m)}; }
  static DataError csv(std::string m) { return {Kind::Csv, std::move(m)}; }
  static DataError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static DataError invalid_identifier(std::string name) {
    return {Kind::InvalidIdentifier, std::move(name)};
  }
  static DataError no_such_table(std::string name) { return {Kind::NoSuchTable, std::move(name)}; }
  static DataError empty_csv() { return {Kind::EmptyCsv, {}}; }

  std::string display() const;
};

template <class T>
using DResult = Result<T, DataError>;
using DStatus = Status<DataError>;

using zirm::os_error_text;

}  // namespace zirm::data

#endif  // ZIRM_DATA_DATA_ERROR_H_
