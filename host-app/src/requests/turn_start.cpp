/*
 * Starts the next turn in the line, or plays the one in progress again. The song is resolved and
 * sent to the audio thread first, and only then does the line advance, so an unresolvable path or
 * a closed audio channel leaves the line as it was. The show lock is held through all of that,
 * with the file, watcher, database and completion locks taken briefly inside it. Notices go out
 * after it is released, and it is taken again where the show is read.
 */
#include "host-app/requests/turn_start.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/library_paths.hpp"
#include "host-app/automix/break_music.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/playback/command_fades.hpp"
#include "host-app/process_slots.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/requests/song_prefs.hpp"
#include "host-app/requests/turn_notices.hpp"
#include "turn_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;

// Stops break music in two steps. `stop` begins the deck fade and sets the automix runner aside;
// `start_turn_playback` calls it with the show lock held. The rest, `finish_automix_stop`, waits
// for `settle`, so someone must call that later for every stop.
class DjBreakMusic final : public BreakMusic {
 public:
  bool playing() override {
    std::shared_ptr<DjHostState> dj = dj_state_handle();
    return dj && flowgap_status_flags(*dj).deck_playing;
  }
  void stop(double fade_secs) override {
    std::shared_ptr<DjHostState> dj = dj_state_handle();
    if (!dj) return;
    // The runner leaves the DJ state before the fade begins. The decks fade even if there was no
    // runner; then there is just nothing for `settle` to finish.
    std::shared_ptr<AutomixRunner> runner = take_automix_runner(*dj);
    (void)flowgap_stop_with_fade(dj, fade_secs);
    if (!runner) return;
    std::lock_guard lock(mutex_);
    stopped_.emplace_back(std::move(dj), std::move(runner));
  }
  void settle() override {
    std::vector<std::pair<std::shared_ptr<DjHostState>, std::shared_ptr<AutomixRunner>>> stopped;
    {
      std::lock_guard lock(mutex_);
      // Swapping the list out lets the finishing run without `mutex_`, so another `stop` need not
      // wait for it, and two `settle` calls cannot finish the same runner twice.
      stopped.swap(stopped_);
    }
    for (auto& [dj, runner] : stopped) finish_automix_stop(*dj, std::move(runner));
  }

 private:
  std::mutex mutex_;
  // Stops begun but not finished, guarded by `mutex_`. Each pair owns a share of its DJ state,
  // which keeps that state alive until `settle` has used it.
  std::vector<std::pair<std::shared_ptr<DjHostState>, std::shared_ptr<AutomixRunner>>> stopped_;
};

// The band a group turn in progress sings as, looked up by its block.
bool turn_was_band(const rotation::Line& line) {
  if (!line.in_progress || !line.in_progress->kind.is_group()) return false;
  for (const rotation::Slot& slot : line.slots)
    if (slot.is_block() && slot.as_block().id == *line.in_progress->kind.group_id)
      return slot.as_block().band_name.has_value();
  // A group whose block is no longer in the slots counts as no band, just like a group without a
  // band name.
  return false;
}

