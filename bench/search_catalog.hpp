// A catalog for the search benchmarks: `songs` rows written as a scan writes them, with
// accented and punctuated artists among plain ones, versions grouped, the index merged.
#pragma once

#include <fmt/format.h>

#include <string>

#include "catalog/normalize.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/versions.hpp"

namespace tunevane::bench {

// Writes the rows through one prepared upsert inside a single transaction, regroups the versions
// before the commit, and merges the full-text index after it. Each row is computed from its
// number, so the same count gives the same songs.
inline void fill_search_catalog(catalog::Connection& conn, int songs) {
  static const char* const kWords[] = {"love", "night", "heart", "fire",  "dance", "rain",   "blue",
                                       "road", "home",  "dream", "time",  "light", "baby",   "girl",
                                       "world", "summer", "river", "song", "gold",  "wild"};
  static const char* const kArtists[] = {"Beyoncé", "AC/DC", "The Beatles", "Sinéad O'Connor", "Mötley Crüe",
                                         "Queen",   "Abba",  "Blink-182",   "Guns N' Roses",   "Céline Dion"};
  (void)conn.exec("BEGIN");
  // SQLite resolves table names while preparing, so the connection's catalog tables must exist by
  // now.
  auto stmt = std::move(conn.prepare(catalog::kSongUpsertSql)).value();
  for (int i = 0; i < songs; ++i) {
    catalog::ScannedSong s;
    // Row 50 is by AC/DC, row 51 by "Artist 51"; the ten listed names come round every 500 rows.
    s.artist = i % 50 == 0 ? kArtists[(i / 50) % 10] : fmt::format("Artist {}", i % 20000);
    // Row 21 becomes "night night love"; row 8, not a multiple of 7, becomes "home love" with a
    // trailing space.
    s.title = fmt::format("{} {} {}", kWords[i % 20], kWords[(i / 20) % 20], i % 7 == 0 ? kWords[(i / 400) % 20] : "");
    s.manufacturer_code = i % 3 == 0 ? "SC" : "ZM";
    s.filename = fmt::format("{} - {}.zip", s.artist, s.title);
    // The row number after the name gives each row a path of its own, even where artist and title
    // repeat.
    s.filepath = fmt::format("Disc {}/{}", i / 100, s.filename + std::to_string(i));
    s.format = "mp3g";
    s.file_size = static_cast<uint64_t>(i);
    // SQLite refuses new bindings on a statement that has run until it is reset.
    stmt.reset();
    catalog::bind_song_upsert(stmt, s, catalog::song_search_text(s.artist, s.title, s.filename),
                              catalog::group_key(s.artist, s.title));
    (void)stmt.run();
  }
  (void)catalog::regroup_all_versions(conn);
  (void)conn.exec("COMMIT");
  (void)conn.exec("INSERT INTO songs_fts(songs_fts) VALUES('optimize')");
}

}  // namespace tunevane::bench
