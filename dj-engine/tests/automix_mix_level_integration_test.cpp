// Automix hand-overs played by the engine on ALSA file devices: the tick decisions drive a
// running engine, paced faster than real time, and the level of what reached the device
// is measured through each hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "alsa_file_devices.hpp"
#include "dj-engine/automix/automix_session.hpp"
#include "dj-engine/engine.hpp"

namespace tunevane::dj {
namespace {

namespace act = automix_action;
using audio::testing::AlsaFileDevices;

constexpr std::uint32_t kRate = 48000;
constexpr double kTrackSecs = 30;
constexpr double kBpm = 128;

// A bass line and a tone above the low band's crossover, the bass carrying most of the
// power as in dance music; two tracks at different pitches, so their powers add.
TrackRef bass_heavy_track(double low_hz, double high_hz, const char* path) {
  auto t = std::make_shared<DecodedTrack>();
  t->path = path;
  t->sample_rate = kRate;
  const auto frames = static_cast<std::size_t>(kTrackSecs * kRate);
  t->samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = static_cast<double>(i) / kRate;
    const auto v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * low_hz * s) +
                                      0.2 * std::sin(2 * std::numbers::pi * high_hz * s));
    t->samples[2 * i] = t->samples[2 * i + 1] = v;
  }
  return t;
}

SessionTrack planned(const TrackRef& t, bool grid_usable) {
  SessionTrack c;
  c.filepath = t->path;
  c.duration_secs = kTrackSecs;
  c.bpm = static_cast<float>(kBpm);
  c.beat_anchor_secs = 0.0;
  c.beat_interval_secs = 60.0 / kBpm;
  c.grid_usable = grid_usable;
  return c;
}

InfoRef info_of(const SessionTrack& c) {
  auto i = std::make_shared<DeckTrackInfo>();
  i->source_key = c.filepath;
  i->duration_secs = c.duration_secs;
  i->bpm = c.bpm;
  i->bpm_confidence = c.grid_usable ? 0.9f : 0.0f;
  i->beat_anchor_secs = c.beat_anchor_secs;
  i->beat_interval_secs = c.beat_interval_secs;
  return i;
}

