/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects, and hands back
 * failures to open, prepare, step or execute as a Result or Status carrying SQLite's message. A
 * Connection prepares statements or lends cached ones; callers bind values, step through rows and
 * read columns before the next step or reset. A Transaction borrows its Connection, which must
 * outlive it and stay at the same address, and rolls back unless commit was called.
 */
#include "catalog/sqlite.hpp"

namespace tunevane::catalog {

namespace {

Result<sqlite3*> open_handle(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the handle, so two threads must not use one connection
  // at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. It holds the detailed message, which is copied
    // before the handle is closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error(message);
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it reports
  // busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path) {
  TRY_ASSIGN(sqlite3 * db, open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
  Connection conn(db);
  // SQLite keeps this setting per connection, so each writable open sets it again. The handle
  // already belongs to conn, so a failure here closes it.
  TRY(conn.exec("PRAGMA foreign_keys=ON;"));
  return conn;
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  // Without the CREATE flag a missing file is an error instead of a new empty database.
  TRY_ASSIGN(sqlite3 * db, open_handle(path, SQLITE_OPEN_READONLY));
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // statements are finalized before their database closes
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    TRY_ASSIGN(Statement stmt, prepare(sql));
    it = cache_.emplace(std::move(key), std::make_unique<Statement>(std::move(stmt))).first;
  }
  // Clears the row position and bindings left by the previous use. Callers with the same SQL text
  // share one statement, so a second request resets it under the first holder.
  it->second->reset();
  return CachedStatement(it->second.get());
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise. It runs several
  // statements separated by semicolons and stops at the first failure.
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : error_message();
    sqlite3_free(err);
    return make_error(message);
  }
  return ok_status();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return make_error(error_message());
  return Statement(stmt, db_);
}

Result<std::optional<int64_t>> Connection::query_int64(std::string_view sql) {
  TRY_ASSIGN(Statement stmt, prepare(sql));
  TRY_ASSIGN(bool row, stmt.step());
  // No row and a NULL value both come back as nullopt.
  if (!row || stmt.column_is_null(0)) return std::optional<int64_t>{};
  return std::optional<int64_t>{stmt.column_int64(0)};
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind_in_place(int index, std::string_view value) {
  // SQLITE_STATIC makes no copy: the caller's bytes must stay alive and unchanged until the
  // parameter is rebound or cleared. bind copies them instead.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_in_place(int index, const std::optional<std::string>& value) {
  return value ? bind_in_place(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(sqlite3_errmsg(db_));
}

Status Statement::run() {
  // Steps until done, discarding rows. It doesn't reset, so a loop that reuses the statement calls
  // reset before binding again.
  for (;;) {
    TRY_ASSIGN(bool row, step());
    if (!row) return ok_status();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (!text) return {};
  // The length is asked for after the text, so it counts the UTF-8 bytes, and embedded zeros
  // survive.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::vector<uint8_t> Statement::column_blob(int col) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  if (!data || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  // IMMEDIATE takes the write lock at once, so a transaction that reads first can't fail later
  // when it turns to writing.
  TRY(conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // Letting go of the connection first keeps the destructor from rolling back again and makes a
  // second commit an error.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn) return make_error("transaction already finished");
  Status st = conn->exec("COMMIT");
  // A failed COMMIT, such as a busy one, can leave the transaction open, which would block the
  // next BEGIN.
  if (!st.ok()) (void)conn->exec("ROLLBACK");
  return st;
}

}  // namespace tunevane::catalog
