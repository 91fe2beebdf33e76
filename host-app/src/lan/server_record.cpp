/*
 * Keeps a small JSON record of the running singer server, its host, port and kiosk flag, so that a
 * run that was cut short can bring the server back. Remembering writes the record to the file and
 * the pairing token to the secret store; forgetting removes the file and leaves the token. The
 * restart reads both and starts the server under the state's mutex. An empty record_file switches
 * all of this off. The functions given a `locked` state take no lock themselves.
 */
#include "host-app/lan/server_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/data_folder_tag.hpp"
#include "host-app/lan/lan_commands.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/local_server_state.hpp"
#include "local-server/server_hub.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

// Port 0 stands for "not filled in": read_record refuses it, so a record that was returned has a
// real port.
struct ServerRecord {
  std::string host;
  uint16_t port = 0;
  bool kiosk = false;
};

// A record that cannot be read starts nothing; it is the program's own small file, so
// it is not kept either.
std::optional<ServerRecord> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A failed parse is not handled here: field() then gives null for each key, so broken JSON and a
  // missing key end in the same check below.
  Result<JsonValue> doc = read_json(text.str());
  ServerRecord record;
  const auto field = [&](const char* key) -> const JsonValue* {
    if (!doc.ok() || !doc->is_object()) return nullptr;
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const JsonValue* host = field("host");
  const JsonValue* port = field("port");
  const JsonValue* kiosk = field("kiosk");
  // The order counts: each pointer is tested before it is used, and record.port is compared only
  // after the conversion has filled it. A record with port 0 is refused even when host and kiosk
  // are good.
  if (!host || !host->is_string() || !port || json_to_integer(*port, record.port) != JsonConversion::kOk ||
      record.port == 0 || !kiosk || !kiosk->is_boolean()) {
    log("The singer server record {} cannot be read; the server is not started again", file.string());
    return std::nullopt;
  }
  record.host = host->get<std::string>();
  record.kiosk = kiosk->get<bool>();
  return record;
}

}  // namespace

// The key depends on the record's folder and not on its file name, so writing and reading meet at
// the same secret while the folder stays the same.
std::string pairing_token_secret(const fs::path& record_file) {
  return fmt::format("{}.{}", kPairingTokenSecret, data_folder_tag(record_file.parent_path()));
}

void remember_pairing_token(SecretStore& secrets, const LocalServerState& locked, const std::string& token) {
  if (locked.record_file.empty()) return;
  // Without a keyring the token is not kept: a restart then pairs the remote anew.
  if (Status kept = secrets.write(pairing_token_secret(locked.record_file), token); !kept.ok())
    log("The remote's pairing token is not kept for a restart: {}", kept.error());
}

void remember_running_server(SecretStore& secrets, const LocalServerState& locked, const std::string& host,
                             uint16_t port, bool kiosk) {
  // The token comes from the hub, so without one there is nothing to note.
  if (locked.record_file.empty() || !locked.hub) return;
  remember_pairing_token(secrets, locked, locked.hub->token());
  const nlohmann::ordered_json record{{"host", host}, {"port", port}, {"kiosk", kiosk}};
  if (Status written = write_file_atomically(locked.record_file, record.dump() + "\n", 0600); !written.ok())
    log("The running singer server could not be noted for a restart: {}", written.error());
}

void forget_running_server(const LocalServerState& locked) {
  if (locked.record_file.empty()) return;
  // With an error code the removal does not throw, and a file that is already gone is no error.
  std::error_code ec;
  fs::remove(locked.record_file, ec);
}

// Returns text only when a start was tried and failed. Success, no record and a server already
// running all give nullopt.
std::optional<std::string> restart_interrupted_server(App& app) {
  auto state = app.states().get<LocalServerState>();
  if (!state || state->record_file.empty()) return std::nullopt;
  std::optional<ServerRecord> record = read_record(state->record_file);
  if (!record) {
    forget_running_server(*state);
    return std::nullopt;
  }
  ServerStart start{record->kiosk, std::nullopt, record->port, std::nullopt};
  // The address the phones were given, while this machine still has it.
  for (const InterfaceAddress& entry : interface_ipv4_addresses())
    if (entry.ip == record->host) start.preferred_ip = record->host;
  Result<std::optional<std::string>> token = app.secrets().read(pairing_token_secret(state->record_file));
  // Two layers are checked: the read itself may fail, or it may succeed and find no token. Either
  // way the server still starts, only without the old token.
  if (token.ok() && *token) {
    start.token = **token;
  } else {
    log("The remote's pairing token could not be read back ({}); the remote pairs anew",
        token.ok() ? "none is kept" : token.error());
  }
  // One lock covers the check and the start, so no other holder of this mutex can put a hub in
  // place between them.
  std::lock_guard lock(state->mutex);
  if (state->hub) return std::nullopt;
  if (Status started = start_server_locked(app, *state, start); !started.ok()) {
    log("The singer server could not start again on port {}: {}", record->port, started.error());
    // Without the record, the next call finds nothing to restart and does not repeat the failed
    // attempt.
    forget_running_server(*state);
    return fmt::format("The singer server could not start again on port {} ({}); start it again by hand.",
                       record->port, started.error());
  }
  log("The singer server runs again at {} after an interrupted run", *state->addr);
  return std::nullopt;
}

}  // namespace tunevane::app
