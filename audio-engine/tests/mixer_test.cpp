// The mixer driven by hand: each render() call is the output thread asking for the next
// block, so the sample clock is the test's own.
#include "audio-engine/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

using testing::VectorSampleSource;

// Gives each test a 48 kHz stereo mixer with no output thread behind it. Tests may put another
// mixer in mixer_; the helpers use whichever is there at the time of the call.
class MixerTest : public ::testing::Test {
 protected:
  // Counts in frames and returns interleaved samples: render(240) gives 480 floats on the stereo
  // mixer, 240 on a mono one.
  std::vector<float> render(std::size_t frames) {
    std::vector<float> out(frames * mixer_->format().channels);
    mixer_->render(out.data(), frames);
    return out;
  }

  // Adds a sink and queues one in-memory sound on it. The caller must keep the returned handle,
  // since dropping the last one stops the sound. The checks are EXPECT and not ASSERT because
  // ASSERT needs a function returning void.
  std::shared_ptr<Sink> sink_with(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate,
                                  std::atomic<std::size_t>* pulled = nullptr, std::atomic<bool>* destroyed = nullptr) {
    auto sink = mixer_->add_sink();
    EXPECT_TRUE(sink.ok());
    EXPECT_TRUE((*sink)->append(std::make_unique<VectorSampleSource>(std::move(samples), channels, rate, pulled, destroyed)).ok());
    return *sink;
  }

  std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>(OutputFormat{48000, 2});
};

TEST_F(MixerTest, SumsSinksEachAtItsVolume) {
  auto a = sink_with(std::vector<float>(960, 0.25f), 2, 48000);
  auto b = sink_with(std::vector<float>(960, 0.5f), 2, 48000);
  b->set_volume(0.5f);
  // 960 samples are 480 stereo frames, so this block takes both sounds to their last sample
  // without going past it. Each output sample is 0.25 + 0.5 x 0.5 = 0.5. Only the next render
  // finds the sources empty and brings len() to 0.
  const auto out = render(480);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.5f);
  EXPECT_EQ(a->len(), 1u) << "the end is seen at the next pull";
  EXPECT_EQ(testing::rms(render(240)), 0.0);
  EXPECT_EQ(a->len(), 0u);
  EXPECT_TRUE(b->empty());
}

TEST_F(MixerTest, ControlsTakeEffectAtTheNextFiveMilliseconds) {
  // 5 ms at 48 kHz is 240 frames, so the render(240) calls below each span one control period.
  EXPECT_EQ(mixer_->control_period(), 240u);
  auto sink = sink_with(std::vector<float>(48000 * 2, 1.0f), 2, 48000);
  render(240);
  sink->set_volume(0.0f);
  const auto silent = render(240);
  EXPECT_EQ(testing::rms(silent), 0.0);
  sink->set_volume(1.0f);
  // Controls are read once per 5 ms: a render of 10 ms after a change sees it from its start.
  const auto loud = render(480);
  EXPECT_EQ(loud.front(), 1.0f);
  EXPECT_EQ(loud.back(), 1.0f);
}

