#include "read_ahead_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "alsa_file_devices.hpp"
#include "audio-engine/source_adapters.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::audio::detail {
namespace {

using audio::testing::eventually;
using audio::testing::GatedSource;
using audio::testing::VectorDecodedSource;

std::vector<std::int16_t> counting(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i % 30011);
  return v;
}

// A decoder that takes its time: each read waits before it answers.
class SlowSource final : public DecodedSource {
 public:
  SlowSource(std::vector<std::int16_t> samples, std::chrono::milliseconds delay) : inner_(std::move(samples), 1, 8000), delay_(delay) {}
  std::size_t read(std::int16_t* out, std::size_t count) override {
    std::this_thread::sleep_for(delay_);
    return inner_.read(out, count);
  }
  std::uint16_t channels() const override { return 1; }
  std::uint32_t sample_rate() const override { return 8000; }
  std::optional<Duration> total_duration() const override { return std::chrono::seconds(2); }

 private:
  VectorDecodedSource inner_;
  std::chrono::milliseconds delay_;
};

TEST(ReadAheadSource, AShortSongIsDecodedBeforeItPlaysAndEndsWhereItEnds) {
  const auto samples = counting(3000);
  ReadAheadSource source(std::make_unique<VectorDecodedSource>(samples, 2, 8000, std::chrono::seconds(1)));
  EXPECT_TRUE(source.inner_ended());
  EXPECT_EQ(source.buffered(), 3000u);
  EXPECT_EQ(source.channels(), 2u);
  EXPECT_EQ(source.sample_rate(), 8000u);
  EXPECT_EQ(source.total_duration(), std::chrono::seconds(1));
  std::vector<std::int16_t> out(4000);
  ASSERT_EQ(source.read(out.data(), out.size()), 3000u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));
  EXPECT_EQ(source.read(out.data(), out.size()), 0u);
  EXPECT_EQ(source.underruns(), 0u);
}

TEST(ReadAheadSource, ALongSongComesThroughTheRingInOrder) {
  // 40 rings' worth at 8 kHz with a tenth of a second ahead.
  const auto samples = counting(8000 * 20);
  ReadAheadSource source(std::make_unique<VectorDecodedSource>(samples, 1, 8000), std::chrono::milliseconds(100));
  std::vector<std::int16_t> got;
  std::vector<std::int16_t> block(300);
  while (got.size() < samples.size()) {
    ASSERT_TRUE(eventually([&] { return source.buffered() >= block.size() || source.inner_ended(); }));
    const std::size_t n = source.read(block.data(), block.size());
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < block.size()) break;
  }
  EXPECT_EQ(got, samples);
  EXPECT_EQ(source.underruns(), 0u);
}

TEST(ReadAheadSource, ARingThatIsNoWholeNumberOfChunksWrapsInsideAChunk) {
  // Three channels and 0.7 s ahead at 8 kHz: a ring of 16,800 samples filled 6,144 at a
  // time, so decoded chunks and reads both straddle the ring's end.
  const auto samples = counting(3 * 8000 * 10);
  ReadAheadSource source(std::make_unique<VectorDecodedSource>(samples, 3, 8000), std::chrono::milliseconds(700));
  std::vector<std::int16_t> got;
  std::vector<std::int16_t> block(999);
  while (got.size() < samples.size()) {
    ASSERT_TRUE(eventually([&] { return source.buffered() >= block.size() || source.inner_ended(); }));
    const std::size_t n = source.read(block.data(), block.size());
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < block.size()) break;
  }
  EXPECT_EQ(got, samples);
  EXPECT_EQ(source.underruns(), 0u);
}

TEST(ReadAheadSource, ALateDecoderGivesSilenceNotAFalseEnd) {
  const auto samples = counting(2048 * 6);
  ReadAheadSource source(std::make_unique<SlowSource>(samples, std::chrono::milliseconds(30)), std::chrono::milliseconds(100));
  std::vector<std::int16_t> out(2048 * 4);
  EXPECT_EQ(source.read(out.data(), out.size()), out.size()) << "the song goes on";
  EXPECT_GT(source.underruns(), 0u);
  // Reading on at the output's pace, the late samples still arrive, and then the true end.
  std::size_t real_samples = 0;
  std::vector<std::int16_t> block(256);
  EXPECT_TRUE(eventually([&] {
    const std::size_t n = source.read(block.data(), block.size());
    for (std::size_t i = 0; i < n; ++i) real_samples += block[i] != 0;
    return n < block.size();
  }));
  EXPECT_GT(real_samples, 2048u * 3) << "what the decoder produced late still plays";
}

