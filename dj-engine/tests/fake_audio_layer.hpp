// An audio layer of the test's own: named devices with fixed rates whose streams run no
// thread; the test calls their data callbacks by hand, so what the engine does per period
// is observed without a sound card or timing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dj-engine/audio_stream.hpp"

namespace tunevane::dj::testing {

class FakeAudioLayer : public AudioLayer {
 public:
  struct Device {
    std::uint32_t rate = 48000;
    DataCallback data;
    ErrorCallback error;
  };

  explicit FakeAudioLayer(std::map<std::string, std::uint32_t> devices, std::optional<std::string> fallback = "default")
      : fallback_(std::move(fallback)) {
    for (auto& [name, rate] : devices) devices_[name].rate = rate;
  }

  Result<std::vector<std::string>> output_devices() override {
    std::vector<std::string> names;
    for (auto& [name, d] : devices_) names.push_back(name);
    return names;
  }
  std::optional<std::string> default_output_device() override { return fallback_; }
  // The test calls the callbacks as fast as it likes.
  bool keeps_real_time() const override { return false; }
  Result<DeviceDefaults> default_config(const std::string& name) override {
    auto it = devices_.find(name);
    if (it == devices_.end()) return Error{"The requested device is no longer available. For example, it has been unplugged."};
    return DeviceDefaults{it->second.rate, 64, 4096};
  }
  Result<std::unique_ptr<AudioStream>> build_stream(const std::string& name, const StreamSpec&, DataCallback data,
                                                    ErrorCallback error) override {
    std::lock_guard lock(mutex_);
    devices_[name].data = std::move(data);
    devices_[name].error = std::move(error);
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>());
  }

  // One period of `frames` from the device's callback.
  std::vector<float> period(const std::string& name, std::size_t frames) {
    std::vector<float> out(2 * frames);
    DataCallback cb;
    {
      std::lock_guard lock(mutex_);
      cb = devices_[name].data;
    }
    if (cb) cb(out.data(), out.size());
    return out;
  }
  void fail(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (devices_[name].error) devices_[name].error("The requested device is no longer available. For example, it has been unplugged.");
  }

 private:
  struct Stream : AudioStream {
    Status play() override { return {}; }
  };
  std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::optional<std::string> fallback_;
};

}  // namespace tunevane::dj::testing