TEST_F(MixerTest, AFadeInRisesFromSilenceAndAFadeOutFallsToItAndEndsTheSink) {
  // With one channel, out[k] is frame k, and a source of constant 1.0 makes each output sample
  // equal to the gain applied to it.
  mixer_ = std::make_shared<Mixer>(OutputFormat{48000, 1});
  // 100 frames for the full scale: a fade to half takes 50.
  const auto length = std::chrono::microseconds(100'000'000 / 48000 + 1);
  // The length comes to 2084 microseconds, or 100.03 frames; 2083 would be 99.98 and could be cut
  // to 99. The gain climbs 1/100 a frame, so out[0] is 0.01 and out[49] reaches the volume of 0.5,
  // set before the first render.
  auto in = *mixer_->add_sink(0, length);
  ASSERT_TRUE(in->append(std::make_unique<VectorSampleSource>(std::vector<float>(48000, 1.0f), 1, 48000)).ok());
  in->set_volume(0.5f);
  std::vector<float> out = render(240);
  for (std::size_t k = 0; k < 50; ++k) ASSERT_NEAR(out[k], (k + 1) / 100.0f, 1e-5f) << k;
  for (std::size_t k = 50; k < 240; ++k) ASSERT_EQ(out[k], 0.5f) << k;

  in->fade_out_and_stop(length);
  EXPECT_TRUE(in->is_stopped()) << "gone for its owner at once";
  in.reset();  // dropping it does not cut the fade short
  // The fade out uses the same slope downwards: 0.49 at frame 0 and 0 at frame 49. The source
  // still has most of its second left, so the silence after that is the fade's doing.
  out = render(240);
  for (std::size_t k = 0; k < 50; ++k) ASSERT_NEAR(out[k], 0.5f - (k + 1) / 100.0f, 1e-5f) << k;
  for (std::size_t k = 50; k < 240; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  render(240);
  mixer_->collect_garbage();
  // Silent, it was retired: every place is free again.
  std::vector<std::shared_ptr<Sink>> all;
  for (std::size_t i = 0; i < kMaxSinks; ++i) {
    auto sink = mixer_->add_sink();
    ASSERT_TRUE(sink.ok()) << i;
    // The handles are kept because a dropped one would stop its sink, and the loop would then not
    // show that kMaxSinks places are free together.
    all.push_back(std::move(*sink));
  }
}

TEST_F(MixerTest, PausePlaysSilenceWithoutPullingTheSource) {
  std::atomic<std::size_t> pulled{0};
  auto sink = sink_with(std::vector<float>(48000 * 2, 0.5f), 2, 48000, &pulled);
  render(480);
  const std::size_t before = pulled.load();
  sink->pause();
  EXPECT_TRUE(sink->is_paused());
  EXPECT_EQ(testing::rms(render(4800)), 0.0);
  // An unchanged count shows that the paused sink plays on from where it stopped, instead of
  // running silently through its source.
  EXPECT_EQ(pulled.load(), before);
  EXPECT_EQ(sink->len(), 1u) << "a paused sound is still queued";
  sink->play();
  EXPECT_FLOAT_EQ(render(480).front(), 0.5f);
  EXPECT_GT(pulled.load(), before);
}

TEST_F(MixerTest, StopEndsTheSinkForGoodAndFreesItsSounds) {
  std::atomic<bool> destroyed{false};
  auto sink = sink_with(std::vector<float>(48000 * 2, 0.5f), 2, 48000, nullptr, &destroyed);
  render(480);
  sink->stop();
  // The queue reads as empty at once, before any render. A later append still reports success,
  // although its sound is never heard.
  EXPECT_EQ(sink->len(), 0u);
  EXPECT_EQ(testing::rms(render(480)), 0.0);
  EXPECT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(96, 1.0f), 2, 48000)).ok());
  EXPECT_EQ(testing::rms(render(480)), 0.0) << "a stopped sink never plays again";
  // The source is expected to be gone only after a render has followed the stop, the handle is
  // dropped and collect_garbage() has run.
  sink.reset();
  mixer_->collect_garbage();
  EXPECT_TRUE(destroyed.load());
}

TEST_F(MixerTest, DroppingTheLastHandleStopsTheSound) {
  auto sink = sink_with(std::vector<float>(48000 * 2, 0.5f), 2, 48000);
  render(240);
  sink.reset();
  EXPECT_EQ(testing::rms(render(480)), 0.0);
}

TEST_F(MixerTest, QueuedSoundsPlayOneAfterAnother) {
  auto sink = *mixer_->add_sink();
  ASSERT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(200, 0.25f), 2, 48000)).ok());
  ASSERT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(200, 0.75f), 2, 48000)).ok());
  EXPECT_EQ(sink->len(), 2u);
  // 200 samples are 100 frames, so the two sounds fill the first 400 of the 480 floats and the
  // rest is silence. This block runs past the end of the second sound, so len() is already 0
  // without another render.
  const auto out = render(240);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[199], 0.25f);
  EXPECT_EQ(out[200], 0.75f) << "the second follows without a gap";
  EXPECT_EQ(out[399], 0.75f);
  EXPECT_EQ(out[400], 0.0f);
  EXPECT_EQ(sink->len(), 0u);
}

TEST_F(MixerTest, AFullQueueIsRefused) {
  auto sink = *mixer_->add_sink();
  for (std::size_t i = 0; i < kSinkQueueCapacity; ++i) {
    ASSERT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(2, 0.1f), 2, 48000)).ok());
  }
  const auto refused = sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(2, 0.1f), 2, 48000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Playback error: The sink's queue is full");
  // Each queued sound is a single frame, so even this 1 ms block uses some up and makes room for
  // another append.
  render(48);
  EXPECT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>(2, 0.1f), 2, 48000)).ok());
}

TEST_F(MixerTest, MonoIsCopiedToBothChannelsAndManyToMonoIsTheirMean) {
  auto mono = sink_with(std::vector<float>(240, 0.3f), 1, 48000);
  const auto out = render(240);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.3f);

  auto mono_mixer = std::make_shared<Mixer>(OutputFormat{48000, 1});
  auto sink = *mono_mixer->add_sink();
  ASSERT_TRUE(sink->append(std::make_unique<VectorSampleSource>(std::vector<float>{0.2f, 0.6f, 0.2f, 0.6f}, 2, 48000)).ok());
  std::vector<float> one(2);
  mono_mixer->render(one.data(), 2);
  EXPECT_FLOAT_EQ(one[0], 0.4f);

  // Left uninitialised, so the zero in the last speaker must have been written by map_channels.
  // The stereo pair goes to the first two speakers unchanged.
  float six[6];
  const float stereo[2] = {0.1f, -0.2f};
  map_channels(stereo, 2, six, 6, 1);
  EXPECT_EQ(six[0], 0.1f);
  EXPECT_EQ(six[1], -0.2f);
  EXPECT_EQ(six[5], 0.0f);
}

