#include "catalog/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "catalog/catalog_error.hpp"
#include "catalog/normalize.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

constexpr std::string_view kDefaultOnly = "(s.version_group_id = 0 OR s.is_default_version = 1)";
// Holds the id and the columns of `listed` for the songs kDefaultOnly keeps (the schema
// makes it with that very condition, so the engine may use it for these queries).
constexpr std::string_view kListedSongsIndex = "idx_songs_listed";
constexpr int kSongColumnTotal = kSongColumnCount;  // the column after those of kSongColumnsAliased

// What the search keeps beside default versions.
std::string listed(SongOffer offer) {
  std::string where(kDefaultOnly);
  if (offer == SongOffer::Playable) where += fmt::format(" AND {}", kPlayableSongAliased);
  return where;
}

// A quoted phrase whose last token is a prefix; doubled quotes keep the query's syntax
// intact whatever the word holds. The engine reads a query only up to a NUL, which would
// leave the phrase open; the tokenizer splits indexed text at one, so a space serves.
std::string prefix_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c == '\0' ? ' ' : c);
  }
  out += "\"*";
  return out;
}

std::string word_part(std::string_view word) {
  std::string part = prefix_phrase(word);
  if (is_plain_word(word)) return part;
  std::string form = search_form(word);
  if (form.empty() || form == word) return part;
  return "(" + part + " OR " + prefix_phrase(form) + ")";
}

Status check_search_text(std::string_view query) {
  const bool too_long = query.size() > kMaxSearchTextBytes || split_words(query).size() > kMaxSearchWords;
  if (!too_long) return ok_status();
  return Error{fmt::format("Search text is too long: at most {} words and {} bytes.", kMaxSearchWords,
                           kMaxSearchTextBytes)};
}

// Walking the browse index's ids costs a twentieth of sorting a match (no row is read
// until the song is on the page), but it reads every entry before the page's end: about
// (offset + page size) x songs / matches of them when the matches are spread over the
// order, and up to every song when they stand together (an artist's songs). Sorting
// reads each match's row once. At this ratio a few matches are sorted, and a walk that
// meets its matches late costs no more than reading the index once.
constexpr int64_t kWalkEntriesPerSortedMatch = 20;

// The listed matches' ids come as a JSON array: the full-text query is not run again.
const std::string& sorted_page_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM songs s WHERE s.id IN (SELECT value FROM json_each(?1)) "
      "ORDER BY s.artist COLLATE NOCASE, s.title COLLATE NOCASE, s.id LIMIT ?2 OFFSET ?3",
      kSongColumnsAliased);
  return sql;
}

bool walk_is_cheaper(Connection& conn, int64_t matches, int64_t page_end) {
  // The highest id bounds the number of songs without counting them.
  auto songs = conn.query_int64("SELECT max(id) FROM songs");
  const int64_t bound = songs && *songs ? **songs : 0;
  // (page_end x bound / matches) <= k x matches, kept in floating point against overflow.
  return static_cast<double>(page_end) * static_cast<double>(bound) <=
         static_cast<double>(kWalkEntriesPerSortedMatch) * static_cast<double>(matches) * static_cast<double>(matches);
}

// The ids of every listed match, ascending. Whether a match is listed is read from the
// small index of listed songs beside its id, not from the song's own row: a common word
// matches thousands of songs, and their rows are most of what counting them would cost.
Result<std::vector<int64_t>> listed_matches(Connection& conn, const std::string& fts, SongOffer offer) {
  auto make = [](SongOffer o) {
    return fmt::format("SELECT f.rowid FROM songs_fts f JOIN songs s INDEXED BY {} ON s.id = f.rowid "
                       "WHERE songs_fts MATCH ?1 AND {}",
                       kListedSongsIndex, listed(o));
  };
  static const std::string sql[2] = {make(SongOffer::All), make(SongOffer::Playable)};
  DB_TRY_ASSIGN(CachedStatement stmt, conn.cached(sql[offer == SongOffer::Playable]));
  stmt->bind(1, fts);
  std::vector<int64_t> ids;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    ids.push_back(stmt->column_int64(0));
  }
  // The full-text index yields its rows in id order; sorted here all the same, as the
  // walk's look-ups depend on it.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// The page's ids in browse order (artist, then title, then id, as the index holds them),
// found by walking the index's entries alone; then each of those songs' rows.
Result<std::vector<Song>> walked_page(Connection& conn, const std::vector<int64_t>& matches, int64_t offset,
                                      int64_t size) {
  std::vector<int64_t> page;
  {
    DB_TRY_ASSIGN(CachedStatement walk,
                  conn.cached("SELECT s.id FROM songs s INDEXED BY idx_songs_browse "
                              "ORDER BY s.artist COLLATE NOCASE, s.title COLLATE NOCASE"));
    int64_t skipped = 0;
    while (static_cast<int64_t>(page.size()) < size) {
      DB_TRY_ASSIGN(bool row, walk->step());
      if (!row) break;
      const int64_t id = walk->column_int64(0);
      if (!std::binary_search(matches.begin(), matches.end(), id)) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      page.push_back(id);
    }
  }
  static const std::string by_id = fmt::format("SELECT {} FROM songs s WHERE s.id = ?1", kSongColumnsAliased);
  DB_TRY_ASSIGN(CachedStatement read, conn.cached(by_id));
  std::vector<Song> songs;
  for (int64_t id : page) {
    read->reset();
    read->bind(1, id);
    DB_TRY_ASSIGN(bool row, read->step());
    if (!row) return database_error(kNoRowsMessage);  // none can go: the page is read in one snapshot
    TRY_ASSIGN(Song song, song_from_row(*read));
    songs.push_back(std::move(song));
  }
  return songs;
}

