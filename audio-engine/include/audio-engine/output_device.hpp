// Output devices over ALSA: the default device, the list of devices that can play, and an
// open output stream with its mixer. Device names are ALSA's own PCM names as `aplay -L`
// prints them ("default", "sysdefault:CARD=PCH", ...), compared byte for byte.
//
// The functions here run on the calling thread and keep no state. An open stream runs one
// output thread that pulls the mixer and writes to the device, and one housekeeping thread
// that frees what the output thread has finished with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-engine/mixer.hpp"
#include "common/realtime.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

// The output thread's sense of time: the system's steady clock unless a test gives another.
struct OutputClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  static OutputClock system();
};

struct OutputOptions {
  // 0: the device sets the pace, as a sound card does; a device without a clock of its own
  // (a file or "null", also behind other layers such as "plug") is kept to real time once
  // it takes samples faster than that. Above 0: the output thread never runs ahead of
  // `pace` times real time, so that time-based behaviour can be observed on such devices.
  double pace = 0.0;
  OutputClock clock = OutputClock::system();
};

// The system's default output device ("default"), when the ALSA configuration defines one.
std::optional<std::string> default_output_device();

// Whether the device opens for playback and offers at least one configuration this layer
// can drive. A device another program holds counts: it stays in the list.
bool device_supports_output(const std::string& name);

// The names of every device that passes `device_supports_output`, default first, never
// repeated. Never fails: an empty list when nothing is found.
std::vector<std::string> list_output_devices();

// A device of the list with the words ALSA's hints give it, for people to choose by
// ("HDA Intel PCH, ALC892 Analog — Front speakers"); empty words when it gives none.
struct OutputDeviceDescription {
  std::string name;
  std::string description;
};

// The devices of `list_output_devices`, in its order, each with its description.
std::vector<OutputDeviceDescription> describe_output_devices();

// Where a device name plays once ALSA's aliases and the layers that only pass sound on
// (copy, plug, route, rate, softvol, dmix, ...) are followed: "hw:CARD,DEVICE" of the sound
// card it reaches, else "file:PATH" of the first file it writes, else the last layer's type
// and name. None when ALSA defines no such name. Reads the configuration; opens nothing.
std::optional<std::string> output_endpoint(const std::string& name);

// Whether two device names play on the same device: the same name once trimmed and
// without regard to ASCII case, or two names that reach the same endpoint ("default" and
// a copy of it, "hw:0" and "plughw:0,0"). A blank name is no device.
bool same_output_device(std::string_view a, std::string_view b);

class OutputStream {
 public:
  struct Impl;
  explicit OutputStream(std::unique_ptr<Impl> impl);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  const std::string& device_name() const;
  OutputFormat format() const;
  // Where sinks are made; the handle goes stale when this stream is dropped.
  MixerHandle mixer() const;
  // Frames handed to the device so far. Any thread.
  std::uint64_t frames_written() const;
  // Once the device has refused a write it could not recover from (unplugged, its file
  // full, the program behind its pipe gone): ALSA's text for it. The stream then plays on
  // without sound, at real time, so that what plays still comes to its end; only a newly
  // opened stream sounds again. Any thread.
  std::optional<std::string> failure() const;
  // The scheduling the output thread was granted, once it has asked. Any thread.
  std::optional<ThreadScheduling> scheduling() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the default device (no name) or the named one, in its default configuration, and
// starts its mixer. Errors, all Playback: "NoDevice" without a default device; "A
// backend-specific error has occurred: {}" when the devices cannot be listed; "Audio output
// device not found: {}" when no device that can play has the name; "Audio output device is
// busy: {}" when another program holds it; otherwise ALSA's text.
Result<std::unique_ptr<OutputStream>> open_output_stream(const std::optional<std::string>& name,
                                                         OutputOptions options = {});

// Opens a device by its exact name without looking it up in the device list first.
Result<std::unique_ptr<OutputStream>> open_device_stream(const std::string& name, OutputOptions options = {});

}  // namespace tunevane::audio
