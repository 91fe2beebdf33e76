// One catalogued song as the whole program reads it from the `songs` table, its JSON
// form, and the small lookups that return songs. Functions take the caller's
// connection and run on the caller's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The `id` of a `songs` row; ids are never reused.
using SongId = int64_t;

struct Song {
  SongId id = 0;
  std::string artist;
  std::string title;
  std::string manufacturer_code;
  std::string disk_number;
  std::string track_number;
  std::string filename;   // with its extension
  std::string filepath;   // relative to the library root, "/" separators
  std::string format;     // "mp3g" (audio with CD+G), "mp3" (audio alone), "mp4", "mkv" or "avi"
  std::optional<std::string> cdg_path;
  int64_t version_group_id = 0;  // 0: in no version group
  bool is_default_version = false;
  int64_t play_count = 0;
  std::string date_added;  // as stored, SQLite's UTC date-time text
  // What the scan's file check found wrong with the file (a cut or damaged zip); none
  // when it passed or was not checked. Such a song is not offered to phones.
  std::optional<std::string> file_problem;

  bool operator==(const Song&) const = default;
};

// The fifteen columns that every song query selects, in the order of `Song`.
inline constexpr std::string_view kSongColumns =
    "id, artist, title, manufacturer_code, disk_number, track_number, filename, filepath, format, "
    "cdg_path, version_group_id, is_default_version, play_count, date_added, file_problem";
// The same columns prefixed with the alias "s.", for queries that join.
inline constexpr std::string_view kSongColumnsAliased =
    "s.id, s.artist, s.title, s.manufacturer_code, s.disk_number, s.track_number, s.filename, "
    "s.filepath, s.format, s.cdg_path, s.version_group_id, s.is_default_version, s.play_count, "
    "s.date_added, s.file_problem";
inline constexpr int kSongColumnCount = 15;

// A condition on `songs` (aliased "s.") that keeps the songs whose file check found
// nothing wrong: what phones are offered.
inline constexpr std::string_view kPlayableSongAliased = "(s.file_problem IS NULL OR s.file_problem = '')";

// Reads the current row of a statement whose first fifteen columns are kSongColumns.
// A value of the wrong storage type (NULL in a text column other than cdg_path, a
// non-integer default flag) is a Database error.
Result<Song> song_from_row(const Statement& row);

// Steps the statement to its end, one Song per row; stops at the first error.
Result<std::vector<Song>> collect_song_rows(Statement& query);

// The song with that id, default version or not; none when no row has it.
Result<std::optional<Song>> get_song_by_id(Connection& conn, SongId id);

// The song whose filepath equals `filepath` byte for byte; none when there is none.
Result<std::optional<Song>> find_song_by_filepath(Connection& conn, std::string_view filepath);

// Every row of `songs`, non-default versions included.
Result<int64_t> count_songs(Connection& conn);

// {"id", "artist", ..., "date_added", "file_problem"} in field order; "cdg_path" and
// "file_problem" null when absent.
nlohmann::ordered_json song_to_json(const Song& song);
nlohmann::ordered_json serialize_song_list(const std::vector<Song>& songs);

// Orders groups of artist spellings ascending by the first member's text, byte by byte,
// keeping the earlier order of groups whose first members are equal.
void sort_artist_variant_groups(std::vector<std::vector<std::string>>& groups);

}  // namespace tunevane::catalog
