// A song's artist, title and manufacturer code: the suggestion worked out again from its
// file name and the artists the library holds, and the host's edit, which regroups the
// versions the song leaves and joins. Caller's connection and thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/suggestion_keys.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The suggestion for one song; `source` names the rule ("parsed", "separator",
// "known-artist" or ""). Reads only. An unknown id is "Query returned no rows".
Result<SuggestionParts> suggest_song_metadata(Connection& conn, SongId id);

// The suggestion as a file name and the library's artist counts give it, without the
// database: the rule above on its own.
struct KnownArtist {
  std::string artist;
  int64_t count = 0;
};
SuggestionParts suggest_from_file_name(std::string_view filename, const std::vector<KnownArtist>& artists);

// {"artist", "title", "manufacturer_code", "source"}
nlohmann::ordered_json suggestion_json(const SuggestionParts& suggestion);

// Writes the trimmed artist and title and the trimmed, upper-cased code, marks the row
// as edited by hand and regroups its new and former keys, in one transaction. The
// manual default survives only when the key stays. Must not be called inside a
// transaction; the caller refuses a blank artist or title first.
Status update_song_metadata(Connection& conn, SongId id, std::string_view artist, std::string_view title,
                            std::string_view manufacturer_code);

}  // namespace tunevane::catalog
