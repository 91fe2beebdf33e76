// The engine's thin layer over the audio output: device lists, a device's default
// configuration and float output streams that run a data callback on a thread of their
// own. An interface, so that tests can put a layer of their own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tunevane::dj {

struct DeviceDefaults {
  std::uint32_t sample_rate = 48000;
  std::uint32_t min_buffer_frames = 0;
  std::uint32_t max_buffer_frames = 0;
};

struct StreamSpec {
  unsigned channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> buffer_frames;  // none: the device's default
  // Called once on the stream's thread before its first data callback: where the thread
  // asks for its scheduling. A layer without threads of its own never calls it.
  std::function<void()> on_start;
};

// Called on the stream's thread with interleaved f32 to fill (a whole number of frames).
using DataCallback = std::function<void(float* samples, std::size_t count)>;
// Called once, on the stream's thread, when the device is lost.
using ErrorCallback = std::function<void(const std::string& text)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the callbacks. The error text is the layer's.
  virtual Status play() = 0;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // Devices offering at least one output configuration, in the layer's order.
  virtual Result<std::vector<std::string>> output_devices() = 0;
  virtual std::optional<std::string> default_output_device() = 0;
  virtual Result<DeviceDefaults> default_config(const std::string& device) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_stream(const std::string& device, const StreamSpec& spec,
                                                            DataCallback data, ErrorCallback error) = 0;
  // Whether its streams ask for data at the pace of real time (not faster): then work
  // may be done ahead on other threads, and must be ready when the callback comes.
  virtual bool keeps_real_time() const { return true; }
};

// The time a device without a clock of its own is kept to.
struct PaceClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  static PaceClock system();
};

// ALSA: devices open without waiting (a held one fails at once), writes block, float is
// converted to what the device takes (FLOAT_LE, S32_LE or S16_LE). A device with no clock
// of its own (a file, "null") is kept to `pace` times real time, by `clock`; after a
// stall it goes on at that pace rather than making up for the stall at once.
std::shared_ptr<AudioLayer> alsa_audio_layer(double pace = 1.0, PaceClock clock = PaceClock::system());

}  // namespace tunevane::dj
