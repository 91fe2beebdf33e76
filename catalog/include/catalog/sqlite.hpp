// A thin layer over SQLite: the one way the program opens a database file, prepared
// statements with bound parameters, and transactions. A Connection is used by one
// thread at a time; open one per thread that works long.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tunevane::catalog {

class Statement;
class CachedStatement;

class Connection {
 public:
  // Opens read-write, creating the file when missing, URI names accepted, without a
  // connection-level mutex; busy timeout 5000 ms; foreign keys enforced (SQLite's
  // default on Debian leaves them off, and the schema relies on them).
  static Result<Connection> open(const std::string& path);
  // Opens a file the user picked for reading only: never created or written, the name
  // taken as a plain path (no URI parameters), busy timeout 5000 ms.
  static Result<Connection> open_read_only(const std::string& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once and kept for the life of the connection, for statements
  // that run many times. It comes reset with no bindings, and is reset again when the
  // handle goes, so a half-read query never holds a read snapshot open. One handle per
  // text at a time.
  Result<CachedStatement> cached(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  // Rows changed by every statement since the connection opened; triggers included.
  int64_t total_changes() const { return sqlite3_total_changes64(db_); }
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

  // Runs a statement without parameters and reads the first column of its first row as
  // an integer; none when it returns no row or that value is NULL.
  Result<std::optional<int64_t>> query_int64(std::string_view sql);
  std::string error_message() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }
  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_blob(int index, const void* data, size_t size);
  // Binds text without copying it, so it must stay as it is until the statement is
  // reset: for statements run many times over texts the caller holds anyway, where the
  // copies would cost more than the runs.
  Statement& bind_in_place(int index, std::string_view value);
  Statement& bind_in_place(int index, const std::string& value) { return bind_in_place(index, std::string_view(value)); }
  Statement& bind_in_place(int index, const std::optional<std::string>& value);

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Resets for another run with new parameters; bindings are cleared.
  void reset();

  int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double column_double(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::vector<uint8_t> column_blob(int col) const;
  bool column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  const char* column_name(int col) const { return sqlite3_column_name(stmt_, col); }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A borrowed cached statement; see Connection::cached.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* stmt) : stmt_(stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (stmt_) stmt_->reset();
  }
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_;
};

// BEGIN on construction (IMMEDIATE when asked), ROLLBACK on destruction unless
// committed, so an early return never leaves half a change behind.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, bool immediate = false);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace tunevane::catalog
