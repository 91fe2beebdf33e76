// The DJ engine's vocabulary: the commands the host pushes down the command ring, the
// records they carry, the snapshot the output callback publishes, and the engine's error.
// Plain values; every shared reference in them is atomically counted, and the host keeps
// its own reference to each track and info it sends, so the audio side never drops the
// last one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/realtime.hpp"

namespace tunevane::dj {

// A whole track in memory: interleaved stereo at the file's own rate. Immutable.
struct DecodedTrack {
  std::string path;
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;

  std::size_t frames() const { return samples.size() / 2; }
};
using TrackRef = std::shared_ptr<const DecodedTrack>;

// What the engine and the front end know of a loaded track. Immutable once built.
struct DeckTrackInfo {
  std::string source_key;
  std::string title;
  std::string artist;
  double duration_secs = 0;
  std::optional<float> bpm;
  std::optional<float> bpm_confidence;
  std::optional<double> beat_anchor_secs;
  std::optional<double> beat_interval_secs;
  bool grid_manual = false;
  std::optional<std::string> key_camelot;
};
using InfoRef = std::shared_ptr<const DeckTrackInfo>;
using TextRef = std::shared_ptr<const std::string>;

enum class EqBand : std::uint8_t { low = 0, mid = 1, high = 2 };

// One byte on purpose: a value beyond the three names is kept and mixes as linear.
enum class CrossfaderCurve : std::uint8_t { constant_power = 0, sharp = 1, linear = 2 };

struct FxSettings {
  float filter = 0.0f;
  float filter_wet = 1.0f;
  float delay_wet = 0.3f;
  float delay_beats = 1.0f;
  float delay_feedback = 0.45f;
  float reverb_wet = 0.25f;
  float reverb_size = 0.84f;
  float flanger_wet = 0.0f;
  float flanger_depth = 0.65f;
  bool filter_on = false;
  bool delay_on = false;
  bool reverb_on = false;
  bool flanger_on = false;
};

namespace deck_cmd {
struct SetFx { FxSettings fx; };
struct Load { TrackRef track; InfoRef info; };
struct UpdateAnalysis { InfoRef info; };
struct Unload {};
struct Play {};
struct Pause {};
struct Seek { double position_secs = 0; };
struct SeekBy { double delta_secs = 0; };
struct SetRate { float rate = 1; };
struct Nudge { float amount = 0; };
struct EndNudge {};
struct SetFader { float level = 1; };
struct SetEq { float gain_db = 0; EqBand band = EqBand::low; };
struct SetEqKill { bool kill = false; EqBand band = EqBand::low; };
struct SetKeylock { bool enabled = false; };
}  // namespace deck_cmd

using DeckCommand = std::variant<deck_cmd::SetFx, deck_cmd::Load, deck_cmd::UpdateAnalysis, deck_cmd::Unload,
                                 deck_cmd::Play, deck_cmd::Pause, deck_cmd::Seek, deck_cmd::SeekBy,
                                 deck_cmd::SetRate, deck_cmd::Nudge, deck_cmd::EndNudge, deck_cmd::SetFader,
                                 deck_cmd::SetEq, deck_cmd::SetEqKill, deck_cmd::SetKeylock>;

namespace engine_cmd {
struct ForDeck { std::uint8_t deck = 0; DeckCommand command; };
struct SetCrossfader { float position = 0.5f; };
struct SetCrossfaderCurve { CrossfaderCurve curve = CrossfaderCurve::constant_power; };
struct SetMasterGain { float gain = 1; };
struct SetMasterTransform { float rate = 1; float pitch = 0; };
struct PauseAll {};
struct SetCueEnabled { std::uint8_t deck = 0; bool enabled = false; };
struct SetCueBlend { float blend = 0; };
}  // namespace engine_cmd

using EngineCommand = std::variant<engine_cmd::ForDeck, engine_cmd::SetCrossfader, engine_cmd::SetCrossfaderCurve,
                                   engine_cmd::SetMasterGain, engine_cmd::SetMasterTransform, engine_cmd::PauseAll,
                                   engine_cmd::SetCueEnabled, engine_cmd::SetCueBlend>;

// A reference the audio side no longer holds, on its way back to the host.
struct RetiredItem {
  enum class Kind : std::uint8_t { track, info } kind = Kind::track;
  TrackRef track;
  InfoRef info;
};

enum class DeckPlayState : std::uint8_t { empty = 0, stopped = 1, playing = 2, paused = 3 };

struct VuLevels {
  float peak_l = 0, peak_r = 0, rms_l = 0, rms_r = 0;
};

struct EqSnapshot {
  float low_db = 0, mid_db = 0, high_db = 0;
  bool kill_low = false, kill_mid = false, kill_high = false;
};

struct DeckSnapshot {
  DeckPlayState state = DeckPlayState::empty;
  InfoRef track;
  double position_secs = 0;
  float rate = 1;
  bool nudge_active = false;
  float fader = 1;
  EqSnapshot eq;
  VuLevels vu;
  bool keylock = false;
  std::optional<float> beat_phase;
  // How far the key lock's sound comes after the deck's own (its lead, 0 while the deck
  // is not stretched), and the frames its worker has had no time for since the deck was
  // made, heard as silence.
  double stretch_delay_secs = 0;
  std::uint64_t late_frames = 0;
};

struct CueStatus {
  bool configured = false;
  bool active = false;
  TextRef error;
  TextRef device_name;
  std::uint32_t sample_rate = 0;
  std::array<bool, 2> deck_enabled{false, false};
  float blend = 0;
};

struct EngineSnapshot {
  std::array<DeckSnapshot, 2> decks;
  float crossfader = 0.5f;
  CrossfaderCurve crossfader_curve = CrossfaderCurve::constant_power;
  float master_gain = 1;
  float master_rate = 1;
  float master_pitch = 0;
  VuLevels master_vu;
  float limiter_gain_reduction_db = 0;
  std::uint32_t sample_rate = 0;
  TextRef device_name;
  CueStatus cue;
  // What the output callback's thread was granted.
  ThreadScheduling scheduling;
};

struct EngineError {
  enum class Kind { DeviceNotFound, StreamBuild, RingFull, NotRunning } kind = Kind::NotRunning;
  std::string detail;

  static EngineError device_not_found(std::string name) { return {Kind::DeviceNotFound, std::move(name)}; }
  static EngineError stream_build(std::string text) { return {Kind::StreamBuild, std::move(text)}; }
  static EngineError ring_full() { return {Kind::RingFull, {}}; }
  static EngineError not_running() { return {Kind::NotRunning, {}}; }
};

// The user-facing text of an engine error.
std::string engine_error_text(const EngineError& error);

// "constant_power", "sharp", or "linear" for every other byte.
const char* crossfader_curve_name(CrossfaderCurve curve);

}  // namespace tunevane::dj
