// Songs of one artist whose titles differ by a typing slip, which land in separate
// version groups: the report of such pairs, the host's verdict that a pair are two
// songs, and the merge that gives chosen songs one artist and title. Also the artist
// spellings that differ only in case, accents, punctuation or a leading "The", and the
// rename of one spelling across the catalog. Caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The edit distance of two code point sequences when it is at most `limit`, otherwise
// limit + 1. `rows` are the two table rows, reused and only ever grown, so repeated
// calls allocate nothing.
size_t bounded_levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b, size_t limit,
                           std::vector<size_t>& row_above, std::vector<size_t>& row);

struct NearDuplicatePair {
  std::string artist;
  std::string title_a;
  std::string title_b;
  int64_t count_a = 0;
  int64_t count_b = 0;
  std::vector<int64_t> ids_a;
  std::vector<int64_t> ids_b;
};

struct NearDuplicateReport {
  uint64_t total = 0;
  std::vector<NearDuplicatePair> pairs;  // the first kMaxNearDuplicatePairs
};
inline constexpr size_t kMaxNearDuplicatePairs = 200;

// Pairs of groups of one artist part whose title parts have five or more characters and
// are one or two edits apart, less the dismissed pairs; by artist, then first title.
Result<NearDuplicateReport> find_near_duplicates(Connection& conn);
nlohmann::ordered_json near_duplicates_json(const NearDuplicateReport& report);

// Records that the groups of (artist, title_a) and (artist, title_b) are different songs.
Status dismiss_near_duplicate(Connection& conn, std::string_view artist, std::string_view title_a,
                              std::string_view title_b);

// What a retitle across several songs did: rows rewritten, then the file renames.
struct RetitleReport {
  uint64_t retitled = 0;
  uint64_t renamed = 0;
  std::vector<std::string> rename_errors;
};
nlohmann::ordered_json retitle_report_json(const RetitleReport& report);

// The refusal of a retitle that should rename files when no library folder is known.
inline constexpr std::string_view kNoLibraryFolderText = "No karaoke library folder is set";

// Gives every listed song the trimmed artist and title (marked as set by hand) and
// rebuilds the version groups, in one transaction; then, when asked, renames each file
// to the naming convention, collecting the failures. "Artist and title are both
// required" when either is blank; kNoLibraryFolderText, before anything changes, when
// files should be renamed and `root` is empty. Must not be called inside a transaction.
Result<RetitleReport> merge_near_duplicate(Connection& conn, const std::vector<int64_t>& song_ids,
                                           std::string_view artist, std::string_view title, bool rename_files,
                                           const std::optional<std::string>& root);

struct ArtistVariant {
  std::string spelling;  // exactly as stored
  int64_t count = 0;
};
struct ArtistVariantsReport {
  uint64_t total = 0;
  std::vector<std::vector<ArtistVariant>> clusters;  // the first kMaxArtistVariantClusters
};
inline constexpr size_t kMaxArtistVariantClusters = 200;

// Spellings that share an artist key, most used first; clusters by first spelling.
Result<ArtistVariantsReport> find_artist_variants(Connection& conn);
nlohmann::ordered_json artist_variants_json(const ArtistVariantsReport& report);

// Replaces the exact artist text `from` by the trimmed `to` on every song, keys in step,
// marked as set by hand, groups rebuilt, in one transaction; then the file renames as
// for the merge. "Canonical artist name is required" when `to` is blank; refused
// without a library folder as the merge is.
Result<RetitleReport> rename_artist(Connection& conn, std::string_view from, std::string_view to, bool rename_files,
                                    const std::optional<std::string>& root);

}  // namespace tunevane::catalog
