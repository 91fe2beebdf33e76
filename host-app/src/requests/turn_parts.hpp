// What the turn starts share. Callers hold the `LineShow` lock unless a function says
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host-app/requests/turn_start.hpp"

namespace tunevane::app {

// The performers' names in turn order, from the slots, the pause queue and the idle
// singers; performers found nowhere are left out.
std::vector<std::string> performer_names(const rotation::LineShow& show, const std::vector<rotation::SingerId>& ids);

// The file a queued song plays, under the song-file lock.
std::optional<SongFileInfo> song_file(SongFilesState& files, const rotation::LineSong& song);

// The watcher's library folder, copied under its lock.
std::optional<std::string> watcher_root(LibraryWatcherState& watcher);

// The song as the audio thread gets it: the resolved file, the context, and the lead
// singer's saved pitch and tempo (the defaults without a lead).
Result<AudioCommand::Play> turn_play(const TurnStates& states, const SongFileInfo& info,
                                     const std::vector<std::string>& names, bool was_band);

double crossfade_secs(CompletionSettings& completion);

// The singers the start took out of the line as no-shows leave their account ties with
// them, so those phone accounts may claim a name again.
void forget_removed_singers(rotation::LineShow& show, const rotation::TurnStart& started);

// The playing song fades to silence over `secs` on a thread of its own; then the gain
// comes back and `play` starts. A newer fade or volume change ends it first.
void spawn_turn_player(AudioState& audio, AudioCommand::Play play, double secs);

// Plays over break music (silent, then faded in) when the crossfade is on and the decks
// play; else the play as it is, with the crossfade. The failed send's text.
Status play_turn_song(const TurnStates& states, AudioCommand::Play play, double crossfade);

}  // namespace tunevane::app
