/*
 * Turns the front end's named calls into commands on the audio thread's channel, and answers its
 * questions from the status cells which that thread fills. A posted command is only queued when
 * the call returns, so trouble in carrying it out shows up later in the cells or the log, not in
 * the reply. The completion settings live apart under their own mutex; audio_stop reads the
 * crossfade length there to choose between a stop at once and a fade. Calls that must win over a
 * running fade raise the fade generation before they post.
 */
#include "host-app/playback/playback_commands.hpp"

#include <algorithm>

#include "audio-engine/output_device.hpp"
#include "catalog/library_settings.hpp"
#include "common/json_writer.hpp"
#include "host-app/app.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/playback/command_fades.hpp"
#include "host-app/playback/playback_info_emitter.hpp"
#include "host-app/scheduling_json.hpp"
#include "host-app/states/cdg_player_handle.hpp"
#include "host-app/states/completion_settings.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {
namespace {

constexpr std::string_view kOutputDeviceKey = "karaoke_output_device";

// Only a closed channel is reported as an error; any other send status counts as success and
// answers null.
Outcome post(AudioState& audio, AudioCommand command) {
  if (audio.commands.send(std::move(command)) == SendStatus::Closed) return Outcome::error("sending on a closed channel");
  return nullptr;
}

// A body that posts the command `make` builds from the call.
template <typename Make>
NowBody poster(Make make) {
  // make runs in full before the send, so a fade generation it raises is already in force when the
  // command reaches the queue.
  return [make](CommandCall& call) -> Outcome { return post(*call.state<AudioState>(), make(call)); };
}

Outcome audio_stop(CommandCall& call) {
  auto audio = call.state<AudioState>();
  auto settings = call.state<CompletionSettings>();
  double secs = 0.0;
  {
    // Held just long enough to copy the number, so that starting the fade does not keep the
    // settings locked.
    std::lock_guard lock(settings->mutex);
    secs = settings->crossfade_secs;
  }
  // Written as a negation so that NaN, like zero, takes the direct stop.
  if (!(secs > 0.0)) {
    (void)audio->commands.send(AudioCommand::Stop{});
    return nullptr;
  }
  // A second stop during the fade takes a newer number: the first thread quits, and the new fade
  // goes down from the gain last published instead of jumping back up.
  start_fade_out(begin_fade(*audio, secs));
  return nullptr;
}

// The setting is written on a connection of its own; a failure does not stop the switch.
void save_output_device(App& app, const std::optional<std::string>& device) {
  auto db = app.states().get<DbState>();
  if (!db) return;
  std::string path;
  {
    // Only the path is copied under the lock; opening the file and writing to it then hold up no
    // one who needs the shared connection.
    std::lock_guard lock(db->mutex());
    path = db->path();
  }
  auto conn = catalog::Connection::open(path);
  // The table may not exist yet, so it is made before the write; if that fails the choice is
  // simply not remembered.
  if (!conn.ok() || !catalog::ensure_app_settings_table(*conn).ok()) return;
  (void)write_setting(*conn, kOutputDeviceKey, device.value_or(""));
}

Outcome audio_set_output_device(CommandCall& call) {
  const std::optional<std::string> device = call.optional_arg<std::string>("device");
  // Saved before the switch is tried, so a device that the audio thread then refuses is still the
  // one remembered.
  save_output_device(call.app(), device);
  return post(*call.state<AudioState>(), AudioCommand::SetOutputDevice{device});
}

// Asking for the info also moves the lyrics on: the CD+G player is advanced to the current
// position before the cells are read.
Outcome audio_get_info(CommandCall& call) {
  auto audio = call.state<AudioState>();
  const double position = audio->cells->position.get();
  // The local handle keeps this player alive while it is advanced, even if the audio thread puts
  // another song's player in the cell meanwhile. The handle's own mutex guards the player itself.
  if (auto cdg = audio->cells->cdg_player.get()) {
    std::lock_guard lock(cdg->mutex);
    cdg->player.advance_to(position);
  }
  return JsonText{playback_info_json(*audio->cells)};
}

Outcome audio_get_cdg_frame(CommandCall& call) {
  auto audio = call.state<AudioState>();
  // With no CD+G player there is nothing to draw, and the answer is null.
  if (!audio->cells->cdg_player.get()) return nullptr;
  // Commands run on a few dispatching threads; each keeps its encoder between calls.
  thread_local audio::CdgFrameEncoder encoder;
  (void)render_cdg_frame_jpeg(*audio->cells, encoder);
  // The reply is whatever frame stands in the cell after the render, whose own result is not
  // looked at; null if there is none.
  std::optional<std::string> frame = audio->cells->cdg_frame.get();
  if (!frame) return nullptr;
  return std::move(*frame);
}

void install_completion_settings(CommandBodies& bodies) {
  // Wraps a body so that it runs wholly under the settings mutex. A body must therefore not lock
  // that mutex again, and should stay short, as audio_stop waits on the same one.
  auto with_settings = [](auto use) {
    return [use](CommandCall& call) -> Outcome {
      auto settings = call.state<CompletionSettings>();
      std::lock_guard lock(settings->mutex);
      return use(*settings, call);
    };
  };
  bodies.set_now("get_completion_mode", with_settings([](CompletionSettings& s, CommandCall&) -> Outcome {
                   return std::string(completion_mode_name(s.mode));
                 }));
  bodies.set_now("set_completion_mode", with_settings([](CompletionSettings& s, CommandCall& call) -> Outcome {
                   // Byte for byte; any other text, another letter case too, is silence.
                   s.mode = completion_mode_from_name(call.arg<std::string>("mode")).value_or(CompletionMode::Silence);
                   return nullptr;
                 }));
  bodies.set_now("get_auto_advance_delay", with_settings([](CompletionSettings& s, CommandCall&) -> Outcome {
                   return s.auto_advance_delay_secs;
                 }));
  bodies.set_now("set_auto_advance_delay", with_settings([](CompletionSettings& s, CommandCall& call) -> Outcome {
                   s.auto_advance_delay_secs = call.arg<double>("delaySecs");
                   return nullptr;
                 }));
  bodies.set_now("get_crossfade_secs",
                 with_settings([](CompletionSettings& s, CommandCall&) -> Outcome { return s.crossfade_secs; }));
  bodies.set_now("set_crossfade_secs", with_settings([](CompletionSettings& s, CommandCall& call) -> Outcome {
                   // Held to 0 to 30 s: -2 becomes 0 and 45 becomes 30. NaN becomes 0 as well,
                   // because std::max keeps its first argument when the comparison is false.
                   s.crossfade_secs = std::min(30.0, std::max(0.0, call.arg<double>("secs")));
                   return nullptr;
                 }));
}

}  // namespace

