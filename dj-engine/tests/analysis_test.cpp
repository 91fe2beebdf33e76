// The track analysis on generated audio: click tracks and short grooves of known tempo,
// triads and progressions of known key, sines of known level, and the waveform blob bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "dj-engine/analysis/bpm.hpp"
#include "dj-engine/analysis/key.hpp"
#include "dj-engine/analysis/tap_grid.hpp"
#include "dj-engine/analysis/track_analysis.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "dj-engine/automix/pair_transition.hpp"
#include "synthetic_music.hpp"

namespace tunevane::dj {
namespace {

constexpr uint32_t kRate = 44100;

// Interleaved stereo: a 10 ms decaying 1 kHz click on every beat from `first` seconds on.
std::vector<float> click_track(double bpm, double first, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * kRate);
  std::vector<float> out(2 * frames, 0.0f);
  const double interval = 60.0 / bpm;
  for (double t = first; t < seconds; t += interval) {
    const size_t start = static_cast<size_t>(std::llround(t * kRate));
    for (size_t i = 0; i < 441 && start + i < frames; ++i) {
      const double env = std::exp(-static_cast<double>(i) / 80.0);
      const float v = static_cast<float>(0.8 * env * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate));
      out[2 * (start + i)] = out[2 * (start + i) + 1] = v;
    }
  }
  return out;
}

std::vector<float> chord(std::initializer_list<double> hz, double seconds, double amplitude) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> mono(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (double f : hz) v += amplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / kRate);
    mono[i] = static_cast<float>(v);
  }
  return mono;
}

TEST(TempoDetection, ClickTracksFoldIntoRangeWithTheirFirstBeatAsAnchor) {
  struct Case {
    double played, reported;
  };
  for (Case c : {Case{120, 120}, Case{60, 120}, Case{200, 100}}) {
    SCOPED_TRACE(c.played);
    std::vector<float> stereo = click_track(c.played, 0.25, 30);
    TrackAnalysisResult r = analyze_track(stereo, kRate);
    ASSERT_TRUE(r.tempo.has_value());
    EXPECT_NEAR(r.tempo->bpm, c.reported, c.reported * 0.01);
    EXPECT_NEAR(r.tempo->beat_anchor_secs, 0.25, 0.02);
    EXPECT_DOUBLE_EQ(r.tempo->beat_interval_secs, 60.0 / static_cast<double>(r.tempo->bpm));
    EXPECT_GE(r.tempo->bpm_confidence, 0.0f);
    EXPECT_LE(r.tempo->bpm_confidence, 1.0f);
    EXPECT_DOUBLE_EQ(r.duration_secs, 30.0);
  }
}

std::vector<float> mono_of(const std::vector<float>& stereo) {
  std::vector<float> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  return mono;
}

