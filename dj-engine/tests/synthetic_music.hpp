// Short tracks of known tempo and key made at test time: a drum kit (kick, snare, hats),
// a plucked bass and pads with a few partials each, laid out on a bar grid with optional
// swing. Nothing is random: the noise is a fixed generator, so every run hears the same.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tunevane::dj::testing {

inline constexpr uint32_t kMusicRate = 44100;

class Noise {
 public:
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<int64_t>(state_ >> 11) - (int64_t{1} << 52)) / static_cast<float>(int64_t{1} << 52);
  }

 private:
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// A mono mix that the parts are added into, at 44.1 kHz.
class MonoMix {
 public:
  explicit MonoMix(double seconds) : samples_(static_cast<size_t>(seconds * kMusicRate), 0.0f) {}

  double seconds() const { return static_cast<double>(samples_.size()) / kMusicRate; }

  // A kick: a sine falling from 150 to 45 Hz with a 120 ms decay.
  void kick(double at, float gain = 0.9f) {
    double phase = 0;
    add(at, 0.35, [&](double t) {
      const double hz = 45.0 + 105.0 * std::exp(-t / 0.03);
      phase += 2 * std::numbers::pi * hz / kMusicRate;
      return gain * std::exp(-t / 0.12) * std::sin(phase);
    });
  }

  // A snare: a noise burst over a 190 Hz body.
  void snare(double at, float gain = 1.0f) {
    add(at, 0.25, [&](double t) {
      return gain * (0.8 * std::exp(-t / 0.07) * noise_.next() +
                     0.5 * std::exp(-t / 0.05) * std::sin(2 * std::numbers::pi * 190.0 * t));
    });
  }

  // A closed hat: high-passed noise with a 30 ms decay.
  void hat(double at, float gain = 0.18f) {
    float last = 0;
    add(at, 0.09, [&](double t) {
      const float n = noise_.next();
      const float high = n - last;
      last = n;
      return gain * std::exp(-t / 0.03) * high;
    });
  }

  // A plucked note with four partials, `length` seconds long.
  void note(double at, double hz, double length, float gain = 0.25f, double decay = 0.25) {
    add(at, length, [&](double t) {
      double v = 0;
      for (int k = 1; k <= 4; ++k) v += std::sin(2 * std::numbers::pi * hz * k * t) / k;
      const double release = std::min(1.0, (length - t) / 0.01);
      return gain * std::exp(-t / decay) * release * v;
    });
  }

  // A held chord of notes with partials, swelling in over 50 ms.
  void pad(double at, const std::vector<double>& hz, double length, float gain = 0.08f) {
    add(at, length, [&](double t) {
      double v = 0;
      for (double f : hz)
        for (int k = 1; k <= 3; ++k) v += std::sin(2 * std::numbers::pi * f * k * t) / (k * k);
      const double envelope = std::min({1.0, t / 0.05, (length - t) / 0.05});
      return gain * envelope * v;
    });
  }

  // Interleaved stereo, both channels the same, peak at 0.9.
  std::vector<float> stereo() const {
    float peak = 0;
    for (float v : samples_) peak = std::max(peak, std::fabs(v));
    const float scale = peak > 0 ? 0.9f / peak : 1.0f;
    std::vector<float> out(2 * samples_.size());
    for (size_t i = 0; i < samples_.size(); ++i) out[2 * i] = out[2 * i + 1] = samples_[i] * scale;
    return out;
  }

  const std::vector<float>& mono() const { return samples_; }

 private:
  template <typename Voice>
  void add(double at, double length, Voice voice) {
    const size_t start = static_cast<size_t>(std::llround(at * kMusicRate));
    const size_t count = static_cast<size_t>(length * kMusicRate);
    for (size_t i = 0; i < count && start + i < samples_.size(); ++i)
      samples_[start + i] += static_cast<float>(voice(static_cast<double>(i) / kMusicRate));
  }

  std::vector<float> samples_;
  Noise noise_;
};

inline double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// One bar of drums in sixteenth-note slots (0..15); swing moves the off-beat eighths
// (slots 2, 6, 10, 14) later by that share of a beat (1/6 is a triplet swing).
struct DrumBar {
  std::vector<int> kick, snare, hat;
  double swing = 0;
};

inline void play_drums(MonoMix& mix, double bpm, double from, double until, const DrumBar& bar) {
  const double beat = 60.0 / bpm;
  const auto at = [&](double bar_start, int slot) {
    return bar_start + (slot * 0.25 + (slot % 4 == 2 ? bar.swing : 0.0)) * beat;
  };
  for (double b = from; b + 4 * beat <= until + 1e-9; b += 4 * beat) {
    for (int s : bar.kick) mix.kick(at(b, s));
    for (int s : bar.snare) mix.snare(at(b, s));
    for (int s : bar.hat) mix.hat(at(b, s));
  }
}

