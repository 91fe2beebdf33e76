// The engine on ALSA through a configuration of the test's own whose devices write to
// files (and one that another program holds), so no sound card is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "alsa_file_devices.hpp"
#include "dj-engine/engine.hpp"

namespace tunevane::dj {
namespace {

using audio::testing::AlsaFileDevices;

TEST(DjAlsaLayer, AHeldDeviceFailsAtOnceWithTheBackendsText) {
  AlsaFileDevices alsa({"default"});
  {
    // Opened to append, so that the definitions already in the file stay and "default" can be
    // listed beside "held".
    std::ofstream conf(alsa.dir() / "asound.conf", std::ios::app);
    conf << "pcm_type.busy { lib \"" << TUNEVANE_BUSY_PCM_PLUGIN << "\" }\n"
         << "pcm.held { type busy hint { show on description \"Held elsewhere\" } }\n";
  }
  alsa.use();
  auto layer = alsa_audio_layer();
  EXPECT_EQ(list_output_devices(*layer), (std::vector<std::string>{"default", "held"}));
  EngineConfig config;
  config.output_device = "held";
  auto engine = DjEngineHandle::launch(config, layer);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error(), "failed to build output stream: A backend-specific error has occurred: Device or resource busy");
  // The same busy device as the cue output does not fail the launch: the engine runs on "default"
  // and the snapshot carries the error text, with the cue configured but not active.
  config.output_device = "default";
  config.cue_device = "held";
  auto with_cue = DjEngineHandle::launch(config, layer);
  ASSERT_TRUE(with_cue.ok()) << with_cue.error();
  const auto cue = (*with_cue)->snapshot().cue;
  EXPECT_TRUE(cue.configured);
  EXPECT_FALSE(cue.active);
  ASSERT_TRUE(cue.error);
  EXPECT_EQ(*cue.error, "failed to build output stream: A backend-specific error has occurred: Device or resource busy");
}

TEST(DjAlsaLayer, TheEngineWritesFloatPeriodsToTheFileDevice) {
  AlsaFileDevices alsa({"default"});
  auto engine = DjEngineHandle::launch({}, alsa_audio_layer());
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_EQ((*engine)->sample_rate(), 48000u);
  // 2 * 4800 values are a tenth of a second of stereo at 48000 Hz.
  ASSERT_TRUE(audio::testing::eventually([&] { return alsa.played("default").size() >= 2 * 4800; }));
  (*engine)->shutdown();
  EXPECT_FALSE((*engine)->running());
}

// A callback that takes a second, once: what follows is played at the device's pace, not
// poured out to make up for the second.
TEST(DjAlsaLayer, AFileDeviceDoesNotMakeUpForAStallInABurst) {
  AlsaFileDevices alsa({"default"});
  struct Time {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::steady_clock::time_point> periods;  // the time each period was asked at
  };
  // Shared, because the clock's functions and the stream's callback each keep a reference to it.
  auto time = std::make_shared<Time>();
  PaceClock clock{[time] {
                    std::lock_guard lock(time->mutex);
                    return time->now;
                  },
                  [time](std::chrono::steady_clock::time_point until) {
                    std::lock_guard lock(time->mutex);
                    // Sleeping only moves the made-up time forward, so the test need not wait for
                    // the periods it counts; max keeps the time from running backwards.
                    time->now = std::max(time->now, until);
                  }};
  auto layer = alsa_audio_layer(1.0, clock);
  auto stream = layer->build_stream(
      "default", StreamSpec{2, 48000, 256, {}},
      [time](float* out, std::size_t n) {
        std::fill(out, out + n, 0.0f);
        std::lock_guard lock(time->mutex);
        // True in the eleventh call, before its entry is added, so periods[10] holds the time just
        // after the stall.
        if (time->periods.size() == 10) time->now += std::chrono::seconds(1);
        time->periods.push_back(time->now);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(audio::testing::eventually([&] {
    std::lock_guard lock(time->mutex);
    // A second is about 187 periods of 256 frames at 48000 Hz, so 400 leave room for a whole burst
    // to show.
    return time->periods.size() >= 400;
  }));
  // Let go of before periods is read below without the mutex.
  stream->reset();
  const auto stalled_at = time->periods[10];
  // A burst would ask for many periods at this one time. The count includes periods[10] itself, so
  // the limit of 2 allows one more.
  const auto at_once = std::count(time->periods.begin(), time->periods.end(), stalled_at);
  EXPECT_LE(at_once, 2) << "periods asked for without the clock moving on, after the stall";
}

}  // namespace
}  // namespace tunevane::dj
