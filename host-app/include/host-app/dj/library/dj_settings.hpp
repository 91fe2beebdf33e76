// The one write of a DJ or karaoke device setting in app_settings. Any thread; opens a
// connection of its own on the catalog database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::app {

// Stores `value` (the empty text for none) under `key`, creating app_settings when
// missing; the schema set-up of the catalog is not run. Error: the database's own text.
Status upsert_app_setting(const std::string& db_path, std::string_view key, const std::optional<std::string>& value);

}  // namespace tunevane::app
