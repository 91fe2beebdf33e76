// The turn-start fade-in against a channel the test reads in place of the audio thread,
// with a recording sleeper in place of the clock.
#include "host-app/playback/volume_fade_in.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tunevane::app {
namespace {

// Drives a fade on the test's own thread and records the volumes it sent and the sleeps it asked
// for, so step count, curve and timing are checked without waiting. Each run takes a new fade
// generation, lets the fade finish, then drains the channel. Raising the shared generation from
// inside a sleep plays the part of a newer fade. The last test goes through start_volume_fade_in
// instead and waits for the commands with a timeout.
struct FadeRun {
  std::vector<float> volumes;
  std::vector<double> sleeps;
};

class FadeInTest : public ::testing::Test {
 protected:
  // Runs a fade started now; `at_sleep(k)` runs before the k-th sleep returns (1-based).
  FadeRun run(double secs, float target, std::function<void(int)> at_sleep = nullptr) {
    // fetch_add returns the old value, so the added 1 gives the generation now stored, which the
    // fade must match to keep running.
    const uint64_t generation = cells_->fade_generation.fetch_add(1) + 1;
    FadeRun out;
    fade_in(VolumeFadeIn{tx_, cells_, generation, secs, target}, [&](std::chrono::duration<double> d) {
      out.sleeps.push_back(d.count());
      if (at_sleep) at_sleep(static_cast<int>(out.sleeps.size()));
    });
    // Nothing reads during the fade, so the channel must hold all 31 commands of a full run.
    for (auto next = rx_.try_recv(); next.status == RecvStatus::Received; next = rx_.try_recv())
      out.volumes.push_back(std::get<AudioCommand::SetVolume>(next.value->value).volume);
    return out;
  }

  std::shared_ptr<AudioStatusCells> cells_ = std::make_shared<AudioStatusCells>();
  Sender<AudioCommand> tx_;
  Receiver<AudioCommand> rx_;
  void SetUp() override {
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
};

TEST_F(FadeInTest, ThirtyRaisedCosineStepsThenTheExactTarget) {
  const FadeRun r = run(3.0, 0.8f);
  ASSERT_EQ(r.volumes.size(), 31u);
  ASSERT_EQ(r.sleeps.size(), 30u);
  for (double s : r.sleeps) EXPECT_DOUBLE_EQ(s, 0.1);
  for (int i = 1; i <= 30; ++i) {
    // At i = 15 the cosine is about 0, giving 0.4; at i = 30 it is -1, giving 0.8.
    const float expected = 0.8f * 0.5f * (1.0f - std::cos(3.14159265f * (static_cast<float>(i) / 30.0f)));
    EXPECT_FLOAT_EQ(r.volumes[size_t(i - 1)], expected) << "step " << i;
  }
  EXPECT_NEAR(r.volumes.front(), 0.8f * 0.00274f, 1e-5) << "about 0.27 % of the target first";
  EXPECT_NEAR(r.volumes[14], 0.4f, 1e-6) << "half way at the middle step";
  // Stops before index 30, the closing exact target, which step 30 has already reached but for
  // rounding.
  for (size_t i = 1; i < 30; ++i) EXPECT_GT(r.volumes[i], r.volumes[i - 1]) << "rising at step " << i + 1;
  EXPECT_EQ(r.volumes.back(), 0.8f);
}

TEST_F(FadeInTest, ShortAndSilentFades) {
  const FadeRun quick = run(0.003, 1.0f);
  ASSERT_EQ(quick.sleeps.size(), 30u);
  // 0.003 s over 30 steps would be 0.1 ms each.
  for (double s : quick.sleeps) EXPECT_DOUBLE_EQ(s, 0.001) << "steps are at least 1 ms";
  EXPECT_EQ(quick.volumes.size(), 31u);

  const FadeRun zero = run(1.0, 0.0f);
  ASSERT_EQ(zero.volumes.size(), 31u);
  for (float v : zero.volumes) EXPECT_EQ(v, 0.0f);
}

TEST_F(FadeInTest, ANewerFadeTakesOverAndNoFinalTargetIsSent) {
  const FadeRun r = run(3.0, 1.0f, [&](int k) {
    // Each step sleeps before it sends, so a change during sleep 15 suppresses volume 15; volume
    // 14 is about 0.448.
    if (k == 15) cells_->fade_generation.fetch_add(1);
  });
  EXPECT_EQ(r.volumes.size(), 14u) << "steps 1 to 14, then nothing";
  EXPECT_LT(r.volumes.back(), 0.5f);
}

TEST_F(FadeInTest, NoDurationSetsTheTargetAtOnceAndLeavesRunningFadesAlone) {
  AudioState audio{tx_, cells_};
  const uint64_t before = cells_->fade_generation.load();
  start_volume_fade_in(audio, 0.6f, 0.0);
  auto sent = rx_.try_recv();
  ASSERT_EQ(sent.status, RecvStatus::Received);
  EXPECT_EQ(std::get<AudioCommand::SetVolume>(sent.value->value).volume, 0.6f);
  EXPECT_EQ(cells_->fade_generation.load(), before);

  start_volume_fade_in(audio, 0.6f, 0.003);
  EXPECT_EQ(cells_->fade_generation.load(), before + 1) << "a real fade cancels the ones before it";
  std::vector<float> got;
  // Thirty steps plus the final target; a timeout ends the test instead of looping.
  while (got.size() < 31) {
    auto next = rx_.recv_for(std::chrono::seconds(20));
    ASSERT_EQ(next.status, RecvStatus::Received);
    got.push_back(std::get<AudioCommand::SetVolume>(next.value->value).volume);
  }
  EXPECT_EQ(got.back(), 0.6f);
}

}  // namespace
}  // namespace tunevane::app
