// The crossfade's curve on two real sinks of a mixer, stepped by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audio-engine/crossfade.hpp"
#include "audio-engine/mixer.hpp"

namespace tunevane::audio {
namespace {

// Two sinks of one mixer share a master volume of 0.8. Members initialise in declaration order, so
// the mixer has to stay above the sinks it creates.
struct Fixture {
  Mixer mixer{OutputFormat{8000, 1}};
  std::shared_ptr<Sink> incoming = *mixer.add_sink();
  std::shared_ptr<Sink> outgoing = *mixer.add_sink();
  std::shared_ptr<std::atomic<float>> master = std::make_shared<std::atomic<float>>(0.8f);
  std::vector<std::pair<float, float>> seen;  // (outgoing, incoming) before each step
  std::vector<double> waits;
};

TEST(Crossfade, EqualPowerStepsFollowTheMasterVolumeAndEndAtIt) {
  Fixture f;
  // Takes the place of real waiting: it records both volumes, then returns an empty optional so
  // the fade carries on at once.
  auto wait = [&](std::chrono::duration<double> step) {
    f.waits.push_back(step.count());
    f.seen.emplace_back(f.outgoing->volume(), f.incoming->volume());
    // The 26th call has just recorded index 25, so steps 1 to 25 are expected at 0.8 and later
    // ones at 0.4.
    if (f.seen.size() == 26) f.master->store(0.4f);  // the host turns it down half-way
    return std::optional<Duration>();
  };
  f.incoming->set_volume(0.0f);
  run_crossfade(wait, 10.0, {{{f.incoming, f.master}}, {{f.outgoing, f.master}}});
  ASSERT_EQ(f.seen.size(), 50u);
  EXPECT_DOUBLE_EQ(f.waits[0], 0.2);
  // Index 0 is skipped because it holds the volumes from before the fade's first change.
  for (int step = 1; step < 50; ++step) {
    // The angle runs over a quarter turn, so the squares of cosine and sine sum to one; at step 25
    // both sinks are at about 0.707 of the master.
    const float angle = static_cast<float>(step) / 50.0f * 1.5707964f;
    const float master = step < 26 ? 0.8f : 0.4f;
    EXPECT_FLOAT_EQ(f.seen[step].first, std::cos(angle) * master) << step;
    EXPECT_FLOAT_EQ(f.seen[step].second, std::sin(angle) * master) << step;
  }
  EXPECT_FLOAT_EQ(f.incoming->volume(), 0.4f) << "the change made during the fade is kept";
  EXPECT_TRUE(f.outgoing->is_stopped());
}

TEST(Crossfade, ACancelLeavesTheNewSongWhereItWasAndStopsTheOld) {
  Fixture f;
  int steps = 0;
  // The eleventh wait returns a duration, which cancels the fade after ten volume steps; the
  // incoming sink stays at sin(0.314) * 0.8, about 0.247.
  run_crossfade([&](std::chrono::duration<double>) { return ++steps == 11 ? std::optional(kChainSwitchFade) : std::nullopt; },
                3.0, {{{f.incoming, f.master}}, {{f.outgoing, f.master}}});
  EXPECT_FLOAT_EQ(f.incoming->volume(), std::sin(10.0f / 50.0f * 1.5707964f) * 0.8f);
  EXPECT_TRUE(f.outgoing->is_stopped());
  EXPECT_FALSE(f.incoming->is_stopped());
}

TEST(Crossfade, DroppingTheCancelSenderEndsARealCrossfade) {
  Fixture f;
  KaraokePlayer player;
  player.applied_master = f.master;
  f.incoming->set_volume(0.0f);
  player.main_sink = f.incoming;
  start_crossfade(player, 30.0, {f.outgoing, nullptr, nullptr});
  player.crossfade_cancel.reset();
  // The limit is shorter than the 30-second fade, so running the fade to its end cannot satisfy
  // the check below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f.outgoing->is_stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(f.outgoing->is_stopped());
  EXPECT_LT(f.incoming->volume(), 0.8f);
}

}  // namespace
}  // namespace tunevane::audio
