/*
 * Plays the engine's float stereo blocks on ALSA devices, and finds the devices and settings to do
 * so. The layer opens a device briefly to probe it, then again to build a stream, which takes over
 * the open handle. The stream's own thread repeats one round: pull a period from the data
 * callback, convert it to the device's format, write it. On hardware the blocking write sets the
 * tempo; file and null devices, which accept data at once, are held back by a clock instead. A
 * write error that cannot be recovered is reported once and ends the thread.
 */
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "dj-engine/audio_stream.hpp"

namespace tunevane::dj {
namespace {

// In order of preference: the first format the device accepts is used. to_device treats whatever
// is neither of the first two as 16-bit, so a new entry here needs a branch there.
constexpr snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The handler is global to the ALSA library, so one call per process is enough; call_once lets
// several threads arrive here together.
void silence_alsa_messages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
}

// Takes ALSA's negative error codes, so -ENODEV reaches the ENODEV case.
std::string layer_text(int err) {
  switch (-err) {
    case ENODEV:
    case ENOENT:
    case ENXIO: return "The requested device is no longer available. For example, it has been unplugged.";
    case EINVAL: return "The requested device does not support this capability (invalid argument)";
    default: return std::string("A backend-specific error has occurred: ") + snd_strerror(err);
  }
}

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

// The allocation can fail and leave p null, so users test it before passing it on.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

// Opened non-blocking so that a device in use answers -EBUSY at once instead of making the caller
// wait for it. A stream that will play must be switched back to blocking afterwards.
int open_pcm(Pcm& pcm, const std::string& name) {
  silence_alsa_messages();
  return snd_pcm_open(&pcm.pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
}

// ALSA hands over a malloc'd string, hence the copy and free. A missing hint comes back as an
// empty string.
std::string hint(void* h, const char* id) {
  char* v = snd_device_name_get_hint(h, id);
  if (!v) return {};
  std::string s(v);
  std::free(v);
  return s;
}

bool offers_output(const std::string& name) {
  Pcm pcm;
  const int err = open_pcm(pcm, name);
  // A busy device exists but cannot be queried now, so it stays in the list.
  if (err == -EBUSY || err == -EAGAIN) return true;
  if (err < 0) return false;
  HwParams hw;
  if (!hw.p || snd_pcm_hw_params_any(pcm.pcm, hw.p) < 0) return false;
  for (auto f : kFormats)
    if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, f) == 0) return true;
  return false;
}

