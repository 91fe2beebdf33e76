/*
 * Keeps secrets in a mutex-guarded map in memory, so they last only as long as the store object.
 * Each store starts empty; code that must see the same values has to share one pointer.
 */
#include "host-app/secret_store.hpp"

#include <map>
#include <mutex>

namespace tunevane::app {
namespace {

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    // An unknown key is a success with no value, not an error.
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

}  // namespace

std::shared_ptr<SecretStore> make_memory_secret_store() { return std::make_shared<MemorySecretStore>(); }

std::shared_ptr<SecretStore> make_libsecret_store() { return make_memory_secret_store(); }

// Exact, case-sensitive match.
bool is_secret_setting(std::string_view key) { return key == "quillbox_api_key" || key == "acoustid_client_key"; }

}  // namespace tunevane::app