std::optional<std::string> saved_output_device(const std::string& db_path) {
  // Read only: at start-up the catalog may not have its tables yet, and this is no reason
  // to make them.
  auto conn = catalog::Connection::open_read_only(db_path);
  if (!conn.ok()) return std::nullopt;
  auto value = read_setting(*conn, kOutputDeviceKey);
  // A failed read, a missing row and an empty value all mean that no device was chosen.
  if (!value.ok() || !*value || (*value)->empty()) return std::nullopt;
  return **value;
}

// Each cell is read on its own and no lock is taken here, so text built during a song change can
// pair old values with new ones. Volumes, pitch and tempo are reported as they were asked for, not
// as limited for the player: a pitch of 9 reads 9 here while the player uses 6.
std::string playback_info_json(const AudioStatusCells& cells) {
  JsonWriter w(512);
  const auto levels = cells.levels.get();
  w.begin_object();
  w.key("state").string_value(audio::play_state_text(cells.play_state.get()));
  w.key("position").double_value(cells.position.get());
  w.key("level_rms").float_value(levels.first);
  w.key("level_peak").float_value(levels.second);
  w.key("level_bands").begin_array();
  for (float band : cells.level_bands.get()) w.float_value(band);
  w.end_array();
  w.key("volume").float_value(cells.volume.get());
  w.key("vocals_volume").float_value(cells.vocals_volume.get());
  w.key("vocals2_volume").float_value(cells.vocals2_volume.get());
  w.key("pitch").float_value(cells.pitch.get());
  w.key("tempo").float_value(cells.tempo.get());
  w.key("is_finished").bool_value(cells.is_finished.load());
  w.key("has_cdg").bool_value(cells.has_cdg.load());
  w.key("has_vocals").bool_value(cells.has_vocals.load());
  w.key("has_vocals2").bool_value(cells.has_vocals2.load());
  w.key("cdg_duration").double_value(cells.cdg_duration.get());
  w.key("auto_advance").bool_value(cells.auto_advance.load());
  w.key("song_completed").bool_value(cells.song_completed.load());
  // Copied once, so the value tested is the value written. Without an error the key is still
  // there, holding null.
  const auto error = cells.last_error.get();
  if (error) w.key("last_error").string_value(*error);
  else w.key("last_error").null_value();
  // The audio thread raises the generation whenever it starts a song with video, so the same file
  // played twice gets two different URLs.
  const auto video = cells.current_video.get();
  if (video) w.key("video_url").string_value("kjvideo://localhost/current?gen=" + std::to_string(video->generation));
  else w.key("video_url").null_value();
  w.key("duration").double_value(cells.duration.get());
  const auto scheduling = cells.scheduling.get();
  // The comma makes the key and its value one statement, so that the if without braces covers
  // both.
  if (scheduling) w.key("scheduling"), write_scheduling(w, *scheduling);
  else w.key("scheduling").null_value();
  w.end_object();
  return w.take();
}

