// Output devices through real ALSA, on a configuration whose devices write to files.
#include "audio-engine/output_device.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "alsa_file_devices.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

using testing::AlsaFileDevices;
using testing::eventually;

TEST(OutputDevices, TheDefaultComesFirstWhereverAlsaListsIt) {
  AlsaFileDevices alsa({"second", "default", "third"});
  EXPECT_EQ(default_output_device(), "default");
  // Only the default changes place; the others keep the order in which they were configured.
  EXPECT_EQ(list_output_devices(), (std::vector<std::string>{"default", "second", "third"}));
}

TEST(OutputDevices, EachDeviceComesWithTheWordsAlsaGivesItInTheListsOrder) {
  AlsaFileDevices alsa({"second", "default"});
  {
    // The inner scope closes the file, so the added entries are written out before use() is
    // called.
    std::ofstream conf(alsa.dir() / "asound.conf", std::ios::app);
    conf << "pcm.card { type file slave.pcm \"null\" format \"raw\" file \"" << alsa.file_of("card")
         << "\" hint { show on description \"HDA Intel PCH, ALC892 Analog\nFront speakers\" } }\n"
         << "pcm.bare { type file slave.pcm \"null\" format \"raw\" file \"" << alsa.file_of("bare") << "\" }\n";
  }
  alsa.use();
  std::vector<std::pair<std::string, std::string>> described;
  for (const OutputDeviceDescription& d : describe_output_devices()) described.emplace_back(d.name, d.description);
  // The line break in a hint's description comes back as a dash between its two parts, so each
  // description fits on one line.
  EXPECT_EQ(described, (std::vector<std::pair<std::string, std::string>>{
                           {"default", "Test output default"},
                           {"second", "Test output second"},
                           {"card", "HDA Intel PCH, ALC892 Analog \u2014 Front speakers"}}))
      << "a device without a hint is not offered, as in the list of names";
  EXPECT_EQ(list_output_devices(), (std::vector<std::string>{"default", "second", "card"}));
}

