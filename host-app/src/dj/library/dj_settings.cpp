/*
 * Stores one app setting over a connection opened for the call, once the settings table is
 * ensured; a missing value is written as an empty string.
 */
#include "host-app/dj/library/dj_settings.hpp"

#include "catalog/library_settings.hpp"
#include "catalog/sqlite.hpp"
#include "host-app/app_settings.hpp"

namespace tunevane::app {

Status upsert_app_setting(const std::string& db_path, std::string_view key, const std::optional<std::string>& value) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
  TRY(catalog::ensure_app_settings_table(conn));
  return write_setting(conn, key, value.value_or(std::string()));
}

}  // namespace tunevane::app
