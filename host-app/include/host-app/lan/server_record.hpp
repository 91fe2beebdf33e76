// The singer server a crash left running: while it runs, the address, port and kiosk mode
// it was started with stay in a file of the data folder and its pairing token in the
// keyring, under a name of that data folder's own (programs on other data folders share
// the keyring), so that the start after a crash brings it back and the phones and the
// remote find it where they left it. Stopping it, and so a clean exit, forgets it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tunevane::app {

class App;
class SecretStore;
struct LocalServerState;

inline constexpr std::string_view kServerRecordFileName = "lan_server.json";
inline constexpr std::string_view kPairingTokenSecret = "lan_pairing_token";

// The keyring's name for the pairing token of the server whose record is `record_file`:
// kPairingTokenSecret, a dot and the tag of the record's data folder.
std::string pairing_token_secret(const std::filesystem::path& record_file);

// Lock of `locked` held. The running server's token, address, port and kiosk mode.
void remember_running_server(SecretStore& secrets, const LocalServerState& locked, const std::string& host,
                             uint16_t port, bool kiosk);
// Lock of `locked` held. A new pairing token of the running server.
void remember_pairing_token(SecretStore& secrets, const LocalServerState& locked, const std::string& token);
// Lock of `locked` held. The server stopped: nothing is to start again.
void forget_running_server(const LocalServerState& locked);

// At start-up, once the LAN commands are installed: starts the server the last run left
// running, on the same address and port with the same token. What went wrong, for the
// host, when it could not.
std::optional<std::string> restart_interrupted_server(App& app);

}  // namespace tunevane::app
