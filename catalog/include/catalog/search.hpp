// Browsing and full-text search of the catalog, one page at a time. Only default
// versions are listed and counted (version_group_id 0 or is_default_version 1), in
// artist-then-title order, case-insensitive for ASCII. Reads only; caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

struct SongSearchPage {
  std::vector<Song> songs;
  int64_t total_count = 0;  // every matching default version, not only this page
  int64_t page = 1;         // as used, 1 or more
  int64_t page_size = 1;    // as used, 1 to 200
  bool has_more = false;
};

inline constexpr int64_t kMaxSearchPageSize = 200;

// Whom the songs are listed for: the host sees every song, broken files among them;
// phones are offered only songs whose file check found nothing wrong.
enum class SongOffer { All, Playable };
// Longer search texts are refused: nobody types them, and the full-text engine's work
// grows faster than the text.
inline constexpr size_t kMaxSearchWords = 256;
inline constexpr size_t kMaxSearchTextBytes = 4096;

// The FTS5 query for a search text: each word as a quoted prefix phrase (or that phrase
// OR its folded form), the words joined with AND; two or more words may also match run
// together. "" for a text without words.
std::string build_fts_query(std::string_view text);

// One page of a search as a single statement that sorts every match, with the parameters
// FTS5 query, limit and offset; each row carries the total count after the song columns.
// `search_songs` gives the same rows in the same order without sorting every match; this
// is the plain form that benchmarks run beside it in the engine's own shell.
const std::string& search_page_sql(SongOffer offer = SongOffer::All);

// Default versions in browse order; limit and offset are used as given.
Result<std::vector<Song>> get_all_songs_paginated(Connection& conn, int64_t limit, int64_t offset,
                                                  SongOffer offer = SongOffer::All);

// One page of the browse (blank query) or of the search. The page size is clamped to
// 1..200 and the page to 1 and above, and low enough that its offset fits 64 bits. A
// search text beyond the two bounds above is refused with "Search text is too long: ...".
Result<SongSearchPage> search_songs(Connection& conn, std::string_view query, int64_t page, int64_t page_size,
                                    SongOffer offer = SongOffer::All);

// {"songs", "total_count", "page", "page_size", "has_more"}.
nlohmann::ordered_json search_page_to_json(const SongSearchPage& page);

}  // namespace tunevane::catalog
