// A request put on stage out of turn, the turn a crash interrupted, and the three turn
// commands.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/requests/turn_notices.hpp"
#include "host-app/requests/turn_start.hpp"
#include "request_command_parts.hpp"
#include "turn_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;
using rotation::RequestId;
using rotation::SingerId;

// A group song cannot jump the line: the id names a seated block, or two or more
// singers hold it in their lists.
bool is_group_request(const rotation::Line& line, const RequestId& id) {
  size_t holders = 0;
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const rotation::Slot& slot : *list) {
      if (slot.is_block() && slot.as_block().id == id) return true;
      for (const rotation::LineEntry& entry : slot.entries())
        for (const rotation::LineSong& song : entry.pocket)
          if (song.request_id == id) {
            ++holders;
            break;
          }
    }
  return holders >= 2;
}

// The finished turn goes into the show's log with the applause it collected; its
// performers' pause deadlines and expiry marks go with it.
uint32_t log_performed_turn(LineShow& show, const rotation::Turn& turn) {
  std::erase_if(show.pause_expired, [&](const SingerId& id) {
    return std::find(turn.performers.begin(), turn.performers.end(), id) != turn.performers.end();
  });
  for (const SingerId& id : turn.performers) show.pause_deadlines.erase(id);
  const uint32_t applause = std::exchange(show.current_applause, 0);
  show.performed_log.entries.push_back(rotation::PerformedSong{turn.song.song_id, turn.performers, utc_now(), applause});
  return applause;
}

// The band flag of a group turn: its block carries a band name.
bool turn_band(const rotation::Line& line, const rotation::Turn& turn) {
  if (!turn.kind.is_group()) return false;
  bool was_band = false;
  for (const rotation::Slot& slot : line.slots)
    if (slot.is_block() && slot.as_block().id == *turn.kind.group_id) was_band = slot.as_block().band_name.has_value();
  return was_band;
}

// The requester's song to the front of the list and the requester to the front of the
// line; whoever stood first sings third.
Status bring_forward(rotation::Line& line, const SingerId& singer, const RequestId& id) {
  const rotation::LineEntry* entry = line.entry(singer);
  if (!entry) return Error{rotation::LineError::unknown_singer().message()};
  for (size_t p = 0; p < entry->pocket.size(); ++p)
    if (entry->pocket[p].request_id == id && p > 0) {
      if (auto moved = line.move_song(singer, p, 0); !moved.ok()) return Error{moved.error().message()};
      break;
    }
  std::optional<SingerId> displaced;
  if (!line.slots.empty() && !line.slots.front().holds(singer)) displaced = line.slots.front().entries().front().singer;
  if (auto moved = line.move_singer(singer, 0); !moved.ok()) return Error{moved.error().message()};
  if (displaced && line.slots.size() > 2) (void)line.move_singer(*displaced, 2);
  return ok_status();
}

// What singing the request now does to the line, worked out on a copy: the turn on
// stage finished, the request brought forward and started. A singer who is paused or
// waits in the pause queue cannot be started, and neither can anything the line refuses,
// so every refusal is known before the show, the player or the phones see any change.
struct NowLine {
  rotation::Line line;                  // with the requested song's turn in progress
  std::optional<rotation::Turn> ended;  // the turn that was on stage, sung
  bool given_back = false;              // the turn on stage went back unsung
  rotation::TurnStart started;
};

// The turn on stage was sung unless its song never started: the player was still fading
// out the song before it, or had not yet taken it, when another song was called up. A
// song without a file has nothing to hear; its turn counts as sung, as the host ran it.
bool stage_was_heard(const TurnStates& states, const rotation::Line& line) {
  if (!line.in_progress || !song_file(states.files, line.in_progress->song)) return true;
  return states.audio.cells->sounded_turn.get() == line.in_progress->song.request_id;
}

Result<NowLine> rehearse_now(const rotation::Line& live, const SingerId& singer, const RequestId& id, bool heard) {
  NowLine now{live, std::nullopt, false, {}};
  if (now.line.in_progress && !heard) {
    // Back to its singer, neither logged nor told to the phones as sung, so that the
    // duplicate rule does not hold it against the next singer either.
    if (auto back = now.line.cancel_turn(); !back.ok()) return Error{back.error().message()};
    now.given_back = true;
  } else if (now.line.in_progress) {
    auto done = now.line.complete_turn();
    if (!done.ok()) return Error{done.error().message()};
    now.ended = std::move(*done);
  }
  TRY(bring_forward(now.line, singer, id));
  auto start = now.line.start_turn();
  if (!start.ok()) return Error{start.error().message()};
  if (!start->turn) return Error{"Couldn't start that song"};
  if (start->turn->song.request_id != id) return Error{"Couldn't bring that song to the mic"};
  now.started = std::move(*start);
  return now;
}

// The turn that was on stage goes into the show's log with its applause, and the phones
// and the windows hear it ended. Its performers' names are read before the new line
// replaces the old one, which still holds them.
void log_ended_turn(const TurnStates& states, LineShow& show, const rotation::Turn& ended,
                    const std::vector<std::string>& names, bool was_band) {
  const uint32_t applause = log_performed_turn(show, ended);
  if (std::optional<SongFileInfo> info = song_file(states.files, ended.song))
    send_song_completed_notice(states.server, names, info->artist, info->title, applause, was_band);
  announce_applause_reset(states.app, states.server);
}

