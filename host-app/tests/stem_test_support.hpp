// The program as the cloud stem tests meet it: set up in the test's process on a fresh
// data folder, keys kept in memory, its stem service the fake one on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "common/temp_dir.hpp"
#include "fake_stem_service.hpp"
#include "host-app/app.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "test_support.hpp"

namespace tunevane::app::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program before its setup: keys kept in memory, events recorded, the fake service
// running. A test that puts together the states it needs by hand starts here.
class StemTestBase : public ::testing::Test {
 protected:
  void make_app() {
    AppOptions options;
    options.events = events_;
    options.secrets = make_memory_secret_store();
    app_ = App::create(std::move(options));
  }

  TempDir dir_{"stems-app"};
  FakeStemService fake_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<App> app_;
};

// The program wholly set up on a fresh data folder, its stem service the fake one.
class StemAppTest : public StemTestBase {
 protected:
  void SetUp() override {
    make_app();
    SetupOptions setup_options;
    setup_options.data_dir = data_dir();
    setup_options.stem_service_base = fake_.base();
    setup_options.stem_service_ca = fake_.ca_file();
    ASSERT_TRUE(setup(*app_, setup_options).ok());
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  void set_key(const std::string& key) { call_ok(*app_, "set_app_setting", {{"key", "quillbox_api_key"}, {"value", key}}); }
  void set_library(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    call_ok(*app_, "start_library_watcher", {{"libraryPath", root.string()}});
  }
};

}  // namespace tunevane::app::testing
