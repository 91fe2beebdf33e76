#include "host-app/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/uuid.hpp"

namespace tunevane::app {
namespace {

// Runs against the desktop's Secret Service; scripts/test provides one in a private
// session (scripts/with-test-session). Without one the test is skipped.
TEST(LibsecretStore, StoresReplacesAndReadsBack) {
  auto store = make_libsecret_store();
  // A key of this run's own, so runs never see each other's values.
  const std::string key = "test_key_" + uuid_v4().to_string();
  auto missing = store->read(key);
  if (!missing.ok()) GTEST_SKIP() << "no Secret Service answers on the session bus: " << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->write(key, "first value").ok());
  ASSERT_TRUE(store->write(key, "second value \xc3\xa9").ok());
  auto back = store->read(key);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, std::optional<std::string>("second value \xc3\xa9"));
  // Empty and blank keys are stored as given, not taken for a missing one.
  for (const std::string value : {"", "   "}) {
    ASSERT_TRUE(store->write(key, value).ok());
    auto stored = store->read(key);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, std::optional<std::string>(value)) << "[" << value << "]";
  }
  // A NUL would cut the stored text short: refused, and the stored value stays.
  auto with_nul = store->write(key, std::string("a\0b", 3));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error(), "the value of " + key + " cannot hold a NUL character");
  auto kept = store->read(key);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, std::optional<std::string>("   "));
  EXPECT_TRUE(is_secret_setting("quillbox_api_key"));
  EXPECT_TRUE(is_secret_setting("acoustid_client_key"));
  EXPECT_FALSE(is_secret_setting("dj_profiles"));
}

}  // namespace
}  // namespace tunevane::app