// A bass note on the root of each bar's chord at the listed sixteenth slots, and the
// chord itself held over the bar; `chords` are MIDI notes, cycled bar by bar.
inline void play_harmony(MonoMix& mix, double bpm, double from, double until, const std::vector<std::vector<int>>& chords,
                         const std::vector<int>& bass_slots, double bass_length_slots = 2) {
  const double beat = 60.0 / bpm;
  size_t bar_index = 0;
  for (double b = from; b + 4 * beat <= until + 1e-9; b += 4 * beat, ++bar_index) {
    const std::vector<int>& chord = chords[bar_index % chords.size()];
    std::vector<double> hz;
    for (int n : chord) hz.push_back(midi_hz(n));
    mix.pad(b, hz, 4 * beat);
    for (int slot : bass_slots) mix.note(b + slot * 0.25 * beat, midi_hz(chord.front() - 24), bass_length_slots * 0.25 * beat, 0.3f, 0.15);
  }
}

// A track of known tempo, made at test time.
struct TempoTrack {
  const char* name;
  double bpm;
  std::vector<float> stereo;
};

inline const std::vector<std::vector<int>> kMinorLoop = {{57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {52, 56, 59}};
inline const std::vector<std::vector<int>> kMajorLoop = {{60, 64, 67}, {55, 59, 62}, {57, 60, 64}, {53, 57, 60}};

inline std::vector<int> every(int step) {
  std::vector<int> slots;
  for (int s = 0; s < 16; s += step) slots.push_back(s);
  return slots;
}

// Drums from `from` to `seconds`, with chords and bass over them.
inline TempoTrack groove(const char* name, double bpm, double seconds, const DrumBar& bar, const std::vector<int>& bass,
                         double from = 0, const std::vector<std::vector<int>>& chords = kMinorLoop) {
  MonoMix mix(seconds);
  play_drums(mix, bpm, from, seconds, bar);
  play_harmony(mix, bpm, from, seconds, chords, bass);
  return {name, bpm, mix.stereo()};
}

// A 70 BPM hip-hop groove with triplet-swung eighths on the hats and a late kick.
inline TempoTrack swung_groove_70() {
  return groove("swung groove 70", 70, 27.5, DrumBar{{0, 10}, {4, 12}, every(2), 1.0 / 6}, {0, 10});
}

// Eight seconds of chords and notes in free time, then a 150 BPM backbeat.
inline TempoTrack backbeat_150_after_free_intro() {
  MonoMix mix(30);
  static constexpr double kFreeNotes[] = {0.3, 1.15, 1.5, 2.75, 3.2, 4.9, 5.35, 6.65, 7.1, 7.55};
  mix.pad(0, {midi_hz(57), midi_hz(60), midi_hz(64)}, 8);
  for (size_t i = 0; i < std::size(kFreeNotes); ++i) mix.note(kFreeNotes[i], midi_hz(69 + static_cast<int>(i % 4) * 3), 0.6);
  play_drums(mix, 150, 8, 30, DrumBar{{0, 8}, {4, 12}, every(2)});
  play_harmony(mix, 150, 8, 30, kMinorLoop, every(4));
  return {"backbeat 150 after a free intro", 150, mix.stereo()};
}

// Punk: kick and snare on the beats, hats, bass and a power chord on every eighth at 180 BPM.
inline TempoTrack eighths_180() {
  TempoTrack t = groove("eighth notes 180", 180, 24, DrumBar{{0, 8}, {4, 12}, every(2)}, every(2), 0, kMajorLoop);
  MonoMix guitar(24);
  const double eighth = 30.0 / 180;
  for (double at = 0; at + eighth <= 24; at += eighth) {
    guitar.note(at, midi_hz(52), eighth, 0.2f, 0.1);
    guitar.note(at, midi_hz(59), eighth, 0.15f, 0.1);
  }
  const std::vector<float> chords = guitar.stereo();
  for (size_t i = 0; i < t.stereo.size(); ++i) t.stereo[i] = 0.7f * t.stereo[i] + 0.3f * chords[i];
  return t;
}

// A break beat at 174 BPM: a kick on one and the and of three, snares on two and four.
inline TempoTrack break_beat_174() {
  return groove("break beat 174", 174, 24, DrumBar{{0, 10}, {4, 12}, every(2)}, {0, 10});
}

// House: a kick on every beat, claps on two and four, open hats between.
inline TempoTrack four_on_the_floor_128() {
  return groove("four on the floor 128", 128, 24, DrumBar{{0, 4, 8, 12}, {4, 12}, {2, 6, 10, 14}}, {2, 6, 10, 14}, 0,
                kMajorLoop);
}

}  // namespace tunevane::dj::testing
