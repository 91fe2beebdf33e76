// The key change and tempo a singer wants for one song, kept in the catalog's
// `singer_song_prefs` table and applied when that singer's turn with the song starts.
// Names match without regard to surrounding white space or the case of A-Z; the
// default pair (pitch 0, tempo 1) is never stored. Each call opens a connection of its
// own; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

struct SongPref {
  float pitch = 0.0f;  // semitones
  float tempo = 1.0f;  // ratio
};

Status ensure_singer_song_prefs_table(catalog::Connection& conn);

// The stored pair, or none.
Result<std::optional<SongPref>> read_song_pref(const std::string& db_path, const std::string& singer,
                                               const std::string& artist, const std::string& title);
// Stores the pair, or deletes the row for the default pair.
Status write_song_pref(const std::string& db_path, const std::string& singer, const std::string& artist,
                       const std::string& title, SongPref pref);

// The turn start's lookup: never fails; (0, 1) when nothing is stored or on any error
// (written to standard error).
SongPref lookup_singer_song_pref(const std::string& db_path, const std::string& singer, const std::string& artist,
                                 const std::string& title);

// get_song_pref and save_song_pref.
void install_song_pref_commands(CommandBodies& bodies);

}  // namespace tunevane::app
