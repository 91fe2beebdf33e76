// Starting a turn's song: the next turn in the line (or the one in progress again), a
// queued request put on stage at once, or the turn a crash interrupted. Each finds the
// song's file, applies the lead singer's saved pitch and tempo, hands the song to the
// karaoke audio thread, silences break music, commits the turn in the line and tells the
// windows and the phones. Runs on the thread that received the command, holding the
// `LineShow` lock for the hand-over (the database, song-file, watcher, completion and
// audio-cell locks are taken one at a time inside it).
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/states.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {

// Break music as a turn start sees it. The DJ side answers for its engine.
class BreakMusic {
 public:
  virtual ~BreakMusic() = default;
  // True while either deck plays.
  virtual bool playing() = 0;
  // Stops the automix and fades the decks out over `fade_secs` (at once for 0 or less);
  // nothing when the DJ side was never set up. Called under the show's lock, so it does
  // not wait for the automix thread to end.
  virtual void stop(double fade_secs) = 0;
  // Waits for what `stop` ended; called once the show's lock is released.
  virtual void settle() {}
};

// The DJ side of this build: without a running engine nothing plays and nothing stops.
std::shared_ptr<BreakMusic> dj_break_music();

// The states a turn start works on, as the turn commands declare them.
struct TurnStates {
  App& app;
  LineShowState& show;
  LocalServerState& server;
  AudioState& audio;
  SongFilesState& files;
  LibraryWatcherState& watcher;
  DbState& db;
  CompletionSettings& completion;
  ResumeState& resume;
  BreakMusic& break_music;
};

// start_playing: the turn in progress again (a replay), else the line's next turn.
Result<rotation::NowPlaying> start_turn_playback(const TurnStates& states);
// play_request_now: the queued solo request `request_id` sings now, out of turn.
Result<rotation::NowPlaying> play_request_now_inner(const TurnStates& states, std::string_view request_id);
// resume_turn: the interrupted turn, when the same singers and song are next, at its
// saved position, pitch and tempo.
Result<rotation::NowPlaying> resume_turn_inner(const TurnStates& states);

// "Audio thread unavailable: sending on a closed channel".
std::string format_player_error();

// start_playing, play_request_now and resume_turn, with `break_music` (the DJ side's
// when null).
void install_turn_commands(CommandBodies& bodies, std::shared_ptr<BreakMusic> break_music = nullptr);

}  // namespace tunevane::app
