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
  EXPECT_TRUE(is_secret_setting("quillbox_api_key"));
  EXPECT_TRUE(is_secret_setting("acoustid_client_key"));
  EXPECT_FALSE(is_secret_setting("dj_profiles"));
}

}  // namespace
}  // namespace tunevane::app
