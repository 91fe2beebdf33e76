/*
 * Keeps the library folder as one row of a key/value table. Reading and saving both create the
 * table first, so either can be the first call on a new database.
 */
#include "catalog/library_settings.hpp"

#include "common/text.hpp"

namespace tunevane::catalog {

Status ensure_app_settings_table(Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS app_settings (\n"
      "  key TEXT PRIMARY KEY,\n"
      "  value TEXT NOT NULL\n"
      ")");
}

Result<std::optional<std::string>> get_library_path(Connection& conn) {
  TRY(ensure_app_settings_table(conn));
  TRY_ASSIGN(Statement stmt, conn.prepare("SELECT value FROM app_settings WHERE key = ?1"));
  stmt.bind(1, kLibraryPathKey);
  TRY_ASSIGN(bool row, stmt.step());
  // An absent row is a normal empty result; only a failed query returns an error.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{stmt.column_text(0)};
}

Status save_library_path(Connection& conn, std::string_view folder) {
  TRY(ensure_app_settings_table(conn));
  // Saving the value already stored fails the WHERE test, so the row is not rewritten.
  TRY_ASSIGN(Statement stmt,
             conn.prepare("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE value IS NOT excluded.value"));
  stmt.bind(1, kLibraryPathKey).bind(2, to_valid_utf8(folder));
  return stmt.run();
}

}  // namespace tunevane::catalog
