// The application settings that the front end reads and writes with get_app_setting and
// set_app_setting. Four keys are accepted: `dj_profiles` and `automix_allow_same_artist`
// live in the app_settings table of the catalog database; the two API keys
// (`quillbox_api_key`, `acoustid_client_key`) live in the secret store and never in the
// database. Main thread for the commands; the readers below on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/secret_store.hpp"

namespace tunevane::app {

inline constexpr std::string_view kReadSettingSql = "SELECT value FROM app_settings WHERE key = ?1";
inline constexpr std::string_view kWriteSettingSql =
    "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// True for the four keys the settings commands accept (compared byte for byte).
bool is_frontend_setting(std::string_view key);

// One key of app_settings on an open connection (the table must exist): its value, or
// nothing when the key has no row. Errors are the database's text.
Result<std::optional<std::string>> read_setting(catalog::Connection& conn, std::string_view key);
Status write_setting(catalog::Connection& conn, std::string_view key, std::string_view value);

// An API key from the secret store. A copy that an older version left in the clear in
// app_settings (`conn`, when given) is moved into the store and its row deleted first.
Result<std::optional<std::string>> read_secret_setting(SecretStore& secrets, catalog::Connection* conn,
                                                       std::string_view key);

// The second half of `read_secret_setting`, for a caller that read the store itself:
// `stored` is what the store holds for `key`.
Result<std::optional<std::string>> settle_secret_setting(SecretStore& secrets, catalog::Connection* conn,
                                                         std::string_view key, std::optional<std::string> stored);

// Installs get_app_setting and set_app_setting.
void install_settings_commands(CommandBodies& bodies);

}  // namespace tunevane::app
