#include "audio-engine/output_device.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "audio-engine/karaoke_audio_error.hpp"
#include "common/log.hpp"

namespace tunevane::audio {
namespace {

constexpr std::uint32_t kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
constexpr unsigned kBufferMicros = 50000;
constexpr unsigned kPeriodMicros = 10000;
constexpr snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE};

Error playback(std::string detail) { return KaraokeAudioError::playback(std::move(detail)); }

// alsa-lib prints every failed open to standard error; probing devices fails often and
// on purpose, so its messages are silenced once for the process.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_messages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

HwParamsPtr make_hw_params() {
  snd_pcm_hw_params_t* p = nullptr;
  if (snd_pcm_hw_params_malloc(&p) < 0) return nullptr;
  return HwParamsPtr(p);
}

std::optional<snd_pcm_format_t> usable_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  for (snd_pcm_format_t f : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, hw, f) == 0) return f;
  }
  return std::nullopt;
}

// Walks ALSA's device hints, handing out the names of playback devices that pass a filter.
class OutputDeviceIterator {
 public:
  static Result<OutputDeviceIterator> start() {
    void** hints = nullptr;
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return playback(std::string("A backend-specific error has occurred: ") + snd_strerror(err));
    return OutputDeviceIterator(hints);
  }
  OutputDeviceIterator(OutputDeviceIterator&& o) noexcept : hints_(std::exchange(o.hints_, nullptr)), at_(o.at_) {}
  OutputDeviceIterator(const OutputDeviceIterator&) = delete;
  ~OutputDeviceIterator() {
    if (hints_ != nullptr) snd_device_name_free_hint(hints_);
  }

  // The next device that can play and passes `filter`, as its name; none at the end.
  std::optional<std::string> next(const std::function<bool(const std::string&)>& filter) {
    for (; hints_ != nullptr && *at_ != nullptr; ++at_) {
      const std::string name = take_hint(*at_, "NAME");
      const std::string ioid = take_hint(*at_, "IOID");
      if (name.empty() || ioid == "Input") continue;
      if (!filter(name)) continue;
      description_ = take_hint(*at_, "DESC");
      ++at_;
      return name;
    }
    return std::nullopt;
  }

  // ALSA's words for the device `next` answered last, its lines joined.
  std::string description() const {
    std::string out;
    std::size_t from = 0;
    while (from <= description_.size()) {
      const std::size_t end = std::min(description_.find('\n', from), description_.size());
      const std::string line = description_.substr(from, end - from);
      if (!line.empty()) out += (out.empty() ? "" : " \u2014 ") + line;
      from = end + 1;
    }
    return out;
  }

 private:
  explicit OutputDeviceIterator(void** hints) : hints_(hints), at_(hints) {}
  static std::string take_hint(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (value == nullptr) return {};
    std::string out(value);
    std::free(value);
    return out;
  }
  void** hints_;
  void** at_;
  std::string description_;
};

std::optional<std::string> next_output_device_name(OutputDeviceIterator& devices,
                                                   const std::function<bool(const std::string&)>& filter) {
  return devices.next(filter);
}

// What the stream was opened with.
struct DeviceConfig {
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
  unsigned channels = 0;
  unsigned rate = 0;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

std::string alsa_text(const std::string& what, const std::string& device, int err) {
  return what + " \"" + device + "\": " + snd_strerror(err);
}

// The device's default configuration: float samples where it takes them, two channels
// where it has them, 48 kHz or the nearest rate it offers, about 50 ms of buffer.
Result<DeviceConfig> configure(snd_pcm_t* pcm, const std::string& device) {
  auto hw = make_hw_params();
  if (!hw) return playback("Out of memory");
  int err = snd_pcm_hw_params_any(pcm, hw.get());
  if (err < 0) return playback(alsa_text("Cannot read the configurations of", device, err));
  err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err < 0) return playback(alsa_text("Interleaved output is not offered by", device, err));
  DeviceConfig config;
  const auto format = usable_format(pcm, hw.get());
  if (!format) return playback("No usable sample format on \"" + device + "\"");
  config.format = *format;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw.get(), config.format)) < 0) {
    return playback(alsa_text("Cannot set the sample format of", device, err));
  }
  config.channels = kPreferredChannels;
  if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw.get(), &config.channels)) < 0) {
    return playback(alsa_text("Cannot set the channel count of", device, err));
  }
  config.rate = kPreferredRate;
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &config.rate, nullptr)) < 0) {
    return playback(alsa_text("Cannot set the sample rate of", device, err));
  }
  unsigned buffer_time = kBufferMicros;
  unsigned period_time = kPeriodMicros;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_time, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_time, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0) {
    return playback(alsa_text("Cannot configure", device, err));
  }
  snd_pcm_hw_params_get_period_size(hw.get(), &config.period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw.get(), &config.buffer);
  if (config.period == 0) config.period = std::max<snd_pcm_uframes_t>(config.rate / 100, 1);
  if (config.buffer < config.period) config.buffer = config.period;

  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) == 0) {
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, std::min(config.buffer, config.period * 2));
    snd_pcm_sw_params(pcm, sw);
    snd_pcm_sw_params_free(sw);
  }
  return config;
}

