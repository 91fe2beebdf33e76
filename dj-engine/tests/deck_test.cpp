// A deck on its own, with the retire ring the mixer would hand it.
#include "dj-engine/deck.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "offline_engine.hpp"

namespace tunevane::dj {
namespace {

using testing::constant_track;
using testing::info_for;
using testing::sine_track;

struct DeckFixture : ::testing::Test {
  SpscRing<RetiredItem> retire{kRetireRingCapacity};
  Deck deck{48000};
  std::vector<float> out = std::vector<float>(8192);

  void apply(DeckCommand c) { deck.apply_command(std::move(c), retire); }
  void render(std::size_t n) { deck.render(out.data(), n, nullptr); }
  DeckSnapshot snap() const {
    DeckSnapshot s;
    deck.fill_snapshot(s);
    return s;
  }
};

TEST_F(DeckFixture, BeatPhaseWrapsOnBothSidesOfTheAnchor) {
  auto t = constant_track(0.1f, 48000 * 4, 48000);
  apply(deck_cmd::Load{t, info_for(t, 1.0, 0.5)});
  for (double pos : {2.25, 0.75}) {
    apply(deck_cmd::Seek{pos});
    ASSERT_TRUE(snap().beat_phase.has_value());
    EXPECT_FLOAT_EQ(*snap().beat_phase, 0.5f);
  }
  apply(deck_cmd::Load{t, info_for(t, 1.0, std::nullopt)});
  EXPECT_FALSE(snap().beat_phase.has_value());
}

TEST_F(DeckFixture, CommandsClampWhatTheyStore) {
  auto t = constant_track(0.1f, 4800, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::SetRate{3.0f});
  EXPECT_FLOAT_EQ(deck.rate(), 2.0f);
  apply(deck_cmd::SetRate{0.1f});
  EXPECT_FLOAT_EQ(deck.rate(), 0.5f);
  apply(deck_cmd::Nudge{0.5f});
  EXPECT_FLOAT_EQ(deck.nudge(), 0.1f);
  EXPECT_TRUE(snap().nudge_active);
  apply(deck_cmd::EndNudge{});
  EXPECT_FLOAT_EQ(deck.nudge(), 0.0f);
  EXPECT_FALSE(snap().nudge_active);
  apply(deck_cmd::SetEq{-40.0f, EqBand::low});
  apply(deck_cmd::SetEq{10.0f, EqBand::high});
  EXPECT_FLOAT_EQ(snap().eq.low_db, -26.0f);
  EXPECT_FLOAT_EQ(snap().eq.high_db, 6.0f);
  deck.set_master_transform(2.0f, 0);
  apply(deck_cmd::SetRate{2.0f});
  apply(deck_cmd::Nudge{0.1f});
  EXPECT_FLOAT_EQ(deck.speed(), 2.1f);
  deck.set_master_transform(0.5f, 0);
  apply(deck_cmd::SetRate{0.5f});
  apply(deck_cmd::Nudge{-0.1f});
  EXPECT_FLOAT_EQ(deck.speed(), 0.4f);
}

TEST_F(DeckFixture, PlayAndPauseRampOverThreeMilliseconds) {
  auto t = constant_track(0.5f, 48000, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::Play{});
  render(72);  // 1.5 ms: half way up
  EXPECT_NEAR(deck.ramp(), 0.5f, 0.02f);
  render(144);
  EXPECT_FLOAT_EQ(deck.ramp(), 1.0f);
  apply(deck_cmd::Pause{});
  EXPECT_EQ(snap().state, DeckPlayState::paused);  // at once, while it fades out
  EXPECT_EQ(deck.state(), Deck::State::pausing);
  render(72);
  apply(deck_cmd::Play{});  // back up from where the fade got to
  const float from = deck.ramp();
  render(1);
  EXPECT_GT(deck.ramp(), from);
  EXPECT_EQ(deck.state(), Deck::State::playing);
  apply(deck_cmd::Pause{});
  render(256);
  EXPECT_EQ(deck.state(), Deck::State::paused);
}

// A seek on a deck that is heard fades out before the jump and in after it; the
// snapshot shows the new place at once.
TEST_F(DeckFixture, SeekWhilePlayingFadesOutJumpsAndFadesIn) {
  auto t = constant_track(0.5f, 48000, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::Play{});
  render(256);
  apply(deck_cmd::Seek{0.5});
  EXPECT_DOUBLE_EQ(snap().position_secs, 0.5);
  render(72);
  EXPECT_NEAR(deck.ramp(), 0.5f, 0.02f);
  EXPECT_NEAR(deck.playhead(), 256.0 + 72.0, 1e-9) << "still playing where it was";
  apply(deck_cmd::SeekBy{0.25});  // from where the pending seek goes
  render(256);
  EXPECT_FLOAT_EQ(deck.ramp(), 0.0f);
  EXPECT_DOUBLE_EQ(deck.playhead(), 36000.0);
  EXPECT_FLOAT_EQ(out[2 * 255], 0.0f) << "silent once faded, up to the jump";
  render(160);
  EXPECT_FLOAT_EQ(deck.ramp(), 1.0f);
  // Beyond the end: the deck fades, jumps to the end and stops there.
  apply(deck_cmd::Seek{99.0});
  for (int i = 0; i < 3 && deck.state() == Deck::State::playing; ++i) render(256);
  EXPECT_EQ(deck.state(), Deck::State::stopped);
  EXPECT_DOUBLE_EQ(deck.playhead(), 48000.0);
  apply(deck_cmd::Play{});  // at the end a play ends again at once
  render(256);
  EXPECT_EQ(deck.state(), Deck::State::stopped);
}

TEST_F(DeckFixture, TrackAtAnotherRateAdvancesByTheRatio) {
  auto t = constant_track(0.5f, 44100, 44100);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::Play{});
  render(1000);
  EXPECT_NEAR(deck.playhead(), 1000 * 0.91875, 1e-9);
}

TEST_F(DeckFixture, LoadKeepsTheSettingsAndStartsStopped) {
  auto a = constant_track(0.5f, 48000, 48000, "/t/a.wav");
  apply(deck_cmd::Load{a, info_for(a)});
  apply(deck_cmd::SetRate{1.2f});
  apply(deck_cmd::SetFader{0.3f});
  apply(deck_cmd::SetEq{-6.0f, EqBand::mid});
  apply(deck_cmd::Play{});
  render(512);
  auto b = constant_track(0.5f, 48000, 48000, "/t/b.wav");
  apply(deck_cmd::Load{b, info_for(b)});
  EXPECT_EQ(snap().state, DeckPlayState::stopped);
  EXPECT_DOUBLE_EQ(snap().position_secs, 0.0);
  EXPECT_FLOAT_EQ(snap().rate, 1.2f);
  EXPECT_FLOAT_EQ(snap().fader, 0.3f);
  EXPECT_FLOAT_EQ(snap().eq.mid_db, -6.0f);
  EXPECT_EQ(retire.size(), 2u);  // the old track and info went back to the host
}

TEST_F(DeckFixture, AnalysisForAnotherFileIsDropped) {
  auto a = constant_track(0.5f, 4800, 48000, "/t/a.wav");
  auto b = constant_track(0.5f, 4800, 48000, "/t/b.wav");
  apply(deck_cmd::Load{b, info_for(b)});
  apply(deck_cmd::UpdateAnalysis{info_for(a, 0.0, 0.5)});
  EXPECT_FALSE(snap().track->beat_interval_secs.has_value());
  apply(deck_cmd::UpdateAnalysis{info_for(b, 0.0, 0.5)});
  EXPECT_DOUBLE_EQ(*snap().track->beat_interval_secs, 0.5);
  EXPECT_EQ(retire.size(), 2u);
}

TEST_F(DeckFixture, MonoTrackStaysIdenticalOnBothChannels) {
  auto t = sine_track(440, 1.0, 44100);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::SetRate{1.13f});
  apply(deck_cmd::Play{});
  render(4096);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]);
}

