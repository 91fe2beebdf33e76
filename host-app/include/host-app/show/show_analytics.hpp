// How the show running now is going, worked out from the live show alone (never the
// history table): singers and pauses, songs sung and waiting, the average wait, the
// busiest local hour, every singer's and song's tallies, and every performance so far.
// Read only; the caller holds the show and song-file locks.
#pragma once

#include <map>
#include <string>

#include "common/time.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {

// The answer of get_show_analytics as JSON text: generated_at, summary, top_singers,
// top_songs, hourly, performances. Times are UTC with "+00:00"; hour labels follow the
// local time zone of the moment. `playback_secs` is how far the song on stage has got.
std::string write_show_analytics(const rotation::LineShow& show, const std::map<std::string, SongFileInfo>& files,
                                 const rotation::SongDurationLookup& duration_of, double playback_secs, UtcTime now);

}  // namespace tunevane::app