// Whether a device has taken more sound than could have played in `elapsed_secs`: one
// with no clock of its own, which would race through the songs and fill a disk. A sound
// card's clock drifts from the system's by a few parts in ten thousand at most, and it
// takes one buffer ahead at its start; the margin is far above both.
bool runs_ahead(double played_secs, double elapsed_secs) {
  constexpr double kSlackSecs = 0.25;
  constexpr double kDriftAllowed = 0.02;
  return played_secs > elapsed_secs * (1.0 + kDriftAllowed) + kSlackSecs;
}

void to_device_format(const float* in, std::size_t count, snd_pcm_format_t format, std::uint8_t* out) {
  switch (format) {
    case SND_PCM_FORMAT_FLOAT_LE:
      std::memcpy(out, in, count * sizeof(float));
      return;
    case SND_PCM_FORMAT_S32_LE: {
      auto* dst = reinterpret_cast<std::int32_t*>(out);
      for (std::size_t i = 0; i < count; ++i) {
        const double v = std::clamp(static_cast<double>(in[i]) * 2147483648.0, -2147483648.0, 2147483647.0);
        dst[i] = static_cast<std::int32_t>(std::lrint(v));
      }
      return;
    }
    default: {
      auto* dst = reinterpret_cast<std::int16_t*>(out);
      for (std::size_t i = 0; i < count; ++i) {
        dst[i] = static_cast<std::int16_t>(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
      }
      return;
    }
  }
}

}  // namespace

struct OutputStream::Impl {
  std::string device_name;
  OutputOptions options;
  PcmPtr pcm;
  DeviceConfig config;
  std::shared_ptr<Mixer> mixer;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> frames_written{0};
  // ALSA's code for the write that failed the device; 0 while it works. Written once by
  // the output thread, which may not log: the housekeeping thread tells of it.
  std::atomic<int> failed_error{0};
  // What the output thread was granted, set once as it starts; read from any thread.
  std::atomic<bool> scheduled{false};
  ThreadScheduling scheduling;
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::thread output_thread;
  std::thread housekeeping_thread;

  void run_output();
  void keep_pace(std::chrono::steady_clock::time_point& started, std::chrono::duration<double> due_after);
  void run_housekeeping();
  int write_all(const std::uint8_t* bytes, snd_pcm_uframes_t frames);
};

