// Turns an opened song into sound: decoded sources for the accompaniment and each vocal
// stem, each built into its own chain (start-offset skip, pitch and tempo when asked for,
// the level meter on the accompaniment) and attached to a new sink on the output's mixer.
// A chain can neither seek nor change its pitch or tempo once built: every such change
// builds fresh chains from the kept song. Runs on the thread that calls it (the karaoke
// audio thread); the chains then run on the output thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/level_meter.hpp"
#include "audio-engine/mixer.hpp"
#include "audio-engine/sample_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

// The general decoder over an in-memory audio file (MP3 above all), format found by content.
// Fails with a Playback error carrying the decoder's text: "Unrecognized format", "No
// streams", or the failing decoder's message.
Result<std::unique_ptr<DecodedSource>> open_decoder(const SharedBytes& bytes);

// The accompaniment: the audio track of a video song, otherwise the decoded `music`.
Result<std::unique_ptr<DecodedSource>> open_music_source(const KaraokeSource& song);

struct ChainSettings {
  // Position in the song where playback starts; zero for the beginning.
  Duration start = Duration::zero();
  // Initial volume of the new sink (a linear factor).
  float volume = 1.0f;
  // Key change in semitones, 0 for none.
  float pitch = 0.0f;
  // Speed factor, 1.0 for none.
  float tempo = 1.0f;
  // Decode on a thread of the chain's own, about a second ahead of the output, so that the
  // output thread never decodes or reads files. Off for a caller that pulls the chain faster
  // than real time itself (rendering to a file, say): decoding then happens inside the pull.
  bool decode_ahead = true;
  // A hold of the mixer (`Mixer::new_hold`): the new sink stays silent until it is released.
  std::uint64_t hold = 0;
  // Above zero: the sink starts silent and glides up to `volume` over this (Mixer::add_sink).
  Duration fade_in = Duration::zero();
};

// Builds one chain into a new sink that plays at once. With pitch exactly 0 and tempo
// exactly 1 no pitch and tempo stage is built; a stage's own delay is taken off, so the
// chain sounds from `start` at once either way. With `meter_place` the chain is metered and
// the new handles replace whatever the place held. Fails with Playback "NoDevice" when the
// output behind `mixer` is gone.
Result<std::shared_ptr<Sink>> build_player(const MixerHandle& mixer, std::unique_ptr<DecodedSource> source,
                                           const ChainSettings& settings,
                                           std::optional<MeterHandles>* meter_place = nullptr);

// Whether build_player puts a pitch and tempo stage into the chain for these settings.
bool needs_pitch_tempo_stage(float pitch, float tempo);

// One song on the output: the accompaniment's sink with its meter, and a sink per vocal
// stem that could be built (a stem that cannot be decoded is left out).
struct SongSinks {
  // Where the chains start: the start asked for, or the song's end when it lies past it
  // and the song's length is known.
  Duration start = Duration::zero();
  // The accompaniment's length as its decoder reports it; none when it does not.
  std::optional<Duration> length;
  std::shared_ptr<Sink> main;
  MeterHandles meter;
  std::shared_ptr<Sink> vocals;
  std::shared_ptr<Sink> vocals2;
};

struct SongVolumes {
  float master = 1.0f;
  float vocals = 0.0f;   // relative to the master volume
  float vocals2 = 0.0f;  // relative to the master volume
  // Every sink starts at 0: a crossfade brings the song in.
  bool start_silent = false;
};

// How the sinks of a rebuilt song take over from the ones that played before.
struct SongTakeover {
  // Above zero: every new sink fades in from silence over this.
  Duration fade_in = Duration::zero();
  // Called with the hold of the new sinks once every chain is built, just before they
  // start: where the old sinks are sent away, so that they never sound at full level
  // beside the new ones (Sink::fade_out_and_stop with that hold starts their fade on the
  // sample the new sinks start on).
  std::function<void(std::uint64_t hold)> before_start = nullptr;
  // Called once every chain has reached the start, which for a late start is the slow
  // part: how much further the song has gone on meanwhile. Every chain skips that too,
  // so that a new key or speed takes over where the old chains are, not where they were.
  std::function<Duration()> catch_up = nullptr;
};

// Builds the accompaniment and the stems of `song` with the same start, pitch and tempo.
// Their sinks start together once every chain is built, so the stems stay in step with the
// accompaniment however long their start offsets take to decode. Fails only when the
// accompaniment cannot be built. The answer's `start` includes what `catch_up` added.
Result<SongSinks> build_song(const MixerHandle& mixer, const KaraokeSource& song, Duration start, float pitch,
                             float tempo, const SongVolumes& volumes, const SongTakeover& takeover = {});

}  // namespace tunevane::audio
