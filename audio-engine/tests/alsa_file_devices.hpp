// An ALSA configuration of the test's own, in a temporary folder, whose devices write what
// they play to raw files there (32-bit float, as the output layer picks it when offered).
// Pointing ALSA_CONFIG_PATH at it replaces the whole system configuration, so no sound card
// is touched, and the tests run on machines that have none.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"

namespace tunevane::audio::testing {

class AlsaFileDevices {
 public:
  // `devices` names the file devices in the order the configuration defines them;
  // "default" becomes the default device.
  explicit AlsaFileDevices(const std::vector<std::string>& devices) {
    std::ofstream conf(dir_ / "asound.conf");
    for (const auto& name : devices) {
      conf << "pcm." << (name == "default" ? "!default" : name) << " {\n"
           << "  type file\n  slave.pcm \"null\"\n  format \"raw\"\n"
           << "  file \"" << file_of(name) << "\"\n"
           << "  hint { show on description \"Test output " << name << "\" }\n}\n";
    }
    conf << "pcm.null { type null }\n";
    conf.close();
    use();
  }

  // Makes this configuration the one ALSA reads from now on.
  void use() const {
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    snd_config_update_free_global();
  }

  std::string file_of(const std::string& device) const { return (dir_ / (device + ".raw")).string(); }

  // What the device played, as interleaved floats.
  std::vector<float> played(const std::string& device) const {
    std::ifstream in(file_of(device), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"tunevane-alsa"};
};

// Waits (up to 20 s of wall clock) until `done` holds; the output runs on its own thread.
template <typename F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tunevane::audio::testing