// Reads names from the show, so the caller must hold its lock. A skip carries its own name, while
// sidelined singers are looked up by id and drop out when not found.
std::string skip_events_payload(const LineShow& show, const rotation::TurnStart& started) {
  nlohmann::json payload = nlohmann::json::object();  // keys sorted, as the front end reads them
  payload["sidelined"] = performer_names(show, started.sidelined);
  payload["skipped"] = nlohmann::json::array();
  for (const rotation::LineSkip& skip : started.skipped)
    payload["skipped"].push_back({{"kind", skip.kind == rotation::LineSkipKind::Removed ? "removed" : "flagged"},
                                  {"name", skip.name},
                                  {"singer_id", skip.singer.to_string()}});
  // By default `dump` throws on text that is not valid UTF-8; with `replace`, a badly encoded
  // singer name gets a replacement character and the event still goes out.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<BreakMusic> dj_break_music() { return std::make_shared<DjBreakMusic>(); }

std::string format_player_error() { return "Audio thread unavailable: sending on a closed channel"; }

std::vector<std::string> performer_names(const LineShow& show, const std::vector<rotation::SingerId>& ids) {
  std::vector<std::string> names;
  for (const rotation::SingerId& id : ids)
    if (std::optional<std::string> name = singer_name(show, id)) names.push_back(std::move(*name));
  return names;
}

std::optional<SongFileInfo> song_file(SongFilesState& files, const rotation::LineSong& song) {
  std::lock_guard lock(files.mutex);
  return request_file_info(files, song);
}

std::optional<std::string> watcher_root(LibraryWatcherState& watcher) {
  std::lock_guard lock(watcher.mutex);
  return watcher.library_path;
}

Result<AudioCommand::Play> turn_play(const TurnStates& states, const SongFileInfo& info,
                                     const std::vector<std::string>& names, bool was_band) {
  TRY_ASSIGN(std::string path, catalog::resolve_song_path(info.filepath, watcher_root(states.watcher)));
  SongPref pref;
  // Only the first name's settings count, even for a group. Names that could not be found are
  // already gone, so if the first performer is unknown the second one's pitch and tempo apply.
  if (!names.empty()) {
    std::string db_path;
    {
      // Held just for copying the path; the lookup below opens a connection of its own.
      std::lock_guard lock(states.db.mutex());
      db_path = states.db.path();
    }
    pref = lookup_singer_song_pref(db_path, names.front(), info.artist, info.title);
  }
  AudioCommand::Play play;
  play.path = std::move(path);
  play.context = PlayContext{info.artist, info.title, names, was_band};
  play.pitch = pref.pitch;
  play.tempo = pref.tempo;
  return play;
}

double crossfade_secs(CompletionSettings& completion) {
  std::lock_guard lock(completion.mutex);
  return completion.crossfade_secs;
}

// Singers skipped as merely flagged keep their account ties; only a removal frees the account.
void forget_removed_singers(LineShow& show, const rotation::TurnStart& started) {
  for (const rotation::LineSkip& skip : started.skipped)
    if (skip.kind == rotation::LineSkipKind::Removed) show.account_ids.erase(skip.singer);
}

// The fade is begun before the player is started, so any fade or volume change from here on counts
// as newer and can end it.
void spawn_turn_player(AudioState& audio, AudioCommand::Play play, double secs) {
  start_fade_out_then_play(begin_fade(audio, secs), std::move(play));
}

// With a crossfade of 3 and the decks playing, the song is sent with crossfade 0 and gain 0, then
// raised over 3 seconds. With the decks silent it is sent with crossfade 3 and its gain untouched.
Status play_turn_song(const TurnStates& states, AudioCommand::Play play, double crossfade) {
  Sender<AudioCommand>& out = states.audio.commands;
  if (crossfade > 0 && states.break_music.playing()) {
    // Silent at first, rising to the host's volume while the break music falls. The fade
    // moves the fade gain, so a fade cut short never leaves the volume low. Its generation
    // is taken before the song goes out, so no older fade's step lands on the new song.
    CommandFade fade_in = begin_fade(states.audio, crossfade);
    fade_in.base = 1.0f;
    // The rise comes from the fade gain alone, so the audio thread is given no crossfade of its
    // own.
    play.crossfade_secs = 0.0;
    play.fade_gain = 0.0f;
    if (out.send(std::move(play)) != SendStatus::Sent) return Error{format_player_error()};
    // Starts only once the song has been accepted; after a failed send there is nothing to raise.
    start_fade_in(std::move(fade_in));
    return ok_status();
  }
  // Must precede the send, or a step of an older fade could change the gain of the new song.
  end_running_fades(states.audio);
  play.crossfade_secs = crossfade;
  if (out.send(std::move(play)) != SendStatus::Sent) return Error{format_player_error()};
  return ok_status();
}

Result<rotation::NowPlaying> start_turn_playback(const TurnStates& states) {
  {
    // The pending resume is dropped even if the start fails further down. This lock is released
    // before the show's is taken, so the two are never held together here.
    std::lock_guard lock(states.resume.mutex);
    states.resume.turn.reset();
  }
  std::unique_lock lock(states.show.mutex);
  LineShow& show = states.show.show;
  // A turn in progress wins over the next in line. A replay leaves the line, the skips and the
  // applause count alone.
  const bool replay = show.line.in_progress.has_value();
  std::optional<rotation::Turn> turn = replay ? show.line.in_progress : show.line.next_up();
  if (!turn) return Error{"no more singers in the rotation"};

  const std::optional<SongFileInfo> info = song_file(states.files, turn->song);
  const std::vector<std::string> names = performer_names(show, turn->performers);
  // A song without a file still becomes the turn: no play is sent, and the break music is left
  // running.
  if (info) {
    TRY_ASSIGN(AudioCommand::Play play, turn_play(states, *info, names, turn_was_band(show.line)));
    play.turn = turn->song.request_id;
    const double crossfade = crossfade_secs(states.completion);
    TRY(play_turn_song(states, std::move(play), crossfade));
    // Reached only after the song was sent, so a failed start keeps the break music going. It
    // falls over the same number of seconds as the crossfade.
    states.break_music.stop(crossfade);
  }
  std::optional<rotation::TurnStart> started;
  if (!replay) {
    auto start = show.line.start_turn();
    if (!start.ok()) return Error{start.error().message()};
    if (!start->turn) return Error{"no more singers in the rotation"};
    started = std::move(*start);
    forget_removed_singers(show, *started);
    turn = started->turn;
    show.current_applause = 0;
  }
  // The blocks below lock this mutex again, and `std::mutex` is not recursive, so it has to be
  // free by now. Other commands may change the show in between; the line update sends whatever is
  // current then.
  lock.unlock();
  if (started && (!started->skipped.empty() || !started->sidelined.empty())) {
    std::lock_guard again(states.show.mutex);
    states.app.emit_json_text(kLineSkipEventsEvent, skip_events_payload(show, *started));
  }
  if (!replay) announce_applause_reset(states.app, states.server);
  // Several names become one string, such as "Ann + Bo". Without a file the links get "Unknown",
  // while the command's own result uses the song's label.
  send_song_playing(states.server, fmt::format("{}", fmt::join(names, " + ")), info ? info->title : "Unknown");
  {
    std::lock_guard again(states.show.mutex);
    push_line_update(states.server, show);
  }
  // Whether it is a group is judged by the performers, not the names: two performers of whom one
  // has no known name are still a group.
  return rotation::NowPlaying{names, info ? info->title : turn->song.label, info ? info->artist : "",
                              turn->performers.size() >= 2, info.has_value()};
}

}  // namespace tunevane::app
