// How the show's song files follow the library when the host edits it: a file renamed,
// a song taken out, another version chosen, the whole library found elsewhere. The songs' own entries and every queued
// request's move together, so a song queued before the edit plays what the host now
// expects. An entry names a file by its stored path or by its full path (a request keeps
// the file it was checked with, whole); each keeps its form. Any thread; each takes the
// song-file lock for its own work only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host-app/states/song_files_state.hpp"

namespace tunevane::app {

// The file at `from` now lives at `to` (stored paths: below `root`, or absolute). Every
// entry that named it names the new place; its title and artist stay.
void follow_moved_song_file(SongFilesState& files, const std::optional<std::string>& root, std::string_view from,
                            std::string_view to);

// The song of `song_key_text`, whose file was `gone`, left the library. With `other` (the
// song's version left, as stored) the song's entry and every entry that named the gone
// file play it; without, the song's entry goes and the requests keep their file, so that
// their turn says the file is missing rather than starting without a song.
void follow_removed_song_file(SongFilesState& files, const std::optional<std::string>& root,
                              const std::string& song_key_text, std::string_view gone,
                              const std::optional<SongFileInfo>& other);

// The host chose `chosen` (its file whole) for its version group `group_key`: every
// entry whose artist and title fall in the group plays it, and so does the song's own id
// `own_id`. An empty key is no group: only the entries of the song itself follow.
void follow_chosen_version(SongFilesState& files, std::string_view group_key, const std::string& own_id,
                           const SongFileInfo& chosen);

// The library moved from `old_root` to `new_root`: entries that name a file below the
// old folder whole name the same file below the new one. Stored paths follow by
// themselves.
void follow_relinked_library(SongFilesState& files, const std::string& old_root, const std::string& new_root);

}  // namespace tunevane::app
