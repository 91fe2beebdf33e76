// Where the API keys live: the desktop's Secret Service through libsecret, never the
// catalog database, a backup, a log line or an event. Any thread; each call is one
// synchronous round trip to the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::app {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored secret for `key`, nothing when none is stored, or an error text when the
  // service cannot be reached.
  virtual Result<std::optional<std::string>> read(std::string_view key) = 0;

  // Stores `value` under `key`, replacing any earlier value.
  virtual Status write(std::string_view key, std::string_view value) = 0;
};

// What every call answers when nothing answers for the Secret Service (a desktop without
// a keyring, a kiosk session without a session bus): words the host can act on. The
// windows know the case by this beginning and disable the key fields with it; no key is
// ever kept in the clear instead.
inline constexpr std::string_view kNoKeyringText =
    "No keyring is running, so API keys cannot be kept: start the desktop's keyring (the gnome-keyring package "
    "provides one; KeePassXC with its Secret Service integration does too), then try again.";

// The Secret Service on the session bus, items labelled "Tunevane <key>" in the default
// collection, told apart by the attributes application = "com.tunevane.host" and
// setting = <key>.
std::shared_ptr<SecretStore> make_libsecret_store();

// Keeps secrets in memory for the life of the object; for tests and for a harness run
// that is asked not to touch the desktop's keyring.
std::shared_ptr<SecretStore> make_memory_secret_store();

// True when `key` is one of the settings kept in the secret store.
bool is_secret_setting(std::string_view key);

}  // namespace tunevane::app
