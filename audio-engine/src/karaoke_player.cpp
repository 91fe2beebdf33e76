#include "audio-engine/karaoke_player.hpp"

#include <algorithm>
#include <cmath>

#include "audio-engine/karaoke_audio_error.hpp"
#include "audio-engine/player_assembly.hpp"

namespace tunevane::audio {
namespace {

void stop_sink(std::shared_ptr<Sink>& sink) {
  if (sink) sink->stop();
  sink.reset();
}

void install(KaraokePlayer& player, SongSinks sinks, double start_secs) {
  stop_sink(player.main_sink);
  stop_sink(player.stem_sink1);
  stop_sink(player.stem_sink2);
  player.main_sink = std::move(sinks.main);
  player.stem_sink1 = std::move(sinks.vocals);
  player.stem_sink2 = std::move(sinks.vocals2);
  player.meter = std::move(sinks.meter);
  player.start_offset = start_secs;
  player.length_secs = seconds_of(sinks.length);
  player.own_state = PlayState::Playing;
  player.tempo_in_use = player.tempo;
}

}  // namespace

void KaraokePlayer::apply_volumes() {
  const float level = main_level();
  applied_master->store(level, std::memory_order_relaxed);
  applied_vocals->store(vocals_volume * level, std::memory_order_relaxed);
  applied_vocals2->store(vocals2_volume * level, std::memory_order_relaxed);
  const float share = crossfade_share ? crossfade_share->load(std::memory_order_relaxed) : 1.0f;
  if (main_sink) main_sink->set_volume(level * share);
  if (stem_sink1) stem_sink1->set_volume(vocals_volume * level * share);
  if (stem_sink2) stem_sink2->set_volume(vocals2_volume * level * share);
}

void KaraokePlayer::cancel_crossfade(Duration finish) {
  if (crossfade_cancel) (void)crossfade_cancel->try_send(CrossfadeCancel{finish});
  crossfade_cancel.reset();
  crossfade_share.reset();
}

std::optional<double> seconds_of(const std::optional<Duration>& length) {
  if (!length) return std::nullopt;
  return std::chrono::duration<double>(*length).count();
}

// The crossfade thread leaves the share at 1 when it is through.
bool KaraokePlayer::crossfading() const {
  return crossfade_cancel && crossfade_share && crossfade_share->load(std::memory_order_relaxed) < 1.0f;
}

double KaraokePlayer::position() const { return meter ? meter->position_seconds(start_offset) : 0.0; }

Duration start_of(double position_secs) {
  if (!std::isfinite(position_secs) || position_secs <= 0.0) return Duration::zero();
  // A position from an edited session file or a script may lie far past any song; in
  // nanoseconds it would not fit. The build stops at the song's own end anyway.
  position_secs = std::min(position_secs, kLatestStartSecs);
  const double whole = std::floor(position_secs);
  return std::chrono::seconds(static_cast<int64_t>(whole)) +
         std::chrono::nanoseconds(static_cast<int64_t>(std::llround((position_secs - whole) * 1e9)));
}

Result<KaraokePlayer> open_karaoke_player(const std::optional<std::string>& name, OutputOptions options) {
  auto output = open_output_stream(name, options);
  if (!output.ok()) return std::move(output).take_error();
  KaraokePlayer player;
  player.mixer = (*output)->mixer();
  player.output = std::move(*output);
  return player;
}

KaraokePlayer karaoke_player_on_mixer(MixerHandle mixer) {
  KaraokePlayer player;
  player.mixer = std::move(mixer);
  return player;
}

void stop_player(KaraokePlayer& player) {
  player.cancel_crossfade();
  stop_sink(player.main_sink);
  stop_sink(player.stem_sink1);
  stop_sink(player.stem_sink2);
  player.own_state = PlayState::Stopped;
  player.meter.reset();
  player.start_offset = 0.0;
  player.length_secs.reset();
  player.path.reset();
  player.current_song.reset();
}

Status prepare_player(KaraokePlayer& player, const KaraokeSource& song, Duration start, bool catch_up) {
  const SongVolumes volumes{player.main_level(), player.vocals_volume, player.vocals2_volume};
  // Rebuilt over sinks that play (a seek, a new key or speed), the new chains cross over
  // from the old ones in a few milliseconds: a cut between two places of a wave clicks.
  // Rebuilt while a crossfade brings the song in, the crossfade completes over a short
  // fade instead: the old song glides out and this one comes up to its level.
  SongTakeover takeover;
  if (player.main_sink || player.stem_sink1 || player.stem_sink2) {
    const Duration fade = player.crossfading() ? kCrossfadeFinish : kChainSwitchFade;
    takeover.fade_in = fade;
    takeover.before_start = [&player, fade](std::uint64_t hold) {
      player.cancel_crossfade(fade);
      for (auto* sink : {&player.main_sink, &player.stem_sink1, &player.stem_sink2}) {
        if (*sink) (*sink)->fade_out_and_stop(fade, hold);
        sink->reset();
      }
    };
  }
  const std::chrono::duration<double> built_from(std::chrono::duration<double>(start).count());
  if (catch_up && player.own_state == PlayState::Playing && player.meter) {
    takeover.catch_up = [&player, built_from] {
      return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(player.position()) - built_from);
    };
  }
  TRY_ASSIGN(SongSinks sinks, build_song(player.mixer, song, start, player.pitch, player.tempo, volumes, takeover));
  const double start_secs = std::chrono::duration<double>(sinks.start).count();
  install(player, std::move(sinks), start_secs);
  return ok_status();
}

Result<KaraokeSource> load_file(KaraokePlayer& player, const std::string& path) {
  stop_player(player);
  TRY_ASSIGN(KaraokeSource song, open_karaoke_source(path));
  TRY(prepare_player(player, song, Duration::zero()));
  player.path = path;
  player.current_song = song.clone();
  return song;
}

Result<KaraokeSource> seek_current(KaraokePlayer& player, double position_secs) {
  if (!player.current_song) return Error(KaraokeAudioError::playback("No current file to seek"));
  KaraokeSource copy = player.current_song->clone();
  TRY(prepare_player(player, copy, start_of(position_secs)));
  return copy;
}

}  // namespace tunevane::audio