// Plays track a into track b as automix would, a tick for every 100 ms of deck a's track
// time, and answers what the device played.
std::vector<float> play_hand_over(bool beat_locked) {
  AlsaFileDevices alsa({"default"});
  auto launched = DjEngineHandle::launch({}, alsa_audio_layer(8.0));
  EXPECT_TRUE(launched.ok()) << launched.error();
  if (!launched.ok()) return {};
  std::shared_ptr<DjEngineHandle> engine = *launched;
  const TrackRef a = bass_heavy_track(55, 1000, "/a.wav"), b = bass_heavy_track(70, 1500, "/b.wav");
  const std::vector<SessionTrack> order = {planned(a, beat_locked), planned(b, beat_locked)};
  const auto deck = [&](std::uint8_t d, DeckCommand c) { engine->send(engine_cmd::ForDeck{d, std::move(c)}); };

  // Deck a plays from just before the planned hand-over, alone on the crossfader.
  engine->send(engine_cmd::SetCrossfader{0.0f});
  deck(0, deck_cmd::Load{a, info_of(order[0])});
  deck(0, deck_cmd::Seek{13.0});
  deck(0, deck_cmd::Play{});
  EXPECT_TRUE(audio::testing::eventually([&] { return engine->snapshot().decks[0].state == DeckPlayState::playing; }));

  AutomixSession session = make_automix_session(order);
  std::vector<AutomixAction> actions = begin_automix_session(session, engine->snapshot());
  double last_tick = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (session.current_index == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const AutomixAction& action : actions) {
      if (auto* l = std::get_if<act::Load>(&action)) {
        deck(l->deck, deck_cmd::Load{b, info_of(order[1])});
        EXPECT_TRUE(audio::testing::eventually([&] { return engine->snapshot().decks[l->deck].track != nullptr; }));
        note_automix_load_done(session, l->deck, l->ticket);
      } else if (auto* p = std::get_if<act::Play>(&action)) {
        deck(p->deck, deck_cmd::Play{});
      } else if (auto* p = std::get_if<act::Pause>(&action)) {
        deck(p->deck, deck_cmd::Pause{});
      } else if (auto* k = std::get_if<act::Seek>(&action)) {
        deck(k->deck, deck_cmd::Seek{k->secs});
      } else if (auto* r = std::get_if<act::SetRate>(&action)) {
        deck(r->deck, deck_cmd::SetRate{r->rate});
      } else if (auto* x = std::get_if<act::SetCrossfader>(&action)) {
        engine->send(engine_cmd::SetCrossfader{x->position});
      } else if (auto* c = std::get_if<act::SetCrossfaderCurve>(&action)) {
        engine->send(engine_cmd::SetCrossfaderCurve{c->curve});
      } else if (auto* f = std::get_if<act::SetFader>(&action)) {
        deck(f->deck, deck_cmd::SetFader{f->level});
      } else if (auto* e = std::get_if<act::SetEqLow>(&action)) {
        deck(e->deck, deck_cmd::SetEq{e->gain_db, EqBand::low});
      }
      // The two tracks start in phase on the bar, and a sine has no beat to align.
    }
    actions.clear();
    const EngineSnapshot snap = engine->snapshot();
    const double at = snap.decks[session.current_deck].position_secs;
    if (at >= last_tick + 0.1) {
      last_tick = at;
      actions = decide_automix_tick(session, snap);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  EXPECT_EQ(session.current_index, 1u) << "the hand-over never finished";
  // A second of deck b alone after the hand-over.
  const double end = engine->snapshot().decks[1].position_secs + 1.0;
  EXPECT_TRUE(audio::testing::eventually([&] { return engine->snapshot().decks[1].position_secs >= end; }));
  engine->send(engine_cmd::PauseAll{});
  engine->shutdown();
  return alsa.played("default");
}

// The level in dB of each 200 ms of the left channel, from the first sound to the last.
std::vector<double> levels_db(const std::vector<float>& interleaved) {
  std::size_t first = 0, last = interleaved.size() / 2;
  while (first < last && std::fabs(interleaved[2 * first]) < 1e-4f) ++first;
  while (last > first && std::fabs(interleaved[2 * (last - 1)]) < 1e-4f) --last;
  std::vector<double> out;
  const std::size_t window = kRate / 5;
  // The first and last window are left out: the music starts and stops inside them.
  for (std::size_t w = first + window; w + 2 * window <= last; w += window) {
    double sum = 0;
    for (std::size_t i = w; i < w + window; ++i) sum += static_cast<double>(interleaved[2 * i]) * interleaved[2 * i];
    out.push_back(10 * std::log10(sum / window));
  }
  return out;
}

// The bass swap of a beat-locked hand-over crosses the two lows at equal power, so the
// mix stays as loud as in a plain fade of the same two tracks, where the bass is not
// touched: cutting each low by dB on its own left both 13 dB down in the middle and the
// whole mix over 3 dB down.
TEST(AutomixOnTheFileDevice, ABassSwapKeepsTheMixAsLoudAsAPlainFade) {
  const double alone = 10 * std::log10(0.5 * 0.4 * 0.4 + 0.5 * 0.2 * 0.2);
  for (bool beat_locked : {false, true}) {
    SCOPED_TRACE(beat_locked ? "beat-locked with a bass swap" : "plain fade");
    const std::vector<double> levels = levels_db(play_hand_over(beat_locked));
    ASSERT_GT(levels.size(), 30u);  // over six seconds of sound
    const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
    EXPECT_GT(*low, alone - 1.0) << "at " << (low - levels.begin()) * 0.2 << " s";
    EXPECT_LT(*high, alone + 1.0) << "at " << (high - levels.begin()) * 0.2 << " s";
  }
}

}  // namespace
}  // namespace tunevane::dj
