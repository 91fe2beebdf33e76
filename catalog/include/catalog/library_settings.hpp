// The library folder as a setting of the catalog file ("library_path" in app_settings).
// Caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr std::string_view kLibraryPathKey = "library_path";

// CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL).
// The table belongs to the settings of the shell; the catalog makes sure of it before
// it reads or writes its own key. Errors are the database library's text.
Status ensure_app_settings_table(Connection& conn);

// The saved library folder, none when unset. Errors are the database library's text.
Result<std::optional<std::string>> get_library_path(Connection& conn);

// Saves `folder` (ill-formed UTF-8 replaced by U+FFFD). Saving the same text again
// writes nothing.
Status save_library_path(Connection& conn, std::string_view folder);

}  // namespace tunevane::catalog
