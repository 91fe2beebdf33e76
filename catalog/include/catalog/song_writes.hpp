// The writes that the library scan and the library watcher make to `songs`, and the
// check that a zip archive is a usable karaoke song. Caller's connection and thread;
// no application lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// One song file prepared for the `songs` table.
struct ScannedSong {
  std::string artist;
  std::string title;
  std::string manufacturer_code;
  std::string disk_number;
  std::string track_number;
  std::string filename;
  std::string filepath;  // library-relative, "/" separators
  std::string format;
  std::optional<std::string> cdg_path;
  uint64_t file_size = 0;
  // What the file check found: none when the file was not checked (only zips are), ""
  // when it passed, else what is wrong with it.
  std::optional<std::string> file_problem;

  bool operator==(const ScannedSong&) const = default;
};

// Inserts a song file's row, or refreshes the row of the same filepath. Artist, title,
// disc id, search text and group key of a row whose metadata the host edited
// (is_manual_meta = 1) are kept; the file's own fields always follow the file. Thirteen
// parameters: the ScannedSong's fields up to file_size in order, then the search text,
// the group key and the file problem.
extern const std::string_view kSongUpsertSql;

// Binds the thirteen parameters of kSongUpsertSql.
void bind_song_upsert(Statement& stmt, const ScannedSong& song, std::string_view search_text,
                      std::string_view key);
// The same without copying the texts: the song and both texts must stay as they are
// until the statement is reset.
void bind_song_upsert_in_place(Statement& stmt, const ScannedSong& song, std::string_view search_text,
                               std::string_view key);

// Writes one song in a transaction of its own and regroups its new and former keys.
Status upsert_scanned_song(Connection& conn, const ScannedSong& song);
// The same inside the caller's open transaction.
Status upsert_scanned_song_within(Connection& conn, const ScannedSong& song);

// Deletes every song (and its version rows) whose filepath the list lacks; returns how
// many songs went. Uses the connection's temporary table keep_paths.
Result<int64_t> prune_missing_songs(Connection& conn, const std::vector<std::string>& keep);

// Success when the archive holds a non-empty .mp3 and a non-empty .cdg member; otherwise
// the text that names the problem ("zip has no CDG lyrics (or it's empty)", ...).
Status check_song_zip(const std::filesystem::path& zip_path);

// What a karaoke zip's check says for the catalog: "" when it passes, the check's text
// when it fails, none when the file could not even be opened (that says nothing of its
// content, and the next scan looks again).
std::optional<std::string> zip_file_problem(const std::filesystem::path& zip_path);

}  // namespace tunevane::catalog