TEST(ChannelFoldDown, WiderLayoutsFoldToAStereoPairThatCannotClip) {
  // About 0.7071, or 3 dB down. A 5.1 centre therefore gives 0.7071 / 2.4142 = 0.2929 on each
  // side. On mono, the front left plus centre case folds to 0.7071 and 0.2929, whose mean is 0.5.
  const float k = std::sqrt(0.5f);
  struct Case {
    const char* name;
    std::vector<float> in;  // one frame
    std::uint16_t out_channels;
    std::vector<float> expected;
  };
  // Each side's total gain: front, centre and surround; 6.1 and 7.1 have one surround more.
  const float n51 = 1.0f + 2.0f * k;
  const float n71 = 1.0f + 3.0f * k;
  const std::vector<Case> cases = {
      {"5.1 centre", {0, 0, 1, 0, 0, 0}, 2, {k / n51, k / n51}},
      {"5.1 LFE is left out", {0, 0, 0, 1, 0, 0}, 2, {0, 0}},
      {"5.1 surrounds stay on their side", {0, 0, 0, 0, 1, -1}, 2, {k / n51, -k / n51}},
      {"5.1 full scale", {1, 1, 1, 1, 1, 1}, 2, {1, 1}},
      {"7.1 full scale", {1, 1, 1, 1, 1, 1, 1, 1}, 2, {1, 1}},
      {"7.1 side right", {0, 0, 0, 0, 0, 0, 0, 1}, 2, {0, k / n71}},
      {"6.1 side left", {0, 0, 0, 0, 0, 1, 0}, 2, {k / n71, 0}},
      {"3.0 centre", {0, 0, 1}, 2, {k / (1.0f + k), k / (1.0f + k)}},
      {"5.1 on mono", {1, 0, 1, 0, 0, 0}, 1, {0.5f}},
      {"5.1 on four speakers", {0.2f, 0, 1, 0, 0, 0}, 4, {(0.2f + k) / n51, k / n51, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto in_channels = static_cast<std::uint16_t>(c.in.size());
    // The fill of 99 makes any output channel that is not written stand out, such as the two extra
    // ones of the four-speaker case.
    std::vector<float> out(c.out_channels, 99.0f);
    map_channels(c.in.data(), in_channels, out.data(), c.out_channels, 1);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << c.name << " " << i;
  }
}

TEST_F(MixerTest, ConvertsTheRateKeepingPitchAndLength) {
  struct Case {
    std::uint32_t rate;
    double tone;
  };
  for (const Case c : {Case{44100, 1000.0}, Case{22050, 440.0}, Case{96000, 5000.0}}) {
    auto sink = sink_with(testing::sine(c.tone, c.rate, c.rate, 1, 0.5), 1, c.rate);
    std::vector<float> out;
    // The size limit, 192000 floats or 2 s of stereo, ends the loop even if the sink never
    // empties.
    while (!sink->empty() && out.size() < 48000 * 4) {
      const auto block = render(480);
      out.insert(out.end(), block.begin(), block.end());
    }
    auto left = testing::channel_of(out, 2, 0);
    while (!left.empty() && left.back() == 0.0f) left.pop_back();
    // Each source lasts one second, so 48000 frames are due, within 1 ms. The zeros padding the
    // last block were stripped first, or they would count as length.
    EXPECT_NEAR(static_cast<double>(left.size()), 48000.0, 48.0) << c.rate;
    EXPECT_NEAR(testing::dominant_frequency(left, 48000), c.tone, 0.5) << c.rate;
    // A sine starts at zero, so frame 0 may be under the threshold. Even the slowest tone, 440 Hz,
    // is at about 0.029 by frame 1.
    EXPECT_LE(testing::first_above(left, 0.01f), 1u) << "no silence in front: the resampler's warm-up is dropped";
    // Cuts 2000 frames from both ends, so that only the settled part of the conversion is held to
    // the sine's RMS of 0.354.
    const std::vector<float> steady(left.begin() + 2000, left.end() - 2000);
    EXPECT_NEAR(testing::rms(steady), 0.5 / std::sqrt(2.0), 0.01) << c.rate;
  }
}

TEST_F(MixerTest, AGoneOutputRefusesNewSinks) {
  MixerHandle handle = mixer_;
  auto kept = *create_sink(handle);
  EXPECT_TRUE(create_sink(handle).ok());
  // The handle does not keep the mixer alive: mixer_ was its only owner, so it is destroyed here
  // while a sink made from it is still held.
  mixer_.reset();
  const auto refused = create_sink(handle);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Playback error: NoDevice");
  EXPECT_EQ(kept->len(), 0u) << "nothing plays on a gone output";
}

TEST_F(MixerTest, LiveSinksAreBoundedAndStoppedOnesMakeRoom) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (std::size_t i = 0; i < kMaxSinks; ++i) sinks.push_back(*mixer_->add_sink());
  const auto refused = mixer_->add_sink();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Playback error: Too many sinks on the output");
  sinks.front()->stop();
  // Gives the mixer a control period to see the stop before the place is asked for again. No
  // collect_garbage() call is needed for that.
  render(240);
  EXPECT_TRUE(mixer_->add_sink().ok());
}

}  // namespace
}  // namespace tunevane::audio