TEST(OutputDevices, WithoutAnyDeviceTheListIsEmptyAndTheDefaultIsNoDevice) {
  AlsaFileDevices alsa({});
  EXPECT_FALSE(default_output_device());
  EXPECT_TRUE(list_output_devices().empty());
  // No name means the default device. With none to fall back on, the error is the same one a sink
  // gets from a mixer that is gone.
  const auto opened = open_output_stream(std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Playback error: NoDevice");
}

TEST(OutputDevices, ANameMustMatchExactly) {
  AlsaFileDevices alsa({"default", "second"});
  // A difference in case, a trailing space and an unknown name are each refused. A working default
  // is present, so the refusals also show that a wrong name does not quietly open the default
  // instead.
  for (const std::string name : {"Second", "second ", "nothing-here"}) {
    const auto opened = open_output_stream(name);
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error(), "Playback error: Audio output device not found: " + name);
  }
  const auto opened = open_output_stream(std::string("second"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->device_name(), "second");
}

TEST(OutputDevices, ADeviceAnotherProgramHoldsStaysListedAndSaysItIsBusy) {
  AlsaFileDevices alsa({"default"});
  {
    std::ofstream conf(alsa.dir() / "asound.conf", std::ios::app);
    // The path of the plugin behind the busy type is a macro expected from the build. Its device
    // has a hint, so it is listed like the others, and only opening it brings up the error, which
    // differs from the one for a name not found.
    conf << "pcm_type.busy { lib \"" << TUNEVANE_BUSY_PCM_PLUGIN << "\" }\n"
         << "pcm.held { type busy hint { show on description \"Held elsewhere\" } }\n";
  }
  alsa.use();
  EXPECT_EQ(list_output_devices(), (std::vector<std::string>{"default", "held"}));
  const auto opened = open_output_stream(std::string("held"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Playback error: Audio output device is busy: held");
}

TEST(OutputStream, OpensInFloatStereoAt48kAndPlaysWhatTheMixerRenders) {
  AlsaFileDevices alsa({"default"});
  // Starting off zero, so that the tone's first sample marks where it begins in the file.
  auto tone = testing::sine(1000.0, 24000, 48000, 2, 0.5);
  // Sets both channels of the first frame. A sine starts at zero, which could not be told from the
  // silence before it.
  tone[0] = tone[1] = 0.25f;
  {
    auto stream = open_output_stream(std::nullopt, {.pace = 8.0});
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ((*stream)->format().sample_rate, 48000u);
    EXPECT_EQ((*stream)->format().channels, 2u);
    auto sink = create_sink((*stream)->mixer());
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE((*sink)->append(std::make_unique<testing::VectorSampleSource>(tone, 2, 48000)).ok());
    // An empty sink means only that the mixer has pulled the whole tone. The file is read after
    // the block has destroyed the stream, and the comparison below needs the last frames to have
    // reached it by then.
    ASSERT_TRUE(eventually([&] { return (*sink)->empty(); }));
  }
  const auto played = alsa.played("default");
  const std::size_t start = testing::first_above(played, 0.0f);
  // Means start + tone.size() <= played.size(), which keeps the loop below within the file's
  // samples.
  ASSERT_LT(start + tone.size(), played.size() + 1);
  // Rate and channels match the output and the volume is untouched, so nothing is converted and
  // the samples must come back exactly.
  for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_EQ(played[start + i], tone[i]) << i;
}

TEST(OutputStream, A51SourceKeepsItsCentreInBothStereoChannels) {
  AlsaFileDevices alsa({"default"});
  // Only the centre (the third of six channels) carries a tone, as a karaoke video's voice.
  const auto tone = testing::sine(1000.0, 24000, 48000, 1, 0.5);
  std::vector<float> surround(tone.size() * 6, 0.0f);
  for (std::size_t i = 0; i < tone.size(); ++i) surround[i * 6 + 2] = tone[i];
  {
    auto stream = open_output_stream(std::nullopt, {.pace = 8.0});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_EQ((*stream)->format().channels, 2u);
    auto sink = create_sink((*stream)->mixer());
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE((*sink)->append(std::make_unique<testing::VectorSampleSource>(surround, 6, 48000)).ok());
    ASSERT_TRUE(eventually([&] { return (*sink)->empty(); }));
  }
  const auto played = alsa.played("default");
  const auto left = testing::channel_of(played, 2, 0), right = testing::channel_of(played, 2, 1);
  EXPECT_EQ(left, right);
  // The tone begins at zero, so the first sample found is a frame after its true start. The
  // stretch compared is therefore shifted by a frame, which hardly moves its frequency or RMS.
  const std::size_t start = testing::first_above(left, 1e-6f);
  ASSERT_GE(left.size(), start + tone.size());
  const std::vector<float> heard(left.begin() + static_cast<std::ptrdiff_t>(start),
                                 left.begin() + static_cast<std::ptrdiff_t>(start + tone.size()));
  EXPECT_NEAR(testing::dominant_frequency(heard, 48000), 1000.0, 0.5);
  // 3 dB down, then scaled with the front and surround that share its side.
  const double expected = testing::rms(tone) * std::sqrt(0.5) / (1.0 + std::sqrt(2.0));
  EXPECT_NEAR(testing::rms(heard), expected, expected * 0.01);
}

// A clock that stands still until the output thread waits for a later time: how long the
// thread waited is then all the time that passed.
struct WaitingClock {
  // Shared because both functions from clock() hold their own copy of the pointer: the output
  // thread and the test then see one time, and it lives as long as any of them.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  // Returns two functions: one tells the time, the other takes the time to wait for and moves the
  // clock there at once instead of sleeping.
  OutputClock clock() const {
    return {[ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); },
            [ns = ns](std::chrono::steady_clock::time_point t) {
              const std::int64_t want = std::chrono::nanoseconds(t.time_since_epoch()).count();
              std::int64_t now = ns->load();
              // Time only moves forward. A failed exchange reloads now, so the loop tries again,
              // or stops if the clock has already reached the wanted time; a wait for a past
              // moment changes nothing.
              while (now < want && !ns->compare_exchange_weak(now, want)) {
              }
            }};
  }
  double seconds() const { return static_cast<double>(ns->load()) / 1e9; }
};

TEST(OutputStream, ADeviceWithoutAClockOfItsOwnIsKeptToRealTimeBehindAnyLayer) {
  AlsaFileDevices alsa({"raw"});
  {
    std::ofstream conf(alsa.dir() / "asound.conf", std::ios::app);
    conf << "pcm.plugged { type plug slave.pcm \"raw\" }\n"
         << "pcm.plugged_null { type plug slave.pcm \"null\" }\n";
  }
  alsa.use();
  // Covers a file device, a plug layer over it, a plug layer over null, and null itself. The two
  // plug devices have no hint and so are not in the device list; all four are opened by name
  // through open_device_stream.
  for (const std::string device : {"raw", "plugged", "plugged_null", "null"}) {
    SCOPED_TRACE(device);
    WaitingClock time;
    auto stream = open_device_stream(device, {.pace = 0.0, .clock = time.clock()});
    ASSERT_TRUE(stream.ok()) << stream.error();
    const auto rate = (*stream)->format().sample_rate;
    ASSERT_TRUE(eventually([&] { return (*stream)->frames_written() > 3 * rate; }));
    // The frame count is taken before the clock is read. The thread keeps running, but the clock
    // cannot go back, so the delay between the two cannot make the check fail.
    const double played = static_cast<double>((*stream)->frames_written()) / rate;
    // Half a second of slack: what the device takes ahead, and the period just written.
    EXPECT_GT(time.seconds(), played - 0.5) << played << " s played";
  }
}

TEST(OutputStream, APausedSinkIsNotPulledAndADroppedOutputTakesNoSinks) {
  AlsaFileDevices alsa({"default"});
  auto stream = open_output_stream(std::nullopt, {.pace = 4.0});
  ASSERT_TRUE(stream.ok()) << stream.error();
  std::atomic<std::size_t> pulled{0};
  auto sink = *create_sink((*stream)->mixer());
  // A minute of sound, so that the source does not run out while the test waits and pass for a
  // paused one.
  ASSERT_TRUE(sink->append(std::make_unique<testing::VectorSampleSource>(testing::sine(440.0, 48000 * 60, 48000, 2), 2,
                                                                         48000, &pulled))
                  .ok());
  ASSERT_TRUE(eventually([&] { return pulled.load() > 0; }));
  sink->pause();
  // Give the output thread time to see the pause (it reads controls every 5 ms of audio).
  const auto written = (*stream)->frames_written();
  // 4800 frames are 100 ms, or twenty control periods. The count is taken after them, because
  // pulls made before the pause was seen are allowed.
  ASSERT_TRUE(eventually([&] { return (*stream)->frames_written() > written + 4800; }));
  const std::size_t at_pause = pulled.load();
  // Written frames go on growing while the pulled count stands still: a paused sink leaves the
  // output running on silence.
  ASSERT_TRUE(eventually([&] { return (*stream)->frames_written() > written + 48000; }));
  EXPECT_EQ(pulled.load(), at_pause);
  sink->play();
  EXPECT_TRUE(eventually([&] { return pulled.load() > at_pause; }));

  const MixerHandle handle = (*stream)->mixer();
  // The arrow reaches the owning pointer inside the result, so this destroys the stream itself.
  // The handle was copied beforehand and outlives it, as does the sink.
  stream->reset();
  const auto refused = create_sink(handle);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Playback error: NoDevice");
}

}  // namespace
}  // namespace tunevane::audio
