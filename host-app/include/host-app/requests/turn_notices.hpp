// What a turn's start and end tell the front end, the singers' phones and the cloud
// relay, and the command that repeats a finished song's notice. The link senders take
// only the server state's lock; callers may hold `LineShow` (always taken first).
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/states/local_server_state.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {

void send_song_playing(LocalServerState& server, const std::string& singer_name, const std::string& song_title);
void send_song_completed_notice(LocalServerState& server, const std::vector<std::string>& singer_names,
                                const std::string& artist, const std::string& title, uint32_t applause, bool was_band);
// The applause shown for the new turn starts at zero: "applause-count" 0 to the windows
// and an applause total of 0 to the phones. The show's count is the caller's.
void announce_applause_reset(App& app, LocalServerState& server);

// The answer of the turn commands: singer_names, song_title, song_artist, is_group,
// has_file, in that order; an error text as it stands.
Outcome now_playing_payload(Result<rotation::NowPlaying> result);

// broadcast_song_completed.
void install_turn_notice_commands(CommandBodies& bodies);

}  // namespace tunevane::app
