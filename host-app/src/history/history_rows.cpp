/*
 * Gives the history commands a connection of their own and turns statement results into JSON rows
 * or a single count. The statement passed in must have its parameters bound already, as both
 * readers step it at once.
 */
#include "history_rows.hpp"

#include "catalog/catalog_command_parts.hpp"
#include "common/text.hpp"
#include "host-app/history/performance_history.hpp"

namespace tunevane::app::history {

Result<catalog::Connection> open_own_connection(DbState& db) { return catalog::Connection::open(copy_db_path(db)); }

Result<catalog::Connection> open_history_connection(DbState& db) {
  TRY_ASSIGN(catalog::Connection conn, open_own_connection(db));
  TRY(ensure_performance_history_schema(conn));
  return conn;
}

nlohmann::ordered_json read_rows(catalog::Statement& stmt, std::initializer_list<ColumnSpec> columns) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (;;) {
    Result<bool> step = stmt.step();
    if (!step.ok() || !*step) return rows;
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    int col = 0;
    bool readable = true;
    for (const ColumnSpec& c : columns) {
      // The type is checked before the value is read, since SQLite would otherwise convert a
      // mismatch silently.
      if (c.kind == ColumnKind::Integer) {
        readable = stmt.column_type(col) == SQLITE_INTEGER;
        if (readable) row[c.key] = stmt.column_int64(col);
      } else {
        std::string text = stmt.column_type(col) == SQLITE_TEXT ? stmt.column_text(col) : std::string();
        readable = stmt.column_type(col) == SQLITE_TEXT && is_valid_utf8(text);
        if (readable) row[c.key] = std::move(text);
      }
      // One unreadable column drops the whole row; the half-filled object is never added to the
      // list.
      if (!readable) break;
      ++col;
    }
    if (readable) rows.push_back(std::move(row));
  }
}

Result<int64_t> query_count(catalog::Statement& stmt) {
  TRY_ASSIGN(bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

}  // namespace tunevane::app::history
