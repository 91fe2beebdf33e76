// The two read-only views of the show that the shell answers: `get_line_view` (every
// place of the line and the pause queue with its song, waits, applause and group
// status, and the turn being sung) and `get_singers` (every singer the show knows).
// Both are answered at once on the calling thread; neither changes the show.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host-app/command_bodies.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {

// Where the line view learns how long songs are. Both may be left empty: every song then
// counts 240 s and nothing is measured.
struct LineViewSources {
  // A song's measured length by song id text. Called with the show and song-file locks
  // held; must not wait.
  rotation::SongDurationLookup song_duration;
  // Hands the line's songs whose length is not known to the duration probe. Called with
  // the show, song-file, database and watcher locks held; must not wait.
  std::function<void(const rotation::LineShow& show, const std::map<std::string, SongFileInfo>& files,
                     const std::string& db_path, const std::optional<std::string>& library_root)>
      request_durations;
};

// Installs get_line_view and get_singers.
void install_line_view_commands(CommandBodies& bodies, LineViewSources sources = {});

}  // namespace tunevane::app