TEST_F(DeckFixture, KeyLockAtRateOneNeverEngages) {
  auto t = sine_track(440, 1.0, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::SetKeylock{true});
  apply(deck_cmd::Play{});
  render(4096);
  EXPECT_FALSE(deck.stretch_engaged());
  apply(deck_cmd::SetRate{1.1f});
  render(256);  // the direct read fades out first
  EXPECT_FALSE(deck.stretch_engaged());
  EXPECT_FLOAT_EQ(deck.ramp(), 0.0f);
  render(256);
  EXPECT_TRUE(deck.stretch_engaged());
  EXPECT_FLOAT_EQ(deck.transposition(), 1.0f);  // the key stays
  render(256);
  apply(deck_cmd::SetKeylock{false});  // neutral master: back to the direct read, after a fade
  render(256);
  EXPECT_FALSE(deck.stretch_engaged());
  EXPECT_FLOAT_EQ(deck.transposition(), 1.1f);  // now the rate moves the pitch
}

TEST_F(DeckFixture, EngagingAtTheStartFillsTheLatencyWithSilence) {
  auto t = sine_track(440, 1.0, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  deck.set_master_transform(1.0f, 2.0f);
  apply(deck_cmd::Play{});
  render(256);
  EXPECT_TRUE(deck.stretch_engaged());
  EXPECT_GT(deck.input_latency(), 0u);
}

TEST_F(DeckFixture, KeyLockedTrackPlaysOutItsTailAndStopsAtTheEnd) {
  auto t = sine_track(440, 0.5, 48000);
  apply(deck_cmd::Load{t, info_for(t)});
  apply(deck_cmd::SetKeylock{true});
  apply(deck_cmd::SetRate{1.1f});
  apply(deck_cmd::Play{});
  for (int i = 0; i < 200 && deck.state() == Deck::State::playing; ++i) render(256);
  EXPECT_EQ(deck.state(), Deck::State::stopped);
  EXPECT_DOUBLE_EQ(deck.playhead(), static_cast<double>(t->frames()));
}

TEST(DeckFxTest, LinesAreSizedForTheRate) {
  DeckFx fx(48000);
  EXPECT_EQ(fx.flanger_frames(), 512u);
  EXPECT_EQ(fx.delay_frames(), 262144u);
  EXPECT_EQ(fx.comb_frames(0), 1214u);
}

TEST(DeckFxTest, DelayFollowsTheBeatAndItsLimits) {
  struct Case {
    std::optional<double> interval;
    float beats;
    double secs;
  };
  for (const Case& c : {Case{0.5, 0.25f, 0.125}, Case{std::nullopt, 1.0f, 0.5}, Case{std::nullopt, 0.01f, 0.0625},
                        Case{0.5, 16.0f, 4.0}}) {
    DeckFx fx(48000);
    FxSettings s;
    s.delay_on = true;
    s.delay_beats = c.beats;
    s.delay_feedback = 1.0f;
    s.reverb_size = 1.0f;
    fx.apply(s);
    std::vector<float> block(512);
    fx.process(block.data(), 256, c.interval, 1.0f);
    EXPECT_NEAR(fx.delay_target_frames(), std::min(c.secs * 48000, 262142.0), 1e-2);
    EXPECT_FLOAT_EQ(fx.delay_feedback_target(), 0.92f);
    EXPECT_FLOAT_EQ(fx.reverb_feedback_target(), 0.98f);
  }
}

TEST(DeckFxTest, AllOffAndFadedLeavesTheBlockExactly) {
  DeckFx fx(48000);
  std::vector<float> block(512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i));
  const auto before = block;
  fx.process(block.data(), 256, std::nullopt, 1.0f);
  EXPECT_EQ(block, before);
}

