// The real program with its DJ output on an ALSA file device of the test's own: the
// decks play into "djout.raw" (and the default device into "default.raw") in a temporary
// folder, which the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app::testing {

class DjHarnessFixture : public ::testing::Test {
 protected:
  explicit DjHarnessFixture(const char* folder) : dir_(folder) {}
  void SetUp() override {
    std::ofstream conf(dir_ / "asound.conf");
    for (const char* name : {"djout", "!default"}) {
      const std::string file = (dir_ / (std::string(name[0] == '!' ? "default" : name) + ".raw")).string();
      conf << "pcm." << name << " { type file slave.pcm \"null\" format \"raw\" file \"" << file
           << "\" hint { show on description \"" << name << "\" } }\n";
    }
    conf << "pcm.null { type null }\n";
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

  TempDir dir_;
  std::unique_ptr<HarnessClient> harness_;
};

}  // namespace tunevane::app::testing
