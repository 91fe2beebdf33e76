#include "host-app/app_settings.hpp"

#include <gtest/gtest.h>

#include <future>

#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/db_state.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::call;

// A secret store that cannot be reached, as on a desktop without a keyring.
class UnreachableSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view) override { return Error{"no keyring here"}; }
  Status write(std::string_view, std::string_view) override { return Error{"no keyring here"}; }
};

// A store that looks, each time it is asked, whether the catalog's lock is free then.
class LockWatchingStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    std::shared_ptr<DbState> held = db;
    auto free = std::async(std::launch::async, [held] {
      if (!held->mutex().try_lock()) return false;
      held->mutex().unlock();
      return true;
    });
    if (!free.get()) ++reads_under_lock;
    return inner->read(key);
  }
  Status write(std::string_view key, std::string_view value) override { return inner->write(key, value); }

  std::shared_ptr<SecretStore> inner = make_memory_secret_store();
  std::shared_ptr<DbState> db;
  int reads_under_lock = 0;
};

// A keyring that answers only when the test lets it, as one waiting on the host at an
// unlock prompt, or on the bus's timeout when no keyring runs.
class HeldSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    answer.wait();
    return inner->read(key);
  }
  Status write(std::string_view key, std::string_view value) override {
    answer.wait();
    return inner->write(key, value);
  }

  std::shared_ptr<SecretStore> inner = make_memory_secret_store();
  std::promise<void> let_go;
  std::shared_future<void> answer = let_go.get_future().share();
};

class AppSettings : public ::testing::Test {
 protected:
  void start(std::shared_ptr<SecretStore> secrets) {
    secrets_ = secrets;
    app_ = App::create({nullptr, std::move(secrets)});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
  }
  void SetUp() override { start(make_memory_secret_store()); }

  // The rows of the settings table, read through a connection of the test's own.
  std::map<std::string, std::string> rows() {
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    EXPECT_TRUE(conn.ok());
    // Start-up writes its own one-time migration flag; the rows under test are the commands'.
    auto stmt = conn->prepare("SELECT key, value FROM app_settings WHERE key <> 'break_playlist_unified_v1'");
    EXPECT_TRUE(stmt.ok());
    std::map<std::string, std::string> out;
    while (*stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
    return out;
  }

  Answer set(const std::string& key, const std::string& value) {
    return call(*app_, "set_app_setting", json{{"key", key}, {"value", value}});
  }
  Answer get(const std::string& key) { return call(*app_, "get_app_setting", json{{"key", key}}); }

  TempDir dir_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<App> app_;
};

TEST_F(AppSettings, StoredValuesComeBackUnchangedOneRowPerKey) {
  EXPECT_EQ(get("dj_profiles").json_text, "null");
  EXPECT_EQ(set("automix_allow_same_artist", "TRUE").json_text, "null");
  EXPECT_EQ(get("automix_allow_same_artist").value(), "TRUE");
  EXPECT_EQ(set("dj_profiles", "[{\"name\":\"club\"}]").json_text, "null");
  EXPECT_EQ(set("dj_profiles", "").json_text, "null");
  EXPECT_EQ(get("dj_profiles").value(), "");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"automix_allow_same_artist", "TRUE"}, {"dj_profiles", ""}}));
}

TEST_F(AppSettings, KeysOutsideTheFourAreRefusedAfterDecoding) {
  ASSERT_TRUE(set("dj_profiles", "x").ok);
  {
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    ASSERT_TRUE(write_setting(*conn, "library_path", "/music").ok());
  }
  EXPECT_EQ(get("library_path").error(), "unknown app setting: library_path");
  EXPECT_EQ(get("DJ_PROFILES").error(), "unknown app setting: DJ_PROFILES");
  EXPECT_EQ(set("karaoke_output_device", "hw:0").error(), "unknown app setting: karaoke_output_device");
  // The arguments are decoded before the key is looked at.
  EXPECT_EQ(call(*app_, "set_app_setting", json{{"key", "library_path"}}).error(),
            "invalid args `value` for command `set_app_setting`: command set_app_setting missing required key value");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"dj_profiles", "x"}, {"library_path", "/music"}}));
}