// The output thread: render a period, hand it to the device, repeat. The device's blocking
// write sets the pace; with `pace` set, or once the device shows it has no clock of its
// own, the thread keeps itself to real time.
void OutputStream::Impl::run_output() {
  pthread_setname_np(pthread_self(), "karaoke-output");
  scheduling = request_realtime_scheduling(kAudioCallbackPriority, "karaoke output");
  scheduled.store(true, std::memory_order_release);
  const std::size_t samples = config.period * config.channels;
  std::vector<float> block(samples);
  std::vector<std::uint8_t> bytes(samples * static_cast<std::size_t>(snd_pcm_format_physical_width(config.format) / 8));
  const OutputClock& clock = options.clock;
  auto started = clock.now();
  bool device_failed = false;
  bool free_running = false;
  const auto lead = std::chrono::duration<double>(static_cast<double>(config.buffer) / config.rate);
  std::uint64_t written = 0;
  while (running.load(std::memory_order_relaxed)) {
    mixer->render(block.data(), config.period);
    to_device_format(block.data(), samples, config.format, bytes.data());
    if (!device_failed) {
      if (const int err = write_all(bytes.data(), config.period); err < 0) {
        device_failed = true;
        failed_error.store(err, std::memory_order_release);
      }
    }
    written += config.period;
    frames_written.store(written, std::memory_order_relaxed);
    const double played_secs = static_cast<double>(written) / config.rate;
    if (!free_running && runs_ahead(played_secs, std::chrono::duration<double>(clock.now() - started).count())) {
      free_running = true;
    }
    // A failed device no longer blocks either, so the sinks are drained at real time
    // instead and songs still come to their end.
    const double factor = device_failed || free_running ? std::max(options.pace, 1.0) : options.pace;
    if (factor > 0.0) keep_pace(started, std::chrono::duration<double>(played_secs / factor) - lead);
  }
}

// A thread that stood still (the machine busy, the program's pages read back from disk)
// takes up a new schedule from now, as a sound card's clock would. Making up for the
// lost time at once would pull the song out of its read-ahead faster than it is decoded,
// and the device would be handed silence in the middle of the song.
void OutputStream::Impl::keep_pace(std::chrono::steady_clock::time_point& started,
                                   std::chrono::duration<double> due_after) {
  constexpr auto kMostBehind = std::chrono::milliseconds(100);
  const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due_after);
  const auto now = options.clock.now();
  if (now - due > kMostBehind) {
    started += now - due;
    return;
  }
  options.clock.sleep_until(due);
}

int OutputStream::Impl::write_all(const std::uint8_t* bytes, snd_pcm_uframes_t frames) {
  const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(config.format) / 8) * config.channels;
  while (frames > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), bytes, frames);
    if (n >= 0) {
      bytes += static_cast<std::size_t>(n) * frame_bytes;
      frames -= static_cast<snd_pcm_uframes_t>(n);
      continue;
    }
    if (n == -EAGAIN) continue;
    // Underruns and suspends are recovered; anything else means the device is gone.
    if (const int err = snd_pcm_recover(pcm.get(), static_cast<int>(n), 1); err < 0) return err;
  }
  return 0;
}

void OutputStream::Impl::run_housekeeping() {
  std::unique_lock lock(wake_mutex);
  bool told = false;
  while (running.load(std::memory_order_relaxed)) {
    wake.wait_for(lock, std::chrono::milliseconds(50));
    mixer->collect_garbage();
    if (const int err = failed_error.load(std::memory_order_acquire); err < 0 && !told) {
      told = true;
      log("Audio output \"{}\" failed ({}); playing on without sound", device_name, snd_strerror(err));
    }
  }
}

OutputClock OutputClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

OutputStream::OutputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputStream::~OutputStream() {
  {
    std::lock_guard lock(impl_->wake_mutex);
    impl_->running.store(false, std::memory_order_relaxed);
  }
  impl_->wake.notify_all();
  if (impl_->output_thread.joinable()) impl_->output_thread.join();
  if (impl_->housekeeping_thread.joinable()) impl_->housekeeping_thread.join();
  if (impl_->pcm) snd_pcm_drop(impl_->pcm.get());
  impl_->pcm.reset();
}

const std::string& OutputStream::device_name() const { return impl_->device_name; }
OutputFormat OutputStream::format() const { return impl_->mixer->format(); }
MixerHandle OutputStream::mixer() const { return impl_->mixer; }
std::uint64_t OutputStream::frames_written() const { return impl_->frames_written.load(std::memory_order_relaxed); }

std::optional<ThreadScheduling> OutputStream::scheduling() const {
  if (!impl_->scheduled.load(std::memory_order_acquire)) return std::nullopt;
  return impl_->scheduling;
}

std::optional<std::string> OutputStream::failure() const {
  const int err = impl_->failed_error.load(std::memory_order_acquire);
  if (err == 0) return std::nullopt;
  return std::string(snd_strerror(err));
}

namespace {
bool is_busy(int err) { return err == -EBUSY || err == -EAGAIN; }
}  // namespace

