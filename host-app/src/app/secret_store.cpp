/*
 * Keeps secret settings behind one interface, either in the process's memory or in the desktop's
 * Secret Service through libsecret. In both stores a read tells a missing key, which is a
 * successful empty optional, from a failure, which is an error. The libsecret store sends its
 * failures through service_error, which gives a fixed text when no keyring service answers and the
 * library's own message otherwise.
 */
#include "host-app/secret_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>

#include "host-app/setup.hpp"

namespace tunevane::app {
namespace {

// Values last as long as the object, and one mutex covers both reads and writes of the map.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::string(value);
    return ok_status();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Items are found again by schema name and attributes, so changing either would hide the secrets
// already stored. The entry with the null name ends the attribute list.
const SecretSchema* setting_schema() {
  static const SecretSchema schema = {
      "com.tunevane.host.Setting",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// No session bus to reach (none was started, and it cannot be launched), or a bus on
// which no program provides the service. A service that is there but slow, locked or
// refused by the host keeps its own words.
bool nobody_answers(const GError* error) {
  // Error codes have meaning only within their domain, so the domain is settled before the code is
  // compared.
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error and frees it on both paths, after its message has been copied into
// the text. A null error is accepted and reads as "unknown error".
Error service_error(GError* error) {
  if (error != nullptr && nobody_answers(error)) {
    g_error_free(error);
    return Error{std::string(kNoKeyringText)};
  }
  std::string text = fmt::format("the Secret Service could not be reached: {}", error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Error{std::move(text)};
}

class LibsecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    // A string_view need not end in NUL, which the C call requires, hence the copy.
    std::string k(key);
    GError* error = nullptr;
    // The attribute pairs are variadic: the closing nullptr ends them, and they must match those
    // used by write for the item to be found.
    gchar* value = secret_password_lookup_sync(setting_schema(), nullptr, &error, "application", kAppIdentifier,
                                               "setting", k.c_str(), nullptr);
    if (error != nullptr) return service_error(error);
    if (value == nullptr) return std::optional<std::string>();
    std::string out(value);
    // The library owns this buffer's allocation, so it goes back through its own free function
    // once copied.
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  Status write(std::string_view key, std::string_view value) override {
    // The service keeps text up to the first NUL: such a value would be cut short and
    // still be reported stored.
    if (value.find('\0') != std::string_view::npos)
      return Error{fmt::format("the value of {} cannot hold a NUL character", key)};
    std::string k(key), v(value);
    std::string label = fmt::format("Tunevane {}", k);
    GError* error = nullptr;
    // An item with the same attributes is replaced, so writing a key twice leaves one value.
    gboolean stored = secret_password_store_sync(setting_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 v.c_str(), nullptr, &error, "application", kAppIdentifier,
                                                 "setting", k.c_str(), nullptr);
    // A false result without an error also counts as a failure.
    if (error != nullptr || !stored) return service_error(error);
    return ok_status();
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_memory_secret_store() { return std::make_shared<MemorySecretStore>(); }

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

// The match is exact and case-sensitive; another secret setting is recognised once its key is
// added here.
bool is_secret_setting(std::string_view key) { return key == "quillbox_api_key" || key == "acoustid_client_key"; }

}  // namespace tunevane::app