// Swung, half-time-looking, fast and syncopated grooves, whose pulse autocorrelation alone
// reads at double, half, two thirds or four fifths, beside grooves it reads right: each is
// read at its own tempo (not an octave or a 3:2 away) with its grid on the written beats.
TEST(TempoDetection, GroovesAreReadAtTheirOwnOctave) {
  using namespace testing;
  struct Case {
    TempoTrack track;
    double first_beat;  // seconds
  };
  const Case cases[] = {
      {swung_groove_70(), 0},
      {backbeat_150_after_free_intro(), 8},
      {eighths_180(), 0},
      {break_beat_174(), 0},
      {four_on_the_floor_128(), 0},
      {groove("pop 100", 100, 20, DrumBar{{0, 8}, {4, 12}, every(2)}, every(4)), 0},
      {groove("half-time 85", 85, 24, DrumBar{{0}, {8}, every(2)}, {0}), 0},
      {groove("one drop 76", 76, 24, DrumBar{{8}, {8}, every(2), 1.0 / 6}, {0, 6}), 0},
      {groove("funk 110", 110, 20, DrumBar{{0, 3, 10}, {4, 12}, every(1)}, {0, 3, 10}), 0},
      {groove("rock 160", 160, 20, DrumBar{{0, 8}, {4, 12}, every(2)}, every(4)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track.name);
    const std::optional<TempoEstimate> t = detect_tempo(mono_of(c.track.stereo), kMusicRate);
    ASSERT_TRUE(t.has_value());
    EXPECT_NEAR(t->bpm, c.track.bpm, c.track.bpm * 0.005);
    // The anchor sits on a written beat (the grid may start a beat early or late).
    const double beat = 60.0 / c.track.bpm;
    const double off = std::remainder(t->beat_anchor_secs - c.first_beat, beat);
    EXPECT_LT(std::fabs(off), 0.02) << "anchor " << t->beat_anchor_secs;
    EXPECT_GE(t->bpm_confidence, 0.18f);
  }
}

// A groove whose plucked eighths come close to the drums fits its double tempo nearly as
// well as its own: the reading is kept, but its grid is not one to lock another track to.
TEST(TempoDetection, AGrooveThatFitsTwoOctavesHasNoUsableGrid) {
  using namespace testing;
  MonoMix mix(24);
  play_drums(mix, 90, 0, 24, DrumBar{{0, 8}, {4, 12}, {}});
  for (int i = 0; i < 72; ++i) mix.note(i * 30.0 / 90, midi_hz(57 + (i % 4) * 3), 30.0 / 90, 0.35f, 0.08);
  const std::optional<TempoEstimate> t = detect_tempo(mono_of(mix.stereo()), kMusicRate);
  ASSERT_TRUE(t.has_value());
  const double ratio = t->bpm / 90.0;
  EXPECT_TRUE(std::fabs(ratio - 1) < 0.005 || std::fabs(ratio - 2) < 0.01) << t->bpm;
  EXPECT_LT(t->bpm_confidence, 0.18f);
}

// The candidate automix builds from a stored analysis, as the host builds it.
AutomixCandidate candidate_of(const char* path, const std::vector<float>& stereo) {
  const TrackAnalysisResult r = analyze_track(stereo, testing::kMusicRate);
  AutomixCandidate c;
  c.filepath = path;
  c.duration_secs = r.duration_secs;
  c.rms = r.waveform.rms;
  c.waveform_bins_per_sec = r.waveform.bins_per_sec;
  if (r.tempo) {
    c.bpm = r.tempo->bpm;
    c.beat_anchor_secs = r.tempo->beat_anchor_secs;
    c.beat_interval_secs = r.tempo->beat_interval_secs;
  }
  c.grid_usable = grid_is_usable(c.beat_interval_secs, false, r.tempo ? std::optional(r.tempo->bpm_confidence) : std::nullopt);
  return c;
}

// A fast eighth-note track once read at two thirds of its tempo was beat-locked to a
// 120 BPM track with a bass swap; read right, the pair fades, and a close tempo still locks.
TEST(TempoDetection, AutomixLocksOnlyWhereTheGridsAgree) {
  using namespace testing;
  const AutomixCandidate punk = candidate_of("/punk.wav", eighths_180().stereo);
  const AutomixCandidate house_120 = candidate_of(
      "/house120.wav", groove("house 120", 120, 24, DrumBar{{0, 4, 8, 12}, {4, 12}, {2, 6, 10, 14}}, {2, 6, 10, 14}).stereo);
  const AutomixCandidate fast = candidate_of("/fast.wav", groove("rock 176", 176, 24, DrumBar{{0, 8}, {4, 12}, every(2)}, every(2)).stereo);
  struct Case {
    const AutomixCandidate &from, &to;
    TransitionKind kind;
  };
  for (const Case& c : {Case{punk, house_120, TransitionKind::plain_fade}, Case{house_120, punk, TransitionKind::plain_fade},
                        Case{punk, fast, TransitionKind::beatlocked}}) {
    const PairTransition t = plan_transition(c.from, c.to);
    EXPECT_EQ(t.kind, c.kind) << c.from.filepath << " -> " << c.to.filepath;
    EXPECT_EQ(t.eq_bass_swap, c.kind == TransitionKind::beatlocked);
  }
}

TEST(TempoDetection, NothingForShortSilentOrSteadyAudio) {
  EXPECT_FALSE(detect_tempo(std::vector<float>(1535, 0.5f), kRate));
  EXPECT_FALSE(detect_tempo(std::vector<float>(kRate * 10, 0.0f), kRate));
  EXPECT_FALSE(detect_tempo(std::vector<float>(kRate * 10, 0.25f), kRate));
  EXPECT_FALSE(detect_tempo(std::vector<float>(kRate * 10, 0.25f), 0));
  // Under 174 onset frames (about 2 s) there are too few for the slowest lag.
  std::vector<float> clicks = click_track(120, 0.25, 1.9);
  std::vector<float> mono(clicks.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = clicks[2 * i];
  EXPECT_FALSE(detect_tempo(mono, kRate));
}

TEST(TempoDetection, FoldAndMedianTables) {
  struct Fold {
    double in, out;
  };
  for (Fold f : {Fold{60, 120}, Fold{200, 100}, Fold{35, 70}, Fold{34, 136}, Fold{400, 100}, Fold{120, 120}, Fold{70, 70},
                 Fold{180, 180}, Fold{0, 70}, Fold{-5, 70}, Fold{INFINITY, 70}, Fold{NAN, 70}})
    EXPECT_EQ(fold_tempo(f.in), f.out) << f.in;
  EXPECT_EQ(median_of(std::vector<double>{3}), 3);
  EXPECT_EQ(median_of(std::vector<double>{4, 1, 3}), 3);
  EXPECT_EQ(median_of(std::vector<double>{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median(std::vector<double>{-0.0, 0.0, -1.0}), -0.0);
}

TEST(KeyDetection, TriadsNameTheirKey) {
  constexpr double c4 = 261.6255653005986, e4 = 329.6275569128699, g4 = 391.99543598174927, a3 = 220.0;
  std::optional<KeyEstimate> major = detect_key(chord({c4, e4, g4}, 6, 0.2), kRate);
  ASSERT_TRUE(major);
  EXPECT_EQ(major->key_camelot, "8B");
  EXPECT_NEAR(major->key_confidence, 0.26, 0.02);
  std::optional<KeyEstimate> minor = detect_key(chord({a3, c4, e4}, 6, 0.2), kRate);
  ASSERT_TRUE(minor);
  EXPECT_EQ(minor->key_camelot, "8A");
  EXPECT_FLOAT_EQ(minor->key_confidence, 1.0f);
}

// Sixteen seconds of a four-chord loop (pads, bass on the roots, an arpeggio) in the key
// whose tonic is `tonic` (0 = C), each chord given by its root above the tonic and mode:
// the loop made once and played twice.
std::vector<float> progression(int tonic, std::initializer_list<std::pair<int, bool>> chords) {
  using namespace testing;
  MonoMix mix(8);
  int bar = 0;
  for (const auto& [step, minor] : chords) {
    const int root = 48 + (tonic + step) % 12;
    const int notes[] = {root, root + (minor ? 3 : 4), root + 7};
    mix.pad(2.0 * bar, {midi_hz(notes[0] + 12), midi_hz(notes[1] + 12), midi_hz(notes[2] + 12)}, 2.0, 0.1f);
    for (double at : {0.0, 1.0}) mix.note(2.0 * bar + at, midi_hz(root - 12), 1.0, 0.3f, 0.4);
    for (int k = 0; k < 4; ++k) mix.note(2.0 * bar + 0.5 * k, midi_hz(notes[k % 3] + 24), 0.45, 0.12f, 0.2);
    ++bar;
  }
  std::vector<float> twice = mix.mono();
  twice.insert(twice.end(), mix.mono().begin(), mix.mono().end());
  return twice;
}

// Loops that rest on their tonic are named right; loops that keep away from it (or that
// a listener may hear in the relative key) may be read as a neighbouring key, but never
// with the confidence the planner goes by.
TEST(KeyDetection, ProgressionsThatLeanAwayFromTheTonicAreNeverTrustedWrong) {
  static constexpr const char* kMajor[12] = {"8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B", "11B", "6B", "1B"};
  static constexpr const char* kMinor[12] = {"5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A", "10A"};
  struct Case {
    const char* name;
    bool minor_key, rests_on_tonic;
    std::initializer_list<std::pair<int, bool>> chords;  // (semitones above the tonic, minor)
  };
  const Case cases[] = {
      {"I IV V I", false, true, {{0, false}, {5, false}, {7, false}, {0, false}}},
      {"I V vi IV", false, true, {{0, false}, {7, false}, {9, true}, {5, false}}},
      {"i iv V i", true, true, {{0, true}, {5, true}, {7, false}, {0, true}}},
      {"ii V IV V", false, false, {{2, true}, {7, false}, {5, false}, {7, false}}},
      {"IV V vi V", false, false, {{5, false}, {7, false}, {9, true}, {7, false}}},
      {"vi IV ii V", false, false, {{9, true}, {5, false}, {2, true}, {7, false}}},
      {"VI VII iv V", true, false, {{8, false}, {10, false}, {5, true}, {7, false}}},
      {"iv VII III VI", true, false, {{5, true}, {10, false}, {3, false}, {8, false}}},
      {"i VI III VII", true, false, {{0, true}, {8, false}, {3, false}, {10, false}}},
  };
  for (const Case& c : cases) {
    for (int tonic : {0, 3, 6, 9}) {
      SCOPED_TRACE(::testing::Message() << c.name << " on " << tonic);
      const std::string written = c.minor_key ? kMinor[tonic] : kMajor[tonic];
      const std::optional<KeyEstimate> key = detect_key(progression(tonic, c.chords), kRate);
      ASSERT_TRUE(key.has_value());
      if (c.rests_on_tonic) {
        EXPECT_EQ(key->key_camelot, written);
      } else if (key->key_camelot != written) {
        EXPECT_LT(key->key_confidence, kTrustedKeyConfidence) << "read " << key->key_camelot;
      }
    }
  }
}

TEST(KeyDetection, NeedsFiveSecondsOfSound) {
  constexpr double a3 = 220.0, c4 = 261.6255653005986, e4 = 329.6275569128699;
  EXPECT_FALSE(detect_key(chord({a3, c4, e4}, 4.9, 0.2), kRate));
  EXPECT_TRUE(detect_key(chord({a3, c4, e4}, 5.0, 0.2), kRate));
  EXPECT_FALSE(detect_key(std::vector<float>(kRate * 6, 0.0f), kRate));
  EXPECT_FALSE(detect_key(chord({a3}, 6, 0.2), 0));
}

TEST(WaveformStrip, BinsCoverTheTrackAtFiftyPerSecond) {
  std::vector<float> sine(2 * 44541);
  for (size_t i = 0; i < 44541; ++i)
    sine[2 * i] = sine[2 * i + 1] = static_cast<float>(std::sin(2 * std::numbers::pi * 100.0 * i / kRate));
  WaveformStrip strip = compute_waveform_strip(sine, kRate);
  ASSERT_EQ(strip.peaks.size(), 51u);
  ASSERT_EQ(strip.rms.size(), 51u);
  EXPECT_EQ(strip.bins_per_sec, 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(strip.peaks[i], 255) << i;
    EXPECT_EQ(strip.rms[i], 180) << i;
  }
  EXPECT_TRUE(compute_waveform_strip(std::vector<float>(2 * kRate), 0).peaks.empty());
  EXPECT_EQ(compute_waveform_strip(std::vector<float>(2 * kRate), kRate).peaks.size(), 50u);
}

TEST(WaveformStrip, NanAndInfinitySamplesDoNotSpillIntoTheLevels) {
  std::vector<float> samples(2 * 882 * 2, 0.5f);
  samples[10] = NAN;
  samples[2 * 882 + 10] = INFINITY;
  WaveformStrip strip = compute_waveform_strip(samples, kRate);
  ASSERT_EQ(strip.peaks.size(), 2u);
  EXPECT_EQ(strip.peaks[0], 128);  // 0.5 x 255 = 127.5, rounded away from zero
  EXPECT_EQ(strip.rms[0], 0);
  EXPECT_EQ(strip.peaks[1], 0);
  EXPECT_EQ(strip.rms[1], 0);
}

TEST(WaveformStrip, BlobRoundTripAndDamagedBlobs) {
  WaveformStrip strip{{10, 200, 255}, {5, 90, 180}, 50};
  const std::vector<uint8_t> blob = strip.to_blob();
  EXPECT_EQ(blob, (std::vector<uint8_t>{0x02, 0x03, 0, 0, 0, 0x0A, 0xC8, 0xFF, 0x05, 0x5A, 0xB4}));
  EXPECT_EQ(WaveformStrip::from_blob(blob), strip);
  std::optional<WaveformStrip> empty = WaveformStrip::from_blob(std::vector<uint8_t>{2, 0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->peaks.empty());
  EXPECT_EQ(empty->bins_per_sec, 50u);
  EXPECT_EQ(WaveformStrip{}.to_blob(), (std::vector<uint8_t>{2, 0, 0, 0, 0}));

  std::vector<uint8_t> longer = blob, shorter = blob, wrong_format = blob;
  longer.push_back(0);
  shorter.pop_back();
  wrong_format[0] = 1;
  for (const std::vector<uint8_t>& bad :
       {longer, shorter, wrong_format, std::vector<uint8_t>{2, 0, 0, 0}, std::vector<uint8_t>{},
        // n = 2^31: 5 + 2n wraps to 5 in 32-bit arithmetic.
        std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x80}})
    EXPECT_FALSE(WaveformStrip::from_blob(bad)) << bad.size();
}

TEST(TrackAnalysis, EmptyTrackAndShortTrack) {
  TrackAnalysisResult empty = analyze_track({}, kRate);
  EXPECT_EQ(empty.duration_secs, 0.0);
  EXPECT_EQ(empty.waveform.to_blob(), (std::vector<uint8_t>{2, 0, 0, 0, 0}));
  EXPECT_FALSE(empty.tempo);
  EXPECT_FALSE(empty.key);
  std::vector<float> one_second(2 * kRate, 0.1f);
  TrackAnalysisResult r = analyze_track(one_second, 0);
  EXPECT_EQ(r.duration_secs, 0.0);
  EXPECT_TRUE(r.waveform.peaks.empty());
  TrackAnalysisResult second = analyze_track(one_second, kRate);
  EXPECT_EQ(second.waveform.peaks.size(), 50u);
  EXPECT_FALSE(second.tempo);
  EXPECT_FALSE(second.key);
}

// The analysis of samples handed over as a decoder gives them, `block` frames at a time.
TrackAnalysisResult analyze_in_blocks(const std::vector<float>& stereo, uint32_t rate, size_t block) {
  TrackAnalyzer analyzer(rate);
  for (size_t at = 0; at < stereo.size(); at += 2 * block)
    analyzer.add(std::span<const float>(stereo).subspan(at, std::min(2 * block, stereo.size() - at)));
  return analyzer.finish();
}

// Stored analyses are compared with new ones by value, so a faster analysis must find
// the very same figures, bit for bit: these were found on a groove whose right channel is
// quieter than its left, at a rate that 50 divides (even waveform bins) and at one it does
// not. The analysis made block by block beside the decoder finds them too, whatever the
// blocks' size: shorter than a bin or a decimation group, splitting the tempo's frames,
// the key's and the bins at odd places, and larger than all of them.
TEST(TrackAnalysis, AGrooveKeepsItsExactFigures) {
  struct Case {
    uint32_t rate;
    float bpm;
    float bpm_confidence;
    double anchor_secs;
    const char* key;
    float key_confidence;
    double duration_secs;
    uint64_t waveform_hash;  // FNV-1a of the waveform blob
  };
  const Case cases[] = {
      {44100, 0x1.000508p+7, 0x1p+0, 0x1.13098e1c30c4p-8, "8B", 0x1.c4208ep-5, 0x1.8p+4, 0x6a75ad99366df891ull},
      {44101, 0x1.000684p+7, 0x1p+0, 0x1.130366eafcep-8, "8B", 0x1.c4208ep-5, 0x1.7ffdc55bfd547p+4,
       0x18a8ca73624d8c91ull},
  };
  std::vector<float> stereo = testing::four_on_the_floor_128().stereo;
  for (size_t i = 1; i < stereo.size(); i += 2) stereo[i] *= 0.75f;
  for (const auto& [c, block] : [&] {
         std::vector<std::pair<Case, size_t>> runs;
         for (const Case& c : cases)
           for (size_t block : {size_t{0}, size_t{7}, size_t{1023}, size_t{4097}, size_t{16387}}) runs.push_back({c, block});
         return runs;
       }()) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, blocks of " << block << " frames (0: all at once)");
    const TrackAnalysisResult r = block == 0 ? analyze_track(stereo, c.rate) : analyze_in_blocks(stereo, c.rate, block);
    ASSERT_TRUE(r.tempo && r.key);
    EXPECT_EQ(r.tempo->bpm, c.bpm);
    EXPECT_EQ(r.tempo->bpm_confidence, c.bpm_confidence);
    EXPECT_EQ(r.tempo->beat_anchor_secs, c.anchor_secs);
    EXPECT_EQ(r.key->key_camelot, c.key);
    EXPECT_EQ(r.key->key_confidence, c.key_confidence);
    EXPECT_EQ(r.duration_secs, c.duration_secs);
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : r.waveform.to_blob()) hash = (hash ^ b) * 1099511628211ull;
    EXPECT_EQ(hash, c.waveform_hash);
  }
}

std::vector<double> steady_taps(double first, double interval, int count) {
  std::vector<double> taps;
  for (int i = 0; i < count; ++i) taps.push_back(first + i * interval);
  return taps;
}

TEST(TapGrid, SteadyTapsWithoutAnalysis) {
  std::optional<TapGrid> g = grid_from_taps(steady_taps(1.3, 0.5, 8), std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->interval_secs, 0.5, 1e-9);
  EXPECT_NEAR(g->anchor_secs, std::fmod(1.3, 0.5), 1e-9);
  EXPECT_FALSE(grid_from_taps(steady_taps(1.3, 0.5, 3), std::nullopt));
  EXPECT_FALSE(grid_from_taps(steady_taps(1.0, 1.3, 6), std::nullopt));
  EXPECT_FALSE(grid_from_taps(steady_taps(1.0, 0.27, 6), std::nullopt));
  // The bounds themselves are accepted; snapping makes the interval exactly the bound.
  EXPECT_TRUE(grid_from_taps(steady_taps(1.0, 0.273, 6), 0.2727272727272727));
  EXPECT_TRUE(grid_from_taps(steady_taps(1.0, 1.19, 6), 1.2));
  EXPECT_FALSE(grid_from_taps(steady_taps(1.0, 0.27, 6), 0.27));
}

TEST(TapGrid, SnapsToTheAnalysedInterval) {
  struct Case {
    double tapped, analysed;
    std::optional<double> expected;
  };
  for (Case c : {Case{0.61, 0.6, 0.6}, Case{1.19, 0.6, 0.6}, Case{0.302, 0.6, 0.3}, Case{0.251, 0.5, std::nullopt},
                 Case{0.7, 0.6, 0.7}}) {
    SCOPED_TRACE(c.tapped);
    std::optional<TapGrid> g = grid_from_taps(steady_taps(2.0, c.tapped, 8), c.analysed);
    ASSERT_EQ(g.has_value(), c.expected.has_value());
    if (g) {
      EXPECT_NEAR(g->interval_secs, *c.expected, 1e-9);
    }
  }
}

TEST(TapGrid, OutlierIsDroppedWithItsNeighbours) {
  std::vector<double> taps = steady_taps(3.0, 0.5, 10);
  std::optional<TapGrid> steady = grid_from_taps(taps, std::nullopt);
  taps[5] += 0.2;  // 40 % of the interval late
  std::optional<TapGrid> with_outlier = grid_from_taps(taps, std::nullopt);
  ASSERT_TRUE(steady && with_outlier);
  EXPECT_NEAR(with_outlier->interval_secs, steady->interval_secs, 1e-9);
  EXPECT_NEAR(with_outlier->anchor_secs, steady->anchor_secs, 1e-9);
}

TEST(TapGrid, RefusesBackwardsOrBrokenTaps) {
  EXPECT_FALSE(grid_from_taps(std::vector<double>{1, 1.5, 1.5, 2.0, 2.5}, std::nullopt));
  EXPECT_FALSE(grid_from_taps(std::vector<double>{1, 1.5, NAN, 2.0, 2.5}, std::nullopt));
  EXPECT_FALSE(grid_from_taps(std::vector<double>{1, 1.5, 2.0, 1.8, 2.5}, std::nullopt));
}

}  // namespace
}  // namespace tunevane::dj
