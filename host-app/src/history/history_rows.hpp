// Shared steps of the history commands: a connection of the command's own on the
// catalog file, and lists read row by row where a row of unexpected types is left out.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app::history {

// Copies the path under the state's lock and opens a connection of the caller's own;
// the ensure steps are the caller's.
Result<catalog::Connection> open_own_connection(DbState& db);

// The same with the performance history table ensured.
Result<catalog::Connection> open_history_connection(DbState& db);

enum class ColumnKind { Text, Integer };

struct ColumnSpec {
  const char* key;
  ColumnKind kind;
};

// Every row as an object of the given keys, in column order. A row holding anything
// else than well-formed text or an integer where the column wants one is left out; a
// failing step ends the list without an error.
nlohmann::ordered_json read_rows(catalog::Statement& stmt, std::initializer_list<ColumnSpec> columns);

// The first row's only column as an integer (0 when there is no row).
Result<int64_t> query_count(catalog::Statement& stmt);

}  // namespace tunevane::app::history