std::optional<std::string> default_output_device() {
  silence_alsa_messages();
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err == 0) {
    snd_pcm_close(pcm);
    return std::string("default");
  }
  // A default device that another program holds is still the default.
  if (is_busy(err)) return std::string("default");
  return std::nullopt;
}

bool device_supports_output(const std::string& name) {
  silence_alsa_messages();
  snd_pcm_t* raw = nullptr;
  const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  // A device another program holds is still one the host may pick; it plays once freed.
  if (is_busy(err)) return true;
  if (err < 0) return false;
  PcmPtr pcm(raw);
  auto hw = make_hw_params();
  if (!hw || snd_pcm_hw_params_any(raw, hw.get()) < 0) return false;
  if (snd_pcm_hw_params_test_access(raw, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  return usable_format(raw, hw.get()).has_value();
}

std::vector<std::string> list_output_devices() {
  std::vector<std::string> names;
  for (OutputDeviceDescription& device : describe_output_devices()) names.push_back(std::move(device.name));
  return names;
}

std::vector<OutputDeviceDescription> describe_output_devices() {
  std::vector<OutputDeviceDescription> found;
  const auto fallback = default_output_device();
  if (auto devices = OutputDeviceIterator::start(); devices.ok()) {
    while (auto name = next_output_device_name(*devices, device_supports_output)) {
      found.push_back({std::move(*name), devices->description()});
    }
  }
  if (fallback) {
    const auto listed = std::find_if(found.begin(), found.end(), [&](const auto& d) { return d.name == *fallback; });
    OutputDeviceDescription first{*fallback, listed != found.end() ? listed->description : std::string()};
    std::erase_if(found, [&](const auto& d) { return d.name == *fallback; });
    found.insert(found.begin(), std::move(first));
  }
  return found;
}

Result<std::unique_ptr<OutputStream>> open_device_stream(const std::string& name, OutputOptions options) {
  silence_alsa_messages();
  snd_pcm_t* raw = nullptr;
  // A blocking open of a held device would wait until it is free, holding up the thread
  // that asked; opened without waiting, then switched to blocking writes.
  const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (is_busy(err)) return playback("Audio output device is busy: " + name);
  if (err < 0) return playback(alsa_text("Cannot open audio device", name, err));
  PcmPtr pcm(raw);
  if (const int e = snd_pcm_nonblock(raw, 0); e < 0) return playback(alsa_text("Cannot open audio device", name, e));
  // A file or the null device takes samples as fast as they come: a show playing into
  // one would race through its songs.
  const snd_pcm_type_t type = snd_pcm_type(raw);
  if (options.pace <= 0.0 && (type == SND_PCM_TYPE_FILE || type == SND_PCM_TYPE_NULL)) options.pace = 1.0;
  TRY_ASSIGN(const DeviceConfig config, configure(raw, name));

  auto impl = std::make_unique<OutputStream::Impl>();
  impl->device_name = name;
  impl->options = options;
  impl->pcm = std::move(pcm);
  impl->config = config;
  impl->mixer = std::make_shared<Mixer>(OutputFormat{config.rate, static_cast<std::uint16_t>(config.channels)});
  OutputStream::Impl* self = impl.get();
  self->output_thread = std::thread([self] { self->run_output(); });
  self->housekeeping_thread = std::thread([self] { self->run_housekeeping(); });
  return std::make_unique<OutputStream>(std::move(impl));
}

Result<std::unique_ptr<OutputStream>> open_output_stream(const std::optional<std::string>& name,
                                                         OutputOptions options) {
  if (!name) {
    const auto device = default_output_device();
    if (!device) return playback("NoDevice");
    return open_device_stream(*device, options);
  }
  TRY_ASSIGN(auto devices, OutputDeviceIterator::start());
  const auto match = next_output_device_name(
      devices, [&](const std::string& candidate) { return candidate == *name && device_supports_output(candidate); });
  if (match) return open_device_stream(*match, options);
  // A default device that ALSA gives no hint for is still offered first in the list, so
  // the host can switch back to it by its name.
  if (*name == default_output_device()) return open_device_stream(*name, options);
  return playback("Audio output device not found: " + *name);
}

}  // namespace tunevane::audio