void install_playback_commands(CommandBodies& bodies) {
  bodies.set_now("audio_play_file", poster([](CommandCall& call) -> AudioCommand {
                   // Without this, a fade begun by audio_stop would go on to lower and then stop
                   // the new song. Raising the count before the post also voids a Stop the fade
                   // has already queued.
                   end_running_fades(*call.state<AudioState>());
                   AudioCommand::Play play;
                   play.path = call.arg<std::string>("filePath");
                   return play;
                 }));
  bodies.set_now("audio_pause", poster([](CommandCall&) -> AudioCommand { return AudioCommand::Pause{}; }));
  bodies.set_now("audio_resume", poster([](CommandCall&) -> AudioCommand { return AudioCommand::Resume{}; }));
  bodies.set_now("audio_stop", audio_stop);
  bodies.set_now("audio_set_volume", poster([](CommandCall& call) -> AudioCommand {
                   // SetVolume puts the fade gain back to 1, and the next step of a running fade
                   // would pull it down again unless that fade is ended first.
                   call.state<AudioState>()->cells->fade_generation.fetch_add(1);
                   return AudioCommand::SetVolume{call.arg<float>("volume")};
                 }));
  // The stem levels leave the fade generation alone, so a running fade carries on through them.
  bodies.set_now("audio_set_vocals_volume", poster([](CommandCall& call) -> AudioCommand {
                   return AudioCommand::SetVocalsVolume{call.arg<float>("volume")};
                 }));
  bodies.set_now("audio_set_vocals2_volume", poster([](CommandCall& call) -> AudioCommand {
                   return AudioCommand::SetVocals2Volume{call.arg<float>("volume")};
                 }));
  // The audio thread limits the value to 6 semitones either way. While a song plays, each change
  // of pitch or tempo pushes the re-render deadline back.
  bodies.set_now("audio_set_pitch", poster([](CommandCall& call) -> AudioCommand {
                   return AudioCommand::SetPitch{call.arg<float>("semitones")};
                 }));
  bodies.set_now("audio_set_tempo",
                 poster([](CommandCall& call) -> AudioCommand { return AudioCommand::SetTempo{call.arg<float>("tempo")}; }));
  // A seek that succeeds also publishes the playing state and clears the finished flags, even if
  // the song was paused.
  bodies.set_now("audio_seek",
                 poster([](CommandCall& call) -> AudioCommand { return AudioCommand::Seek{call.arg<double>("position")}; }));
  bodies.set_now("audio_set_auto_advance", poster([](CommandCall& call) -> AudioCommand {
                   return AudioCommand::SetAutoAdvance{call.arg<bool>("enabled")};
                 }));
  bodies.set_now("audio_list_output_devices", [](CommandCall&) -> Outcome { return audio::list_output_devices(); });
  // The same devices with the words the system gives them, for the host to choose by.
  bodies.set_now("audio_describe_output_devices", [](CommandCall&) -> Outcome {
    // Starts as an array, so that a system with no devices answers an empty list and not null.
    nlohmann::json devices = nlohmann::json::array();
    for (const audio::OutputDeviceDescription& d : audio::describe_output_devices()) {
      devices.push_back({{"name", d.name}, {"description", d.description}});
    }
    return devices;
  });
  bodies.set_now("audio_set_output_device", audio_set_output_device);
  bodies.set_now("audio_get_info", audio_get_info);
  bodies.set_now("audio_get_cdg_frame", audio_get_cdg_frame);
  install_completion_settings(bodies);
}

}  // namespace tunevane::app