// Stands between the read-ahead link and its reader and lets the waiting decoder go on at
// the first request after a gap, so that the decoded frames come back exactly there.
class ResumeAfterGap final : public DecodedSource {
 public:
  ResumeAfterGap(std::unique_ptr<ReadAheadSource> ring, GatedSource* gate) : ring_(std::move(ring)), gate_(gate) {}
  std::size_t read(std::int16_t* out, std::size_t count) override {
    if (!resumed_ && ring_->underruns() > 0) {
      resumed_ = true;
      gate_->open();
      EXPECT_TRUE(eventually([&] { return ring_->buffered() >= count || ring_->inner_ended(); }));
    }
    return ring_->read(out, count);
  }
  std::uint16_t channels() const override { return ring_->channels(); }
  std::uint32_t sample_rate() const override { return ring_->sample_rate(); }
  std::optional<Duration> total_duration() const override { return std::nullopt; }
  const ReadAheadSource& ring() const { return *ring_; }

 private:
  std::unique_ptr<ReadAheadSource> ring_;
  GatedSource* gate_;
  bool resumed_ = false;
};

TEST(ReadAheadSource, SilenceForALateDecoderKeepsEveryChannelInItsPlace) {
  // Six channels (a 5.1 soundtrack), channel c always holding c + 1, through the plain
  // chain's float conversion. The silence played while the decoder is late must be whole
  // frames, or every frame after the gap comes out with its channels rotated.
  constexpr std::uint16_t kChannels = 6;
  constexpr std::size_t kFrames = 2048 * 4;
  std::vector<std::int16_t> samples(kFrames * kChannels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % kChannels + 1);
  auto gated = std::make_unique<GatedSource>(samples, kChannels, 8000, 2048 * kChannels);
  GatedSource* gate = gated.get();
  auto resume = std::make_unique<ResumeAfterGap>(
      std::make_unique<ReadAheadSource>(std::move(gated), std::chrono::milliseconds(100)), gate);
  const ResumeAfterGap* spy = resume.get();
  Int16ToFloat chain(std::move(resume));
  // Whatever way the test leaves, the decoder is let go before the chain joins its thread.
  struct OpenAtExit {
    GatedSource* gate;
    ~OpenAtExit() { gate->open(); }
  } open_at_exit{gate};

  std::vector<float> block(kChannels * 500);
  std::size_t real_frames = 0;
  for (;;) {
    const std::size_t n = chain.read(block.data(), block.size());
    ASSERT_EQ(n % kChannels, 0u);
    for (std::size_t f = 0; f < n / kChannels; ++f) {
      const float* frame = block.data() + f * kChannels;
      const bool silent = frame[0] == 0.0f;
      for (std::size_t c = 0; c < kChannels; ++c)
        ASSERT_EQ(frame[c], silent ? 0.0f : static_cast<float>(c + 1) / 32768.0f)
            << "channel " << c << " after " << real_frames << " decoded frames";
      real_frames += silent ? 0 : 1;
    }
    if (n < block.size()) break;
  }
  EXPECT_GT(spy->ring().underruns(), 0u) << "the decoder was late once";
  EXPECT_EQ(real_frames, kFrames) << "every decoded frame plays once";
}

TEST(ReadAheadSource, DroppingItStopsItsDecoder) {
  std::atomic<std::size_t> pulled{0};
  {
    ReadAheadSource source(std::make_unique<VectorDecodedSource>(counting(8000 * 60), 1, 8000, std::nullopt, &pulled),
                           std::chrono::milliseconds(200));
    ASSERT_TRUE(eventually([&] { return source.buffered() > 1000; }));
  }
  const std::size_t at_drop = pulled.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(pulled.load(), at_drop);
  EXPECT_LT(at_drop, 8000u * 60);
}

}  // namespace
}  // namespace tunevane::audio::detail