TEST_F(AppSettings, ApiKeysGoToTheSecretStoreNeverTheDatabase) {
  EXPECT_EQ(get("quillbox_api_key").json_text, "null");
  EXPECT_EQ(set("quillbox_api_key", "qb-123").json_text, "null");
  EXPECT_EQ(set("acoustid_client_key", "  ").json_text, "null");
  EXPECT_EQ(get("quillbox_api_key").value(), "qb-123");
  EXPECT_EQ(get("acoustid_client_key").value(), "  ");
  EXPECT_EQ(*secrets_->read("quillbox_api_key"), std::optional<std::string>("qb-123"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(AppSettings, AKeyLeftInTheClearByAnOlderVersionMovesToTheStore) {
  {
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    ASSERT_TRUE(write_setting(*conn, "acoustid_client_key", "old-key").ok());
    ASSERT_TRUE(write_setting(*conn, "quillbox_api_key", "stale").ok());
  }
  EXPECT_EQ(get("acoustid_client_key").value(), "old-key");
  EXPECT_EQ(*secrets_->read("acoustid_client_key"), std::optional<std::string>("old-key"));
  // Setting a key removes any clear copy too.
  EXPECT_EQ(set("quillbox_api_key", "fresh").json_text, "null");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(get("quillbox_api_key").value(), "fresh");
}

TEST_F(AppSettings, AnUnreachableSecretStoreIsAnErrorAndNothingIsWritten) {
  start(std::make_shared<UnreachableSecretStore>());
  EXPECT_EQ(set("quillbox_api_key", "qb-123").error(), "no keyring here");
  EXPECT_EQ(get("quillbox_api_key").error(), "no keyring here");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(set("dj_profiles", "x").ok) << "the database settings do not need the store";
}

TEST_F(AppSettings, ADatabaseThatCannotBeOpenedIsAnErrorAndTriedAgain) {
  fs::path db = dir_ / "data" / "karaoke_catalog.db";
  fs::remove(db);
  fs::create_directory(db);  // a folder where the file should be
  Answer a = set("dj_profiles", "x");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error().empty());
  fs::remove(db);
  EXPECT_TRUE(set("dj_profiles", "x").ok) << "the next call opens the connection afresh";
  EXPECT_EQ(get("dj_profiles").value(), "x");
}

}  // namespace
}  // namespace tunevane::app

namespace tunevane::app {
namespace {

TEST_F(AppSettings, TheKeyringIsAskedBeforeTheCatalogLockIsTaken) {
  auto store = std::make_shared<LockWatchingStore>();
  start(store);
  store->db = app_->states().get<DbState>();
  ASSERT_NE(store->db, nullptr);
  EXPECT_TRUE(set("quillbox_api_key", "qb-1").ok);
  EXPECT_EQ(get("quillbox_api_key").value(), "qb-1");
  EXPECT_EQ(get("acoustid_client_key").json_text, "null");
  EXPECT_EQ(store->reads_under_lock, 0);
}

// The calls come from the window's thread: a key written or read waits for the keyring
// elsewhere while the window's other calls are answered, and the settings are answered
// in the order they were asked.
TEST_F(AppSettings, AKeyringSlowToAnswerHoldsUpNeitherTheCallerNorTheWindow) {
  auto store = std::make_shared<HeldSecretStore>();
  start(store);
  testing::PendingCall write =
      testing::start_call(*app_, "set_app_setting", json{{"key", "quillbox_api_key"}, {"value", "qb-2"}});
  testing::PendingCall read = testing::start_call(*app_, "get_app_setting", json{{"key", "quillbox_api_key"}});
  testing::PendingCall plain = testing::start_call(*app_, "get_app_setting", json{{"key", "dj_profiles"}});
  EXPECT_EQ(write.now().answers, 0);
  EXPECT_EQ(read.now().answers, 0);
  EXPECT_TRUE(call(*app_, "get_singers").ok);
  store->let_go.set_value();
  Answer written = write.wait();
  EXPECT_TRUE(written.ok) << written.json_text;
  EXPECT_NE(written.thread, std::this_thread::get_id());
  EXPECT_EQ(read.wait().json_text, "\"qb-2\"");
  EXPECT_EQ(plain.wait().json_text, "null");
}

}  // namespace
}  // namespace tunevane::app