TEST(DeckEqTest, FlatBandsSumToAFlatMagnitude) {
  DeckEq eq(48000);
  for (double hz : {60.0, 250.0, 1000.0, 2500.0, 9000.0}) {
    DeckEq e(48000);
    const std::size_t n = 48000;
    std::vector<float> s(2 * n);
    for (std::size_t i = 0; i < n; ++i) s[2 * i] = s[2 * i + 1] = std::sin(2 * M_PI * hz * i / 48000.0);
    e.process(s.data(), n);
    float peak = 0;
    for (std::size_t i = n; i < 2 * n; ++i) peak = std::max(peak, std::fabs(s[i]));
    EXPECT_NEAR(peak, 1.0f, 0.01f) << hz;
  }
}

TEST(DeckEqTest, KillRampsItsBandOutInFiveMilliseconds) {
  DeckEq eq(48000);
  eq.set_kill(EqBand::low, true);
  const std::size_t n = 480;  // 10 ms
  std::vector<float> dc(2 * 48000, 1.0f);
  DeckEq settled(48000);
  settled.process(dc.data(), 48000);  // DC lives in the low band only
  settled.set_kill(EqBand::low, true);
  std::vector<float> more(2 * n, 1.0f);
  settled.process(more.data(), n);
  EXPECT_NEAR(more[2 * 120], 0.5f, 0.05f);  // half way at 2.5 ms
  EXPECT_NEAR(more[2 * 300], 0.0f, 1e-3f);
  EXPECT_FLOAT_EQ(settled.gain_db(EqBand::low), 0.0f);  // the setting is kept
}

}  // namespace
}  // namespace tunevane::dj

namespace tunevane::dj {
namespace {

// Frequency by rising zero crossings, interpolated, over the steady middle.
double crossing_frequency(const std::vector<float>& left, std::uint32_t rate) {
  std::vector<double> at;
  for (std::size_t i = 1; i < left.size(); ++i)
    if (left[i - 1] < 0 && left[i] >= 0) at.push_back(static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]));
  if (at.size() < 3) return 0;
  return static_cast<double>(at.size() - 1) / (at.back() - at.front()) * rate;
}

