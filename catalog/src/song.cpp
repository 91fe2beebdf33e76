/*
 * Reads songs rows into Song values and writes Song values out as JSON. The lookups by id and by
 * path select kSongColumns, bind one parameter and step once, while collect_song_rows drains a
 * statement its caller prepared. Both ways end in song_from_row, which reads by position, so the
 * column list and the indexes there have to change together. A value of an unexpected storage
 * class ends the read with an error instead of being converted.
 */
#include "catalog/song.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/catalog_error.hpp"

namespace tunevane::catalog {
namespace {

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Reports the storage class found, not the one wanted: an integer in column 2 gives "Invalid
// column type Integer at index: 2". A null name becomes empty text, because fmt refuses a null
// char pointer.
Error column_type_error(const Statement& row, int col) {
  const char* name = row.column_name(col);
  return database_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                    storage_name(row.column_type(col)), col, name ? name : ""));
}

// SQLite would turn a number into text on request, so the type is checked before the read. NULL is
// refused too; nullable columns are tested by the caller first.
Result<std::string> text_column(const Statement& row, int col) {
  if (row.column_type(col) != SQLITE_TEXT) return column_type_error(row, col);
  return row.column_text(col);
}

Result<int64_t> integer_column(const Statement& row, int col) {
  if (row.column_type(col) != SQLITE_INTEGER) return column_type_error(row, col);
  return row.column_int64(col);
}

// The one song a statement whose parameter is bound selects, if any.
Result<std::optional<Song>> first_song_row(Statement& stmt) {
  // One step only: further matches are not looked at, and no match is an empty optional, not an
  // error.
  DB_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Song>{};
  TRY_ASSIGN(Song song, song_from_row(stmt));
  return std::optional<Song>{std::move(song)};
}

}  // namespace

Result<Song> song_from_row(const Statement& row) {
  Song song;
  TRY_ASSIGN(song.id, integer_column(row, 0));
  // In column order: texts[0] takes column 1 (artist), texts[7] takes column 8 (format).
  std::string* texts[] = {&song.artist, &song.title, &song.manufacturer_code, &song.disk_number,
                          &song.track_number, &song.filename, &song.filepath, &song.format};
  for (int col = 1; col <= 8; ++col) {
    TRY_ASSIGN(*texts[col - 1], text_column(row, col));
  }
  if (row.column_type(9) != SQLITE_NULL) {
    TRY_ASSIGN(song.cdg_path, text_column(row, 9));
  }
  TRY_ASSIGN(song.version_group_id, integer_column(row, 10));
  TRY_ASSIGN(int64_t is_default, integer_column(row, 11));
  song.is_default_version = is_default != 0;
  TRY_ASSIGN(song.play_count, integer_column(row, 12));
  TRY_ASSIGN(song.date_added, text_column(row, 13));
  if (row.column_type(14) != SQLITE_NULL) {
    TRY_ASSIGN(std::string problem, text_column(row, 14));
    // An empty text counts as no problem, the same as NULL.
    if (!problem.empty()) song.file_problem = std::move(problem);
  }
  return song;
}

// Parameters must be bound before the call. One unreadable row fails the whole call, and the songs
// read before it are dropped.
Result<std::vector<Song>> collect_song_rows(Statement& query) {
  std::vector<Song> songs;
  for (;;) {
    DB_TRY_ASSIGN(bool row, query.step());
    if (!row) return songs;
    TRY_ASSIGN(Song song, song_from_row(query));
    songs.push_back(std::move(song));
  }
}

Result<std::optional<Song>> get_song_by_id(Connection& conn, SongId id) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(fmt::format("SELECT {} FROM songs WHERE id = ?", kSongColumns)));
  stmt.bind(1, id);
  return first_song_row(stmt);
}

Result<std::optional<Song>> find_song_by_filepath(Connection& conn, std::string_view filepath) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(fmt::format("SELECT {} FROM songs WHERE filepath = ?", kSongColumns)));
  stmt.bind(1, filepath);
  return first_song_row(stmt);
}

Result<int64_t> count_songs(Connection& conn) {
  DB_TRY_ASSIGN(std::optional<int64_t> count, conn.query_int64("SELECT COUNT(*) FROM songs"));
  return count.value_or(0);
}

nlohmann::ordered_json song_to_json(const Song& song) {
  nlohmann::ordered_json j;
  j["id"] = song.id;
  j["artist"] = song.artist;
  j["title"] = song.title;
  j["manufacturer_code"] = song.manufacturer_code;
  j["disk_number"] = song.disk_number;
  j["track_number"] = song.track_number;
  j["filename"] = song.filename;
  j["filepath"] = song.filepath;
  j["format"] = song.format;
  // The key is written even without a companion, as null, so each song has the same keys.
  j["cdg_path"] = song.cdg_path ? nlohmann::ordered_json(*song.cdg_path) : nlohmann::ordered_json(nullptr);
  j["version_group_id"] = song.version_group_id;
  j["is_default_version"] = song.is_default_version;
  j["play_count"] = song.play_count;
  j["date_added"] = song.date_added;
  j["file_problem"] = song.file_problem ? nlohmann::ordered_json(*song.file_problem) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json serialize_song_list(const std::vector<Song>& songs) {
  // Made an array up front so that no songs gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Song& song : songs) list.push_back(song_to_json(song));
  return list;
}

// Orders groups by their first spelling, byte by byte, so "Zed" comes before "abba"; empty groups
// come first. The order inside a group stays as it is.
void sort_artist_variant_groups(std::vector<std::vector<std::string>>& groups) {
  auto first = [](const std::vector<std::string>& g) { return g.empty() ? std::string_view() : std::string_view(g.front()); };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto& a, const auto& b) { return first(a) < first(b); });
}

}  // namespace tunevane::catalog
