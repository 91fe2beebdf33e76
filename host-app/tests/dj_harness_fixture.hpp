// The real program with its DJ output on an ALSA file device of the test's own: the
// decks play into "djout.raw" (and the default device into "default.raw") in a temporary
// folder, which the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app::testing {

class DjHarnessFixture : public ::testing::Test {
 protected:
  explicit DjHarnessFixture(const char* folder) : dir_(folder) {}
  void SetUp() override {
    std::ofstream conf(dir_ / "asound.conf");
    std::vector<std::pair<std::string, std::string>> devices = {{"djout", djout_slave_}, {"!default", "null"}};
    for (const std::string& name : more_devices_) devices.emplace_back(name, "null");
    for (const auto& [name, slave] : devices) {
      const std::string file = (dir_ / ((name[0] == '!' ? name.substr(1) : name) + ".raw")).string();
      conf << "pcm." << name << " { type file slave.pcm \"" << slave << "\" format \"raw\" file \"" << file
           << "\" hint { show on description \"" << name << "\" } }\n";
    }
    conf << "pcm.null { type null }\n" << more_conf_;
    conf.close();
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    harness_ = std::make_unique<HarnessClient>(dir_ / "data");
    EXPECT_EQ(harness_->call("dj_set_output_device", {{"device", "djout"}}), nullptr);
  }
  void TearDown() override {
    if (harness_) {
      EXPECT_EQ(harness_->finish(), 0);
    }
    unsetenv("ALSA_CONFIG_PATH");
  }

  // A test may change what its devices stand on before SetUp: the device the DJ output's
  // file passes to, more file devices, and lines of its own for the configuration.
  std::string djout_slave_ = "null";
  std::vector<std::string> more_devices_;
  std::string more_conf_;

  TempDir dir_;
  std::unique_ptr<HarnessClient> harness_;
};

}  // namespace tunevane::app::testing
