#include "host-app/app_settings.hpp"

#include <fmt/format.h>

#include "catalog/library_settings.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {
namespace {

constexpr std::string_view kFrontendKeys[] = {"dj_profiles", "acoustid_client_key", "quillbox_api_key",
                                              "automix_allow_same_artist"};

Error unknown_setting(std::string_view key) { return Error{fmt::format("unknown app setting: {}", key)}; }

Status delete_setting(catalog::Connection& conn, std::string_view key) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare("DELETE FROM app_settings WHERE key = ?1"));
  stmt.bind(1, key);
  return stmt.run();
}

// The clear copy of an API key goes once the secret store holds the key; a copy that
// cannot be removed now is tried again at the next read.
void drop_clear_copy(catalog::Connection& conn, std::string_view key) {
  if (Status s = delete_setting(conn, key); !s.ok())
    log("settings: could not remove the old copy of {}: {}", key, s.error());
}

Outcome get_app_setting(CommandCall& call) {
  const std::string& key = call.arg<std::string>("key");
  if (!is_frontend_setting(key)) return unknown_setting(key);
  auto db = call.state<DbState>();
  if (is_secret_setting(key)) {
    // The keyring may be slow to answer, or prompt the host: it is asked before the
    // database lock is taken, so the catalog's other users never wait on it.
    TRY_ASSIGN(std::optional<std::string> stored, call.app().secrets().read(key));
    // The database only matters here for moving an old plaintext copy; the key itself
    // is still readable when the database is not.
    std::lock_guard lock(db->mutex());
    Result<catalog::Connection*> conn = db->connection();
    Result<std::optional<std::string>> value =
        settle_secret_setting(call.app().secrets(), conn.ok() ? *conn : nullptr, key, std::move(stored));
    if (!value.ok()) return std::move(value).take_error();
    return value->has_value() ? nlohmann::json(**value) : nlohmann::json(nullptr);
  }
  std::lock_guard lock(db->mutex());
  Result<catalog::Connection*> conn = db->connection();
  if (!conn.ok()) return std::move(conn).take_error();
  Result<std::optional<std::string>> value = read_setting(**conn, key);
  if (!value.ok()) return std::move(value).take_error();
  return value->has_value() ? nlohmann::json(**value) : nlohmann::json(nullptr);
}

Outcome set_app_setting(CommandCall& call) {
  const std::string& key = call.arg<std::string>("key");
  const std::string& value = call.arg<std::string>("value");
  if (!is_frontend_setting(key)) return unknown_setting(key);
  auto db = call.state<DbState>();
  if (is_secret_setting(key)) {
    TRY(call.app().secrets().write(key, value));
    std::lock_guard lock(db->mutex());
    Result<catalog::Connection*> conn = db->connection();
    if (conn.ok()) drop_clear_copy(**conn, key);
    return nullptr;
  }
  std::lock_guard lock(db->mutex());
  TRY_ASSIGN(catalog::Connection * conn, db->connection());
  TRY(write_setting(*conn, key, value));
  return nullptr;
}

}  // namespace

bool is_frontend_setting(std::string_view key) {
  for (std::string_view k : kFrontendKeys)
    if (k == key) return true;
  return false;
}

Result<std::optional<std::string>> read_setting(catalog::Connection& conn, std::string_view key) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kReadSettingSql));
  stmt.bind(1, key);
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Status write_setting(catalog::Connection& conn, std::string_view key, std::string_view value) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kWriteSettingSql));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

Result<std::optional<std::string>> read_secret_setting(SecretStore& secrets, catalog::Connection* conn,
                                                       std::string_view key) {
  TRY_ASSIGN(std::optional<std::string> stored, secrets.read(key));
  return settle_secret_setting(secrets, conn, key, std::move(stored));
}

Result<std::optional<std::string>> settle_secret_setting(SecretStore& secrets, catalog::Connection* conn,
                                                         std::string_view key, std::optional<std::string> stored) {
  if (conn == nullptr) return stored;
  Result<std::optional<std::string>> plain = read_setting(*conn, key);
  if (!plain.ok() || !plain->has_value()) return stored;
  // A key kept in the clear by an older version: the store's own value wins, and the
  // clear copy goes either way once the store holds one.
  if (!stored) {
    TRY(secrets.write(key, **plain));
    stored = *plain;
  }
  drop_clear_copy(*conn, key);
  return stored;
}

// Off the window's thread: the keyring may wait on the host at an unlock prompt, or for
// the bus's whole timeout, and the window must go on meanwhile.
void install_settings_commands(CommandBodies& bodies) {
  bodies.set_blocking("get_app_setting", get_app_setting, BlockingLane::Settings);
  bodies.set_blocking("set_app_setting", set_app_setting, BlockingLane::Settings);
}

}  // namespace tunevane::app