void to_device(const float* in, std::size_t n, snd_pcm_format_t format, std::uint8_t* out) {
  if (format == SND_PCM_FORMAT_FLOAT_LE) {
    std::memcpy(out, in, n * sizeof(float));
  } else if (format == SND_PCM_FORMAT_S32_LE) {
    auto* d = reinterpret_cast<std::int32_t*>(out);
    // Scaled in double because float cannot hold 2147483647: it would round up to 2147483648,
    // which overflows the integer. A sample of 1.0 scales to 2147483648 and is clamped to
    // 2147483647.
    for (std::size_t i = 0; i < n; ++i)
      d[i] = static_cast<std::int32_t>(std::lrint(std::clamp(static_cast<double>(in[i]) * 2147483648.0, -2147483648.0, 2147483647.0)));
  } else {
    auto* d = reinterpret_cast<std::int16_t*>(out);
    for (std::size_t i = 0; i < n; ++i)
      d[i] = static_cast<std::int16_t>(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
  }
}

class AlsaStream final : public AudioStream {
 public:
  AlsaStream(Pcm&& pcm, snd_pcm_format_t format, snd_pcm_uframes_t period, unsigned rate, double pace,
             PaceClock clock, std::function<void()> on_start, DataCallback data, ErrorCallback error)
      : on_start_(std::move(on_start)),
        format_(format),
        period_(period),
        rate_(rate),
        pace_(pace),
        clock_(std::move(clock)),
        data_(std::move(data)),
        error_(std::move(error)) {
    pcm_ = pcm.pcm;
    // Ownership has moved to the stream; without this the caller's Pcm would close the handle on
    // leaving its scope.
    pcm.pcm = nullptr;
  }
  ~AlsaStream() override {
    running_.store(false);
    // The thread uses pcm_ until its current round ends, so it must be joined before the handle is
    // dropped and closed.
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  Status play() override {
    // Set before the thread starts, or the loop could find it false and end at once. Play is for
    // one call per stream: assigning over a running std::thread terminates the program.
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    if (on_start_) on_start_();
    const std::size_t samples = period_ * 2;
    std::vector<float> block(samples);
    std::vector<std::uint8_t> bytes(samples * static_cast<std::size_t>(snd_pcm_format_physical_width(format_) / 8));
    auto started = pace_ > 0 ? clock_.now() : std::chrono::steady_clock::time_point{};
    std::uint64_t written = 0;
    while (running_.load(std::memory_order_relaxed)) {
      data_(block.data(), samples);
      to_device(block.data(), samples, format_, bytes.data());
      if (const int err = write_all(bytes.data()); err < 0) {
        error_(layer_text(err));
        return;
      }
      written += period_;
      if (pace_ > 0) keep_pace(started, written);
    }
  }
  // A device with a clock of its own never plays faster after a stall, so neither does
  // this one: a stream far behind its schedule takes up a new one from now. (An output
  // that made up for a stall at once would overrun the cue it feeds.)
  void keep_pace(std::chrono::steady_clock::time_point& started, std::uint64_t written) {
    constexpr auto kMostBehind = std::chrono::milliseconds(100);
    // The time the written frames should have lasted: 48000 frames at rate 48000 take 1 s at pace
    // 1 and 0.5 s at pace 2.
    const auto played = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(written) / (rate_ * pace_)));
    const auto now = clock_.now();
    // With 1 s played and the clock 1.25 s past the start, the lag of 250 ms moves the start
    // forward by 250 ms, and the next period is due one period from now. A smaller lag keeps the
    // schedule, so the following rounds sleep less until it is made up.
    if (now - (started + played) > kMostBehind) {
      started = now - played;
      return;
    }
    clock_.sleep_until(started + played);
  }
  int write_all(const std::uint8_t* bytes) {
    const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(format_) / 8) * 2;
    snd_pcm_uframes_t left = period_;
    while (left > 0) {
      // May accept fewer frames than asked, and counts frames, not bytes. If 100 of 256 16-bit
      // stereo frames go in, the pointer moves 400 bytes and 156 frames are left.
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, bytes, left);
      if (n >= 0) {
        bytes += static_cast<std::size_t>(n) * frame_bytes;
        left -= static_cast<snd_pcm_uframes_t>(n);
        continue;
      }
      if (n == -EAGAIN) continue;
      // Underruns and suspends are recovered; only a device that is gone ends the stream.
      if (const int err = snd_pcm_recover(pcm_, static_cast<int>(n), 1); err < 0) return err;
    }
    return 0;
  }

  std::function<void()> on_start_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_format_t format_;
  snd_pcm_uframes_t period_;
  unsigned rate_;
  double pace_;
  PaceClock clock_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class AlsaLayer final : public AudioLayer {
 public:
  AlsaLayer(double pace, PaceClock clock) : pace_(pace), clock_(std::move(clock)) {}

  Result<std::vector<std::string>> output_devices() override {
    silence_alsa_messages();
    void** hints = nullptr;
    if (const int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return Error{layer_text(err)};
    std::vector<std::string> names;
    for (void** h = hints; *h != nullptr; ++h) {
      const std::string name = hint(*h, "NAME");
      // ALSA gives no IOID for a device that does both directions, so only an explicit "Input" is
      // skipped.
      if (name.empty() || hint(*h, "IOID") == "Input") continue;
      if (offers_output(name)) names.push_back(name);
    }
    snd_device_name_free_hint(hints);
    return names;
  }

  // A clockless device driven faster than real time (tests) is rendered inline.
  bool keeps_real_time() const override { return pace_ > 0 && pace_ <= 1.0; }

  std::optional<std::string> default_output_device() override {
    Pcm pcm;
    const int err = open_pcm(pcm, "default");
    if (err == 0 || err == -EBUSY || err == -EAGAIN) return std::string("default");
    return std::nullopt;
  }

  Result<DeviceDefaults> default_config(const std::string& device) override {
    Pcm pcm;
    if (const int err = open_pcm(pcm, device); err < 0) return Error{layer_text(err)};
    HwParams hw;
    if (!hw.p) return Error{layer_text(-ENOMEM)};
    if (const int err = snd_pcm_hw_params_any(pcm.pcm, hw.p); err < 0) return Error{layer_text(err)};
    DeviceDefaults d;
    unsigned lo = 0, hi = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw.p, &lo, &dir);
    snd_pcm_hw_params_get_rate_max(hw.p, &hi, &dir);
    d.sample_rate = 48000;
    // 48000 if the range holds it, else 44100, else the lowest rate: a range of 96000 to 192000
    // gives 96000.
    if (lo > 48000 || hi < 48000) d.sample_rate = (lo <= 44100 && hi >= 44100) ? 44100 : lo;
    snd_pcm_uframes_t pmin = 0, pmax = 0;
    snd_pcm_hw_params_get_period_size_min(hw.p, &pmin, &dir);
    snd_pcm_hw_params_get_period_size_max(hw.p, &pmax, &dir);
    // ALSA's frame counts can be wider than 32 bits, so they are capped rather than truncated.
    d.min_buffer_frames = static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(pmin, UINT32_MAX));
    d.max_buffer_frames = static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(pmax, UINT32_MAX));
    return d;
  }

  Result<std::unique_ptr<AudioStream>> build_stream(const std::string& device, const StreamSpec& spec,
                                                    DataCallback data, ErrorCallback error) override {
    Pcm pcm;
    if (const int err = open_pcm(pcm, device); err < 0) return Error{layer_text(err)};
    // Back to blocking, so that writes wait for room and the device's clock drives the stream's
    // loop.
    if (const int err = snd_pcm_nonblock(pcm.pcm, 0); err < 0) return Error{layer_text(err)};
    HwParams hw;
    if (!hw.p || snd_pcm_hw_params_any(pcm.pcm, hw.p) < 0) return Error{layer_text(-EINVAL)};
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    for (auto f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, f) == 0) {
        format = f;
        break;
      }
    }
    unsigned rate = spec.sample_rate;
    // The rate is asked for exactly, not as the nearest one, so a device that cannot run at it
    // fails here rather than playing at another speed.
    if (format == SND_PCM_FORMAT_UNKNOWN ||
        snd_pcm_hw_params_set_access(pcm.pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm.pcm, hw.p, format) < 0 ||
        snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, spec.channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm.pcm, hw.p, rate, 0) < 0) {
      return Error{std::string("The requested stream configuration is not supported by the device.")};
    }
    snd_pcm_uframes_t period = spec.buffer_frames.value_or(256);
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm.pcm, hw.p, &period, &dir);
    // Four periods of buffer: with 256 frames that is 1024, about 21 ms at 48000. Both sizes are
    // requests that the device may round.
    snd_pcm_uframes_t buffer = period * 4;
    snd_pcm_hw_params_set_buffer_size_near(pcm.pcm, hw.p, &buffer);
    if (const int err = snd_pcm_hw_params(pcm.pcm, hw.p); err < 0) return Error{layer_text(err)};
    // The period finally granted sizes each callback block and write. Zero would leave the loop
    // spinning on empty blocks.
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    if (period == 0) period = 256;
    const snd_pcm_type_t type = snd_pcm_type(pcm.pcm);
    // Zero turns pacing off for every other type of device, whose writes already block.
    const double pace = (type == SND_PCM_TYPE_FILE || type == SND_PCM_TYPE_NULL) ? pace_ : 0.0;
    return std::unique_ptr<AudioStream>(
        std::make_unique<AlsaStream>(std::move(pcm), format, period, rate, pace, clock_, spec.on_start,
                                                          std::move(data), std::move(error)));
  }

 private:
  double pace_;
  PaceClock clock_;
};

}  // namespace

// A steady clock, so changes to the system's time of day do not shift the schedule.
PaceClock PaceClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

std::shared_ptr<AudioLayer> alsa_audio_layer(double pace, PaceClock clock) {
  return std::make_shared<AlsaLayer>(pace, std::move(clock));
}

}  // namespace tunevane::dj
