// The record through which one playback thread drives its sound: the open output, the
// sinks that play, the song they were built from and the settings they were built with.
// A chain can neither seek nor change pitch or tempo once built, so every such change
// builds fresh sinks from the kept in-memory copy of the song and then replaces the old
// ones. Only the owning thread calls these operations and writes the record; a crossfade
// thread may hold the previous main sink.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/level_meter.hpp"
#include "audio-engine/mixer.hpp"
#include "audio-engine/output_device.hpp"
#include "audio-engine/play_state.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

// How long old and new chains overlap when sinks that play are rebuilt.
inline constexpr Duration kChainSwitchFade = std::chrono::milliseconds(8);
// How long the rest of a crossfade takes when a seek or a new key or speed cuts it short:
// the old song fades out, and the new one comes up, over this.
inline constexpr Duration kCrossfadeFinish = std::chrono::milliseconds(200);

// Sent to end a running crossfade early; the old song then fades out over `finish`.
// Dropping the channel ends it too, over kChainSwitchFade.
struct CrossfadeCancel {
  Duration finish = kChainSwitchFade;
};

struct KaraokePlayer {
  // The owner's end of a running crossfade's cancel channel; dropping it cancels.
  std::optional<Sender<CrossfadeCancel>> crossfade_cancel;
  std::optional<std::string> path;
  // A clone of the opened song, so that it can be rebuilt without reading the disk.
  std::optional<KaraokeSource> current_song;
  std::shared_ptr<Sink> stem_sink1;
  std::shared_ptr<Sink> stem_sink2;
  // Null for a mixer its owner pulls by hand; the mixer handle is then the owner's.
  std::unique_ptr<OutputStream> output;
  MixerHandle mixer;
  std::shared_ptr<Sink> main_sink;
  std::optional<MeterHandles> meter;
  double start_offset = 0.0;  // seconds of the song where the current chains started
  // The song's length in seconds as its audio reports it (an MP3's frames, a video's audio
  // track); none when unknown or nothing is loaded.
  std::optional<double> length_secs;
  float pitch = 0.0f;         // used by the next build
  float tempo = 1.0f;         // used by the next build
  float tempo_in_use = 1.0f;  // the current chains were built with it
  float master_volume = 1.0f;
  float vocals_volume = 0.0f;   // x master volume
  float vocals2_volume = 0.0f;  // x master volume
  // A transient factor that fades move, kept apart from the user's master volume.
  float fade_gain = 1.0f;
  PlayState own_state = PlayState::Stopped;
  // master x fade gain, and each stem's level on top of it, as a running crossfade reads
  // them at each of its steps.
  std::shared_ptr<std::atomic<float>> applied_master = std::make_shared<std::atomic<float>>(1.0f);
  std::shared_ptr<std::atomic<float>> applied_vocals = std::make_shared<std::atomic<float>>(0.0f);
  std::shared_ptr<std::atomic<float>> applied_vocals2 = std::make_shared<std::atomic<float>>(0.0f);
  // While a crossfade brings the main sink in: the share of the main level it has reached,
  // moved by the crossfade thread. Null when no crossfade runs (the full level).
  std::shared_ptr<std::atomic<float>> crossfade_share;

  // The level the main sink plays at: the master volume, bounded, times the fade gain.
  float main_level() const { return master_volume * fade_gain; }
  // Sets every sink's volume from the master, stem and fade settings; sinks that a
  // crossfade is bringing in stay at the crossfade's share of their levels.
  void apply_volumes();
  // Ends a running crossfade: the old song fades out over `finish`, and the sinks count at
  // their full levels again at the next `apply_volumes`.
  void cancel_crossfade(Duration finish = kChainSwitchFade);
  // Whether a crossfade is still bringing the current song in.
  bool crossfading() const;
  // Seconds of the song played: start offset plus what the meter counted at the tempo
  // really played; 0.0 without a meter.
  double position() const;
};

// A new player on the default device (no name) or the named one; the errors of
// `open_output_stream`.
Result<KaraokePlayer> open_karaoke_player(const std::optional<std::string>& name, OutputOptions options = {});

// A new player on a mixer that its owner renders by hand (tests, offline rendering).
KaraokePlayer karaoke_player_on_mixer(MixerHandle mixer);

// Cancels a crossfade, stops and releases every sink, forgets the song. Never fails.
void stop_player(KaraokePlayer& player);

// Builds every sink for `song` at `start` with the player's pitch, tempo and volumes and
// only then replaces the old ones, so a failure leaves the player as it was. Old sinks
// that play fade out over kChainSwitchFade while the new ones fade in; during a crossfade,
// the crossfade completes over kCrossfadeFinish instead. With `catch_up` (a new key or
// speed at the place the song has reached), the new chains start where the old ones are
// once they are built, not where they were when the build began.
Status prepare_player(KaraokePlayer& player, const KaraokeSource& song, Duration start, bool catch_up = false);

// Stops what plays, opens the file and starts it from the beginning. Answers the opened
// song; on failure nothing plays.
Result<KaraokeSource> load_file(KaraokePlayer& player, const std::string& path);

// Rebuilds the current song at `position_secs` (0 for a negative or non-finite one, the
// song's end for one past it). The old sinks play until the new ones are built; a paused
// player plays afterwards. Fails
// with "Playback error: No current file to seek" when nothing is loaded.
Result<KaraokeSource> seek_current(KaraokePlayer& player, double position_secs);

// The latest start a position is taken as: about 31 years, past any song, and far inside
// what a count of nanoseconds holds.
inline constexpr double kLatestStartSecs = 1e9;

// A length in seconds, none for none.
std::optional<double> seconds_of(const std::optional<Duration>& length);

// Whole seconds and nanoseconds of a position in seconds; 0 below 0 or when not finite,
// and at most kLatestStartSecs.
Duration start_of(double position_secs);

}  // namespace tunevane::audio
