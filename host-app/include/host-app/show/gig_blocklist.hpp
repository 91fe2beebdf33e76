// The gig of the night and its blocked songs as the catalog database keeps them: one
// settings row with the list the host gave (artist and title) and one with the same
// songs resolved to catalog ids, both under the gig's key. Callers pass their own open
// connection; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::app {

struct BlockedSongEntry {
  std::string artist;
  std::string title;

  bool operator==(const BlockedSongEntry&) const = default;
};

struct CachedBlockedSong {
  int64_t id = 0;  // the catalog song's id
  std::string artist;
  std::string title;

  bool operator==(const CachedBlockedSong&) const = default;
};

// The selected gig's id trimmed, or "default" with no gig or a blank id: a gig called
// "default" shares its lists with the evening that has none.
std::string gig_key(const std::optional<std::string>& gig_id);
std::string blocklist_setting_key(std::string_view gig);
std::string blocklist_cache_setting_key(std::string_view gig);

// The stored list in stored order, untrimmed; no row is an empty list. Entries are
// {"artist", "title"} objects or [artist, title] arrays; a list that does not read is
// "Corrupt blocklist entry: ..." and one with a blank artist or title is refused whole.
Result<std::vector<BlockedSongEntry>> load_gig_blocklist(catalog::Connection& conn, std::string_view setting_key);
// The cached list; a stored text that does not read is an empty list, not an error.
Result<std::vector<CachedBlockedSong>> load_gig_blocklist_cache(catalog::Connection& conn,
                                                                std::string_view setting_key);

// The cached list, or none when a stored text does not read.
Result<std::optional<std::vector<CachedBlockedSong>>> read_gig_blocklist_cache(catalog::Connection& conn,
                                                                               std::string_view setting_key);

// The catalog songs of one artist and title, letter case aside, by id.
inline constexpr std::string_view kSongIdsByMetaSql =
    "SELECT id FROM songs WHERE artist = ?1 COLLATE NOCASE AND title = ?2 COLLATE NOCASE ORDER BY id";

// The blocked list resolved against the catalog again: one cached entry per catalog
// song of each blocked artist and title (trimmed), in the list's order.
Result<std::vector<CachedBlockedSong>> rebuild_gig_blocklist_cache(catalog::Connection& conn,
                                                                   const std::vector<BlockedSongEntry>& blocked);

// The cache under `cache_key`; one that does not read is rebuilt from `blocked` and
// stored again, and `rebuilt` is set. A rebuild that fails is the error: the caller
// keeps what it blocks now rather than block nothing.
Result<std::vector<CachedBlockedSong>> load_or_rebuild_gig_blocklist_cache(catalog::Connection& conn,
                                                                           std::string_view cache_key,
                                                                           const std::vector<BlockedSongEntry>& blocked,
                                                                           bool& rebuilt);

// Compact JSON arrays, keys in the order "id", "artist", "title".
std::string serialize_blocked_songs(const std::vector<BlockedSongEntry>& entries);
std::string serialize_cached_blocked_songs(const std::vector<CachedBlockedSong>& entries);

// The show's blocked-song map: song key to "artist - title" (trimmed, case kept). The
// blocked list first, then the cached list without its blank entries; a later entry of
// the same key gives the label.
std::map<std::string, std::string> build_gig_blocklist_lookup(const std::vector<BlockedSongEntry>& blocked,
                                                              const std::vector<CachedBlockedSong>& cached);

}  // namespace tunevane::app
