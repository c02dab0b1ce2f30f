/*
 * Wraps SQLite calls so that failures become DataError values carrying SQLite's message: prepare
 * compiles the first statement of a text, exec steps it to the end, and a Transaction rolls back
 * on destruction unless commit succeeded.
 */
#include "data/internal/sqlite_util.h"

#include <climits>

namespace zirm::data {

DataError sqlite_failure(sqlite3* db) { return DataError::sqlite(sqlite3_errmsg(db)); }

DResult<Statement> prepare(sqlite3* db, std::string_view sql, std::string_view* tail) {
  // SQLite takes the length as an int.
  if (sql.size() >= static_cast<size_t>(INT_MAX))
    return err(DataError::sqlite(sqlite3_errstr(SQLITE_TOOBIG)));
  sqlite3_stmt* s = nullptr;
  const char* rest = nullptr;
  // sqlite3_finalize accepts the null statement a failed prepare leaves behind.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, &rest) != SQLITE_OK) {
    sqlite3_finalize(s);
    return err(sqlite_failure(db));
  }
  // For "SELECT 1; SELECT 2" the tail is " SELECT 2": `rest` points just past the first
  // statement's semicolon.
  if (tail != nullptr) *tail = sql.substr(static_cast<size_t>(rest - sql.data()));
  return Statement(s);
}

DStatus exec(sqlite3* db, std::string_view sql) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, sql));
  // Text holding only white space or comments yields no statement, so nothing runs.
  if (s.get() == nullptr) return Unit{};
  int rc;
  // Rows are stepped through and dropped; any end other than SQLITE_DONE is a failure.
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {}
  if (rc != SQLITE_DONE) return err(sqlite_failure(db));
  return Unit{};
}

DResult<Transaction> Transaction::begin(sqlite3* db, std::string_view begin) {
  ZIRM_TRY(exec(db, begin));
  return Transaction(db);
}

Transaction::~Transaction() {
  // SQLite ends the transaction by itself after some failures; then there is nothing to undo.
  if (db_ != nullptr && !sqlite3_get_autocommit(db_))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

DStatus Transaction::commit() {
  ZIRM_TRY(exec(db_, "COMMIT"));
  // Cleared only after COMMIT succeeds, so a failed commit is still rolled back by the destructor.
  db_ = nullptr;
  return Unit{};
}

}  // namespace zirm::data