Status hand_over_now(const TurnStates& states, AudioCommand::Play play) {
  const double crossfade = crossfade_secs(states.completion);
  if (crossfade > 0 && states.audio.cells->play_state.get() == PlayState::Playing) {
    // The playing song fades out on its own thread; the new one starts after it.
    spawn_turn_player(states.audio, std::move(play), crossfade);
  } else {
    TRY(play_turn_song(states, std::move(play), crossfade));
  }
  states.break_music.stop(crossfade);
  return ok_status();
}

}  // namespace

Result<rotation::NowPlaying> play_request_now_inner(const TurnStates& states, std::string_view request_id) {
  std::optional<RequestId> id = RequestId::parse(request_id);
  if (!id) return Error{invalid_id_text("request_id", request_id)};
  std::unique_lock lock(states.show.mutex);
  LineShow& show = states.show.show;
  auto found = show.find_request(*id);
  if (!found) return Error{"Request not found"};
  if (is_group_request(show.line, *id))
    return Error{"Group songs can't jump the line directly \u2014 move the singers up instead"};
  const SingerId singer = found->first;
  const rotation::LineSong song = *found->second;
  TRY_ASSIGN(NowLine now, rehearse_now(show.line, singer, *id, stage_was_heard(states, show.line)));

  const std::optional<SongFileInfo> info = song_file(states.files, song);
  std::vector<std::string> names;
  if (std::optional<std::string> name = singer_name(show, singer)) names.push_back(std::move(*name));
  std::optional<AudioCommand::Play> play;
  if (info) {
    TRY_ASSIGN(play, turn_play(states, *info, names, false));
    play->turn = *id;
  }
  if (play)
    TRY(hand_over_now(states, std::move(*play)));
  else
    (void)states.audio.commands.send(AudioCommand::Stop{});
  // The song is on its way: from here on the show changes.
  {
    std::lock_guard resume_lock(states.resume.mutex);
    states.resume.turn.reset();
  }
  std::vector<std::string> ended_names;
  bool ended_band = false;
  if (now.ended) {
    ended_names = performer_names(show, now.ended->performers);
    ended_band = turn_band(show.line, *now.ended);
  }
  show.line = std::move(now.line);
  forget_removed_singers(show, now.started);
  if (now.ended) log_ended_turn(states, show, *now.ended, ended_names, ended_band);
  if (now.given_back) {
    show.current_applause = 0;
    announce_applause_reset(states.app, states.server);
    log("A turn whose song never played goes back to its singer");
  }
  const bool is_group = now.started.turn->performers.size() >= 2;
  lock.unlock();
  send_song_playing(states.server, fmt::format("{}", fmt::join(names, " + ")), info ? info->title : "Unknown");
  {
    std::lock_guard again(states.show.mutex);
    push_line_update(states.server, show);
  }
  return rotation::NowPlaying{names, info ? info->title : "", info ? info->artist : "", is_group, info.has_value()};
}

Result<rotation::NowPlaying> resume_turn_inner(const TurnStates& states) {
  std::optional<ResumableTurn> saved;
  {
    std::lock_guard lock(states.resume.mutex);
    saved = states.resume.turn;
  }
  if (!saved) return Error{"Nothing to resume"};
  {
    std::lock_guard lock(states.show.mutex);
    LineShow& show = states.show.show;
    auto forget = [&](std::string why) -> Error {
      std::lock_guard resume_lock(states.resume.mutex);
      states.resume.turn.reset();
      return Error{std::move(why)};
    };
    if (show.line.in_progress) return forget("A turn is already in progress");
    std::optional<rotation::Turn> next = show.line.next_up();
    if (!next) return Error{"no more singers in the rotation"};
    const std::optional<SongFileInfo> info = song_file(states.files, next->song);
    const std::string title = info ? info->title : next->song.label;
    if (performer_names(show, next->performers) != saved->singer_names || title != saved->song_title)
      return forget("The show has moved on since the crash");
  }
  TRY_ASSIGN(rotation::NowPlaying now, start_turn_playback(states));
  // After the play: the audio thread applies them to the resumed song.
  (void)states.audio.commands.send(AudioCommand::SetPitch{saved->pitch});
  (void)states.audio.commands.send(AudioCommand::SetTempo{saved->tempo});
  (void)states.audio.commands.send(AudioCommand::Seek{saved->position_secs});
  return now;
}

namespace {

template <typename Work>
Outcome with_turn_states(CommandCall& call, BreakMusic& music, Work work) {
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  auto audio = call.state<AudioState>();
  auto files = call.state<SongFilesState>();
  auto watcher = call.state<LibraryWatcherState>();
  auto db = call.state<DbState>();
  auto completion = call.state<CompletionSettings>();
  auto resume = call.state<ResumeState>();
  const TurnStates states{call.app(), *show, *server, *audio, *files, *watcher, *db, *completion, *resume, music};
  Outcome out = now_playing_payload(work(states));
  music.settle();
  return out;
}

}  // namespace

void install_turn_commands(CommandBodies& bodies, std::shared_ptr<BreakMusic> break_music) {
  if (!break_music) break_music = dj_break_music();
  bodies.set_now("start_playing", [break_music](CommandCall& call) {
    return with_turn_states(call, *break_music, [](const TurnStates& s) { return start_turn_playback(s); });
  });
  bodies.set_now("play_request_now", [break_music](CommandCall& call) {
    const std::string id = call.arg<std::string>("requestId");
    return with_turn_states(call, *break_music, [&](const TurnStates& s) { return play_request_now_inner(s, id); });
  });
  bodies.set_now("resume_turn", [break_music](CommandCall& call) {
    return with_turn_states(call, *break_music, [](const TurnStates& s) { return resume_turn_inner(s); });
  });
}

}  // namespace tunevane::app
