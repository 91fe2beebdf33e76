// The line view's side of the song-length memory: which of the line's songs it asks
// about, and the sources it reads lengths from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog/duration_cache.hpp"
#include "host-app/line_view_commands.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::app {

// Asks for the lengths of the song being sung and of each slot's next song (a lone
// seat's first queued song, a block's song), with their files from the song-file index.
// Caller holds the show and song-file locks; works in memory only.
void request_song_durations(catalog::DurationCache& durations, const rotation::Line& line,
                            const std::map<std::string, SongFileInfo>& files, const std::string& db_path,
                            const std::optional<std::string>& library_root);

// The line view's lengths read from and asked of `durations`.
LineViewSources catalog_line_view_sources(std::shared_ptr<catalog::DurationCache> durations);

}  // namespace tunevane::app