StretchRun worker_run() {
  StretchRun run;
  run.ahead = true;
  return run;
}

// Renders blocks of 256 frames as a device would ask for them, waiting for the key lock's
// worker between blocks (this runs faster than real time); keeps the left channel.
void render_blocks(Deck& deck, int blocks, std::vector<float>& left) {
  std::vector<float> block(512);
  for (int i = 0; i < blocks && deck.state() == Deck::State::playing; ++i) {
    deck.wait_for_stretch();
    deck.render(block.data(), 256, nullptr);
    for (int f = 0; f < 256; ++f) left.push_back(block[2 * f]);
  }
}

TEST(DeckKeyLockTest, RateUnderKeyLockKeepsThePitchInlineOrOnItsWorker) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "worker" : "inline");
    SpscRing<RetiredItem> retire{kRetireRingCapacity};
    StretchRun run;
    run.ahead = ahead;
    Deck deck{48000, run};
    auto t = sine_track(440, 3.0, 48000);
    deck.apply_command(deck_cmd::Load{t, info_for(t)}, retire);
    deck.apply_command(deck_cmd::SetKeylock{true}, retire);
    deck.apply_command(deck_cmd::SetRate{1.1f}, retire);
    deck.apply_command(deck_cmd::Play{}, retire);
    std::vector<float> left;
    render_blocks(deck, 300, left);
    ASSERT_EQ(left.size(), 300u * 256u);
    const std::vector<float> mid(left.begin() + 24000, left.begin() + 24000 + 48000);
    EXPECT_NEAR(crossing_frequency(mid, 48000), 440.0, 2.0);
    // The position moves at 1.1 times real time from the first frame heard, after the lead.
    const double heard = 300 * 256 - static_cast<double>(deck.stretch_delay(256));
    EXPECT_NEAR(deck.reported_position() / 48000.0, heard * 1.1 / 48000.0, 0.002);
    EXPECT_EQ(deck.late_frames(), 0u);
  }
}

// Through the worker, a rate change and a seek are heard within the processor's own delay,
// the key lock's lead (20 ms) and a block or two.
TEST(DeckKeyLockTest, RateChangesAndSeeksActPromptlyThroughTheWorker) {
  SpscRing<RetiredItem> retire{kRetireRingCapacity};
  Deck deck{48000, worker_run()};
  // 440 Hz for two seconds, then 660 Hz.
  auto made = std::make_shared<DecodedTrack>(*sine_track(440, 4.0, 48000));
  for (std::size_t i = 96000; i < made->frames(); ++i)
    made->samples[2 * i] = made->samples[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 660.0 * i / 48000.0));
  const TrackRef t = made;
  deck.apply_command(deck_cmd::Load{t, info_for(t)}, retire);
  // Key lock off under a master pitch: the stretch runs and the deck's rate moves the pitch.
  const double up = std::pow(2.0, 2.0 / 12.0);
  deck.set_master_transform(1.0f, 2.0f);
  deck.apply_command(deck_cmd::Play{}, retire);
  std::vector<float> left;
  render_blocks(deck, 40, left);
  auto window_hz = [&](std::size_t from) {
    return crossing_frequency(std::vector<float>(left.begin() + from, left.begin() + from + 480), 48000);
  };
  EXPECT_NEAR(window_hz(left.size() - 480), 440.0 * up, 440.0 * up * 0.01);
  // The first 10 ms window from `from` on that has gone more than half way to `hz`.
  auto heard_at = [&](std::size_t from, double was, double hz) {
    for (std::size_t f = from; f + 480 <= left.size(); f += 240)
      if (std::fabs(window_hz(f) - hz) < std::fabs(was - hz) / 2) return f - from;
    return left.size();
  };
  struct Step {
    const char* what;
    DeckCommand command;
    double was, hz;
  };
  // The processor itself takes up to 4096 frames to answer a change; the lead and the
  // block come on top.
  const std::size_t limit = 4096 + deck.stretch_delay(256) + 256;
  for (Step& step : std::vector<Step>{{"rate 1.2", deck_cmd::SetRate{1.2f}, 440.0 * up, 440.0 * up * 1.2},
                                      {"seek into the 660 Hz half", deck_cmd::Seek{2.5}, 440.0 * up * 1.2,
                                       660.0 * up * 1.2}}) {
    SCOPED_TRACE(step.what);
    const std::size_t from = left.size();
    deck.apply_command(std::move(step.command), retire);
    render_blocks(deck, 40, left);
    EXPECT_LE(heard_at(from, step.was, step.hz), limit);
  }
  EXPECT_EQ(deck.late_frames(), 0u);
}

}  // namespace
}  // namespace tunevane::dj
