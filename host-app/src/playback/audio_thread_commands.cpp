// What the karaoke audio thread does with each command.
#include <algorithm>
#include <cmath>

#include "audio-engine/cdg_player.hpp"
#include "audio-engine/crossfade.hpp"
#include "audio-engine/karaoke_audio_error.hpp"
#include "audio-engine/output_device.hpp"
#include "audio-engine/player_assembly.hpp"
#include "common/log.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/playback/audio_thread.hpp"
#include "host-app/playback/track_records.hpp"
#include "host-app/states/cdg_player_handle.hpp"
#include "host-app/states/local_server_state.hpp"

namespace tunevane::app {
namespace {

float sanitized_pitch(float pitch) { return std::isfinite(pitch) ? std::clamp(pitch, -6.0f, 6.0f) : 0.0f; }
float sanitized_tempo(float tempo) { return std::isfinite(tempo) ? std::clamp(tempo, 0.5f, 2.0f) : 1.0f; }
float unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

void stop_sink(std::shared_ptr<audio::Sink>& sink) {
  if (sink) sink->stop();
  sink.reset();
}

}  // namespace

bool KaraokeAudioThread::overtaken(const std::optional<uint64_t>& fade) const {
  return fade && cells_.fade_generation.load(std::memory_order_relaxed) != *fade;
}

std::optional<std::string> KaraokeAudioThread::standing_error() const {
  return output_error_ ? output_error_ : switch_error_;
}

void KaraokeAudioThread::handle(AudioCommand::Play& play) {
  // The song a fade was to start once the old one was down: something newer started
  // meanwhile, and this song must not cut in on it.
  if (overtaken(play.fade)) return;
  const bool was_playing = playing();
  song_context_.reset();
  cells_.stop_before_dj_play = play.preview;
  player_.pitch = sanitized_pitch(play.pitch);
  player_.tempo = sanitized_tempo(play.tempo);
  cells_.pitch.set(play.pitch);
  cells_.tempo.set(play.tempo);
  player_.fade_gain = unit(play.fade_gain);
  cells_.fade_gain.set(player_.fade_gain);
  auto song = play.crossfade_secs > 0.0 && was_playing ? crossfade_to(play) : audio::load_file(player_, play.path);
  player_.apply_volumes();
  if (song.ok()) publish_started(play, *song);
  else play_failed(play, song.error());
  song_context_ = std::move(play.context);
  song_turn_ = play.turn;
  preview_ = play.preview;
  rerender_deadline_.reset();
}

Result<audio::KaraokeSource> KaraokeAudioThread::crossfade_to(const AudioCommand::Play& play) {
  const double duration = std::min(play.crossfade_secs, audio::kMaxCrossfadeSecs);
  // A song that was still coming in goes out from where it stood.
  player_.cancel_crossfade();
  TRY_ASSIGN(audio::KaraokeSource song, audio::open_karaoke_source(play.path));
  audio::SongVolumes volumes{player_.main_level(), player_.vocals_volume, player_.vocals2_volume};
  volumes.start_silent = true;
  TRY_ASSIGN(audio::SongSinks sinks,
             audio::build_song(player_.mixer, song, audio::Duration::zero(), player_.pitch, player_.tempo, volumes));
  // The old song's stems go down with it and the new song's come up with it, on each
  // song's own curve.
  audio::OutgoingSong old{std::move(player_.main_sink), std::move(player_.stem_sink1), std::move(player_.stem_sink2)};
  player_.main_sink = std::move(sinks.main);
  player_.stem_sink1 = std::move(sinks.vocals);
  player_.stem_sink2 = std::move(sinks.vocals2);
  player_.meter = std::move(sinks.meter);
  if (std::isinf(play.crossfade_secs) || !old.main) {
    for (auto* sink : {&old.main, &old.vocals, &old.vocals2}) stop_sink(*sink);
  } else {
    audio::start_crossfade(player_, duration, std::move(old));
  }
  player_.start_offset = 0.0;
  player_.length_secs = audio::seconds_of(sinks.length);
  player_.tempo_in_use = player_.tempo;
  player_.own_state = PlayState::Playing;
  player_.path = play.path;
  player_.current_song = song.clone();
  return song;
}

void KaraokeAudioThread::publish_started(const AudioCommand::Play& play, const audio::KaraokeSource& song) {
  // A song that starts clears the last error, but not the output's trouble, which lasts
  // until the output sounds again, nor a refused switch, which lasts until one succeeds.
  cells_.last_error.set(standing_error());
  if (play.turn) cells_.sounded_turn.set(play.turn);
  cells_.play_state.set(PlayState::Playing);
  cells_.is_finished = false;
  cells_.song_completed = false;
  if (play.context) play_record_ = play.context;
  else play_record_.reset();
  cells_.has_vocals = song.has_vocals;
  cells_.has_vocals2 = song.has_vocals2;
  cells_.duration.set(player_.length_secs.value_or(0.0));
  if (song.video_ext && !play.preview) cells_.current_video.set(CurrentVideo{play.path, ++video_generation_});
  else cells_.current_video.set(std::nullopt);
  publish_cdg(song, std::nullopt, true);
}

void KaraokeAudioThread::publish_cdg(const audio::KaraokeSource& song, std::optional<double> advance_to,
                                     bool clear_without) {
  auto cdg = audio::load_cdg_packets(song.cdg);
  if (!cdg.ok() || !*cdg) {
    if (clear_without) {
      cells_.has_cdg = false;
      cells_.cdg_player.set(nullptr);
    }
    return;
  }
  if (advance_to) (*cdg)->advance_to(*advance_to);
  cells_.cdg_duration.set((*cdg)->duration());
  cells_.has_cdg = true;
  cells_.cdg_player.set(std::make_shared<CdgPlayerHandle>(std::move(**cdg)));
}

// A song that cannot start takes its turn back, and everyone who saw it start hears so:
// the windows from "song-start-failed" and last_error, the phones from the new line. It
// sends no "song-completed" and leaves the completed flag alone: the front end would read
// either as a song sung to its end and move on to the next singer.
void KaraokeAudioThread::play_failed(const AudioCommand::Play& play, const std::string& error) {
  play_record_.reset();
  const std::string message = "Could not play \"" + play.path + "\": " + error;
  cells_.last_error.set(message);
  log("Play error: {}", error);
  // Nothing plays after a failed direct load; left "playing", the next tick would take
  // it for a song's end. The lyrics window must not go on showing the song before.
  if (player_.own_state == PlayState::Stopped) {
    cells_.play_state.set(PlayState::Stopped);
    cells_.is_finished = true;
    cells_.duration.set(0.0);
    clear_screen();
  }
  if (play.preview) return;
  if (take_back_turn(play)) tell_turn_taken_back(play, message);
}

void KaraokeAudioThread::clear_screen() {
  cells_.current_video.set(std::nullopt);
  cells_.has_cdg = false;
  cells_.cdg_player.set(nullptr);
  cells_.cdg_frame.set(std::nullopt);
}

// Only the song's own turn goes back: a song that fails after its turn was finished must
// not take back the turn that followed. The new line goes to the phones while the show
// is still locked, so no later change can overtake it.
bool KaraokeAudioThread::take_back_turn(const AudioCommand::Play& play) {
  std::shared_ptr<LocalServerState> server;
  context_.app_slot->with_app([&](App& app) { server = app.states().get<LocalServerState>(); });
  std::lock_guard lock(context_.line_show->mutex);
  rotation::LineShow& show = context_.line_show->show;
  const auto& on_stage = show.line.in_progress;
  if (play.turn && !(on_stage && on_stage->song.request_id == *play.turn)) return false;
  if (!show.line.cancel_turn().ok()) return false;
  show.current_applause = 0;
  if (server) push_line_update(*server, show);
  return true;
}

void KaraokeAudioThread::tell_turn_taken_back(const AudioCommand::Play& play, const std::string& message) {
  nlohmann::json payload{{"message", message}, {"singer_names", nlohmann::json::array()}, {"title", ""}};
  if (play.context) {
    payload["singer_names"] = play.context->singer_names;
    payload["title"] = play.context->title;
  }
  context_.app_slot->with_app([&](App& app) { app.emit(kSongStartFailedEvent, payload); });
}

void KaraokeAudioThread::handle(AudioCommand::Pause&) {
  switch (player_.own_state) {
    case PlayState::Paused: break;
    case PlayState::Stopped:
      log("Pause ignored: Playback error: Cannot pause: nothing is playing");
      return;
    case PlayState::Playing:
      // A half-done crossfade completes at once: the old song stops, the new one keeps
      // the full level.
      player_.cancel_crossfade();
      player_.apply_volumes();
      for (auto* sink : {&player_.main_sink, &player_.stem_sink1, &player_.stem_sink2}) {
        if (*sink) (*sink)->pause();
      }
      player_.own_state = PlayState::Paused;
      break;
  }
  cells_.play_state.set(PlayState::Paused);
}

void KaraokeAudioThread::handle(AudioCommand::Resume&) {
  switch (player_.own_state) {
    case PlayState::Playing: break;
    case PlayState::Stopped:
      log("Resume ignored: Playback error: Cannot resume: nothing is paused");
      return;
    case PlayState::Paused:
      for (auto* sink : {&player_.main_sink, &player_.stem_sink1, &player_.stem_sink2}) {
        if (*sink) (*sink)->play();
      }
      player_.own_state = PlayState::Playing;
      break;
  }
  cells_.play_state.set(PlayState::Playing);
}

void KaraokeAudioThread::handle(AudioCommand::Stop& command) {
  if (overtaken(command.fade)) return;
  audio::stop_player(player_);
  player_.fade_gain = 1.0f;
  cells_.fade_gain.set(1.0f);
  player_.apply_volumes();
  cells_.stop_before_dj_play = false;
  cells_.current_video.set(std::nullopt);
  cells_.last_error.set(standing_error());
  cells_.play_state.set(PlayState::Stopped);
  cells_.is_finished = true;
  cells_.has_cdg = false;
  cells_.has_vocals = false;
  cells_.has_vocals2 = false;
  cells_.duration.set(0.0);
  cells_.cdg_player.set(nullptr);
}

void KaraokeAudioThread::handle(AudioCommand::SetVolume& command) {
  player_.master_volume = unit(command.volume);
  // The user took the level over: a fade that was moving it is over.
  player_.fade_gain = 1.0f;
  cells_.fade_gain.set(1.0f);
  player_.apply_volumes();
  cells_.volume.set(command.volume);
}

void KaraokeAudioThread::handle(AudioCommand::SetVocalsVolume& command) {
  player_.vocals_volume = unit(command.volume);
  player_.apply_volumes();
  cells_.vocals_volume.set(command.volume);
}

void KaraokeAudioThread::handle(AudioCommand::SetVocals2Volume& command) {
  player_.vocals2_volume = unit(command.volume);
  player_.apply_volumes();
  cells_.vocals2_volume.set(command.volume);
}

void KaraokeAudioThread::handle(AudioCommand::SetFadeGain& command) {
  if (overtaken(command.fade)) return;
  player_.fade_gain = unit(command.gain);
  player_.apply_volumes();
  cells_.fade_gain.set(player_.fade_gain);
}

void KaraokeAudioThread::change_rendering() {
  if (playing()) rerender_deadline_ = context_.clock.now() + kRerenderDebounce;
}

void KaraokeAudioThread::handle(AudioCommand::SetPitch& command) {
  player_.pitch = sanitized_pitch(command.semitones);
  cells_.pitch.set(command.semitones);
  change_rendering();
}

void KaraokeAudioThread::handle(AudioCommand::SetTempo& command) {
  player_.tempo = sanitized_tempo(command.tempo);
  cells_.tempo.set(command.tempo);
  change_rendering();
}

void KaraokeAudioThread::handle(AudioCommand::Seek& command) {
  auto copy = audio::seek_current(player_, command.position_secs);
  if (!copy.ok()) {
    log("Seek error: {}", copy.error());
    return;
  }
  cells_.play_state.set(PlayState::Playing);
  cells_.is_finished = false;
  cells_.song_completed = false;
  cells_.has_vocals = copy->has_vocals;
  cells_.has_vocals2 = copy->has_vocals2;
  // Where the player really starts: a position past the song's end is held at the end.
  publish_cdg(*copy, player_.start_offset, false);
}

void KaraokeAudioThread::handle(AudioCommand::SetAutoAdvance& command) { cells_.auto_advance = command.enabled; }

// The host's volume, stem levels, pitch and tempo go with the song to the new output: a
// device switch mid-show must not jump the room back to full volume and no key change.
void KaraokeAudioThread::handle(AudioCommand::SetOutputDevice& command) {
  audio::stop_player(player_);
  cells_.play_state.set(PlayState::Stopped);
  cells_.is_finished = true;
  cells_.has_cdg = false;
  cells_.cdg_player.set(nullptr);
  // The device that plays now, chosen again (back to it after a switch that was refused):
  // a second open beside the first is refused by a sound card as busy, and a file device
  // begins its file again under the stream that still writes it. It is closed first.
  const bool reopening = player_.output && audio::same_output_device(command.device.value_or("default"),
                                                                     player_.output->device_name());
  if (reopening) player_.output.reset();
  auto opened = context_.open_output(command.device);
  if (!opened.ok()) {
    switch_error_ = "Could not switch audio output: " + opened.error();
    cells_.last_error.set(switch_error_);
    // The output it closed is looked for again, as one that went missing is.
    if (reopening) schedule_reopen(*switch_error_);
    return;
  }
  audio::KaraokePlayer& next = *opened;
  next.master_volume = player_.master_volume;
  next.vocals_volume = player_.vocals_volume;
  next.vocals2_volume = player_.vocals2_volume;
  next.pitch = player_.pitch;
  next.tempo = player_.tempo;
  next.fade_gain = player_.fade_gain;
  next.apply_volumes();
  player_ = std::move(next);
  cells_.last_error.set(std::nullopt);
  // The chosen device is the one to open again should it fail.
  device_ = command.device;
  reopen_at_.reset();
  on_probation_ = false;
  output_error_.reset();
  switch_error_.reset();
}

}  // namespace tunevane::app
