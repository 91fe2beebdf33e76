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

// Compact JSON arrays, keys in the order "id", "artist", "title".
std::string serialize_blocked_songs(const std::vector<BlockedSongEntry>& entries);
std::string serialize_cached_blocked_songs(const std::vector<CachedBlockedSong>& entries);

// The show's blocked-song map: song key to "artist - title" (trimmed, case kept). The
// blocked list first, then the cached list without its blank entries; a later entry of
// the same key gives the label.
std::map<std::string, std::string> build_gig_blocklist_lookup(const std::vector<BlockedSongEntry>& blocked,
                                                              const std::vector<CachedBlockedSong>& cached);

}  // namespace tunevane::app
