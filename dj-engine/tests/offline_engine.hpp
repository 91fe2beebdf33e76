// An engine with no devices: the rings, the mixer and a cue callback, driven by hand the
// way the stream threads would drive them, so each callback's behaviour can be checked
// frame by frame.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dj-engine/mixer.hpp"

namespace tunevane::dj::testing {

inline TrackRef constant_track(float value, std::size_t frames, std::uint32_t rate, std::string path = "/t/dc.wav") {
  auto t = std::make_shared<DecodedTrack>();
  t->path = std::move(path);
  t->samples.assign(2 * frames, value);
  t->sample_rate = rate;
  return t;
}

inline TrackRef sine_track(double hz, double secs, std::uint32_t rate, float amp = 0.5f, std::string path = "/t/sine.wav") {
  auto t = std::make_shared<DecodedTrack>();
  t->path = std::move(path);
  const auto frames = static_cast<std::size_t>(secs * rate);
  t->samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amp * static_cast<float>(std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / rate));
    t->samples[2 * i] = t->samples[2 * i + 1] = v;
  }
  t->sample_rate = rate;
  return t;
}

inline InfoRef info_for(const TrackRef& track, std::optional<double> anchor = {}, std::optional<double> interval = {}) {
  auto i = std::make_shared<DeckTrackInfo>();
  i->source_key = track->path;
  i->title = "t";
  i->duration_secs = static_cast<double>(track->frames()) / track->sample_rate;
  i->beat_anchor_secs = anchor;
  i->beat_interval_secs = interval;
  return i;
}

struct OfflineEngine {
  explicit OfflineEngine(std::uint32_t rate = 48000, const StretchRun& stretch = {}) : mixer(rate, rings, stretch) {
    mixer.start_snapshots();
    reader = nullptr;
  }

  void send(EngineCommand c) { ASSERT_TRUE(rings.commands.push(std::move(c))); }
  void deck(std::uint8_t d, DeckCommand c) { send(engine_cmd::ForDeck{d, std::move(c)}); }
  void load_and_play(std::uint8_t d, TrackRef t, InfoRef i = nullptr) {
    if (!i) i = info_for(t);
    deck(d, deck_cmd::Load{std::move(t), std::move(i)});
    deck(d, deck_cmd::Play{});
  }
  // One device buffer of `frames` stereo frames.
  std::vector<float> run(std::size_t frames) {
    std::vector<float> out(2 * frames, -9.0f);
    mixer.wait_for_stretch();  // faster than real time, the key lock's workers are waited for
    mixer.output_callback(out.data(), out.size());
    return out;
  }
  // Many periods of `period` frames; returns everything played.
  std::vector<float> run_for(double secs, std::size_t period = 256) {
    std::vector<float> all;
    const auto total = static_cast<std::size_t>(secs * mixer.rate());
    for (std::size_t done = 0; done < total; done += period) {
      auto b = run(period);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
  EngineSnapshot snapshot() {
    EngineSnapshot s;
    mixer.build_snapshot(s);
    return s;
  }

  EngineRings rings;
  Mixer mixer;
  void* reader;
};

}  // namespace tunevane::dj::testing
