// Whole-library views and the one whole-library write: the songbook for the venue (one
// CSV line per default version), the library's figures, and clearing every song.
// Caller's connection and thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

struct Songbook {
  std::string text;
  uint64_t lines = 0;  // song lines, the header not counted
};
// The songbook's CSV text, as export_songbook writes it.
Result<Songbook> songbook_csv(Connection& conn);

// Writes "Artist,Title" and one line per default version whose artist and title are not
// blank, by artist then title (ASCII case ignored), at `path`, replacing the file only
// once the new one is whole (cells as `csv_field` of common/csv.hpp writes them).
// Returns the number of song lines. "Could not write <path>: <reason>" when the file
// cannot be written; nothing is written when the query fails. `file`, when given, is
// where the bytes go: `path` as the caller resolved it, still named in errors as typed.
Result<uint64_t> export_songbook(Connection& conn, const std::string& path,
                                 const std::optional<std::filesystem::path>& file = std::nullopt);

struct LibraryStats {
  int64_t total_songs = 0;
  int64_t unparsed = 0;
  int64_t duplicate_groups = 0;
  int64_t distinct_artists = 0;
  std::vector<std::pair<std::string, int64_t>> brands;  // most songs first, then by code
};
Result<LibraryStats> library_stats(Connection& conn);
nlohmann::ordered_json library_stats_json(const LibraryStats& stats);

struct ClearReport {
  int64_t songs_removed = 0;
  int64_t versions_removed = 0;
};

// Removes every song and version row and empties the full-text index at once, with the
// index triggers back before the commit. Song ids keep counting on from the last one:
// the blocked-song lists of gigs and of the LAN server keep ids of the songs that go,
// and a new song must not answer to them. Other tables stay. Must not be called inside
// a transaction.
Result<ClearReport> clear_song_library(Connection& conn);

}  // namespace tunevane::catalog
