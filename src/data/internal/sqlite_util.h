// Small owners and helpers over the SQLite interface shared by the store's operations. Every
// failure becomes a Sqlite DataError with SQLite's message for the connection.
#ifndef ZIRM_DATA_INTERNAL_SQLITE_UTIL_H_
#define ZIRM_DATA_INTERNAL_SQLITE_UTIL_H_

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "data/data_error.h"

namespace zirm::data {

// The connection's latest message as a Sqlite error.
DataError sqlite_failure(sqlite3* db);

// A prepared statement, finalised when dropped. May be empty (text with no statement in it).
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Prepares the first statement of `sql`; `tail`, when given, receives what follows it.
DResult<Statement> prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr);
// Runs `sql` (one statement) to completion, ignoring any rows.
DStatus exec(sqlite3* db, std::string_view sql);

// An open transaction rolled back when dropped unless committed.
class Transaction {
 public:
  // `begin` is the statement that opens it ("BEGIN IMMEDIATE", "BEGIN").
  static DResult<Transaction> begin(sqlite3* db, std::string_view begin);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DStatus commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace zirm::data

#endif  // ZIRM_DATA_INTERNAL_SQLITE_UTIL_H_