// The matches are counted first, in the same read as the page: a wide query's page is
// then cut from the browse index in order, without sorting every match (which cost tens
// of milliseconds at ten thousand matches), and a narrow one sorts its few matches.
Status search_page(Connection& conn, const std::string& fts, int64_t offset, SongOffer offer, SongSearchPage& result) {
  std::optional<Transaction> read;
  if (!conn.in_transaction()) {
    DB_TRY_ASSIGN(Transaction begun, Transaction::begin(conn));
    read.emplace(std::move(begun));
  }
  TRY_ASSIGN(std::vector<int64_t> matches, listed_matches(conn, fts, offer));
  result.total_count = static_cast<int64_t>(matches.size());
  if (offset >= result.total_count) return ok_status();
  if (walk_is_cheaper(conn, result.total_count, offset + result.page_size)) {
    TRY_ASSIGN(result.songs, walked_page(conn, matches, offset, result.page_size));
    return ok_status();
  }
  std::string ids = "[";
  for (int64_t id : matches) fmt::format_to(std::back_inserter(ids), "{}{}", ids.size() > 1 ? "," : "", id);
  ids += ']';
  DB_TRY_ASSIGN(CachedStatement page, conn.cached(sorted_page_sql()));
  page->bind_all(ids, result.page_size, offset);
  TRY_ASSIGN(result.songs, collect_song_rows(*page));
  return ok_status();
}

}  // namespace

const std::string& search_page_sql(SongOffer offer) {
  auto make = [](SongOffer o) {
    return fmt::format("WITH m AS MATERIALIZED (SELECT s.id AS id, s.artist AS artist, s.title AS title "
                       "FROM songs_fts f JOIN songs s ON s.id = f.rowid WHERE songs_fts MATCH ? AND {}) "
                       "SELECT {}, (SELECT COUNT(*) FROM m) FROM m JOIN songs s ON s.id = m.id "
                       "ORDER BY m.artist COLLATE NOCASE, m.title COLLATE NOCASE LIMIT ? OFFSET ?",
                       listed(o), kSongColumnsAliased);
  };
  static const std::string sql[2] = {make(SongOffer::All), make(SongOffer::Playable)};
  return sql[offer == SongOffer::Playable];
}

std::string build_fts_query(std::string_view text) {
  std::vector<std::string_view> words = split_words(text);
  // A word without a letter or digit ("-" in "Queen - Bohemian") holds no token for the
  // index to match, and as one more AND term it would make every search fail. Such words
  // are left out unless nothing else is left.
  std::vector<std::string_view> kept;
  std::copy_if(words.begin(), words.end(), std::back_inserter(kept),
               [](std::string_view w) { return !search_form(w).empty(); });
  if (kept.empty()) kept = words;
  if (kept.empty()) return {};

  std::string joined;
  for (std::string_view word : kept) {
    if (!joined.empty()) joined += " AND ";
    joined += word_part(word);
  }
  if (kept.size() < 2) return joined;
  std::string all_words;
  for (std::string_view word : kept) all_words.append(word);
  std::string combined = search_form(all_words);
  if (combined.empty()) return joined;
  return "(" + joined + ") OR " + prefix_phrase(combined);
}

Result<std::vector<Song>> get_all_songs_paginated(Connection& conn, int64_t limit, int64_t offset, SongOffer offer) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(fmt::format(
                                    "SELECT {} FROM songs s WHERE {} "
                                    "ORDER BY s.artist COLLATE NOCASE, s.title COLLATE NOCASE LIMIT ? OFFSET ?",
                                    kSongColumnsAliased, listed(offer))));
  stmt.bind_all(limit, offset);
  return collect_song_rows(stmt);
}

Result<SongSearchPage> search_songs(Connection& conn, std::string_view query, int64_t page, int64_t page_size,
                                    SongOffer offer) {
  SongSearchPage result;
  result.page_size = std::clamp<int64_t>(page_size, 1, kMaxSearchPageSize);
  // Offset plus one page must fit in 64 bits, whatever page the caller asks for.
  const int64_t max_page = (std::numeric_limits<int64_t>::max() - result.page_size) / result.page_size + 1;
  result.page = std::clamp<int64_t>(page, 1, max_page);
  const int64_t offset = (result.page - 1) * result.page_size;

  if (trim_view(query).empty()) {
    TRY_ASSIGN(result.songs, get_all_songs_paginated(conn, result.page_size, offset, offer));
    DB_TRY_ASSIGN(std::optional<int64_t> total,
                  conn.query_int64(fmt::format("SELECT COUNT(*) FROM songs s INDEXED BY {} WHERE {}",
                                               kListedSongsIndex, listed(offer))));
    result.total_count = total.value_or(0);
  } else {
    TRY(check_search_text(query));
    TRY(search_page(conn, build_fts_query(query), offset, offer, result));
  }
  result.has_more = offset + static_cast<int64_t>(result.songs.size()) < result.total_count;
  return result;
}

nlohmann::ordered_json search_page_to_json(const SongSearchPage& page) {
  nlohmann::ordered_json j;
  j["songs"] = serialize_song_list(page.songs);
  j["total_count"] = page.total_count;
  j["page"] = page.page;
  j["page_size"] = page.page_size;
  j["has_more"] = page.has_more;
  return j;
}

}  // namespace tunevane::catalog
