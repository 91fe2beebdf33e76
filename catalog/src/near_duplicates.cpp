/*
 * Finds likely misspellings in the catalog and applies the correction the caller picks. One search
 * pairs titles a few edits apart under the same artist key; the other gathers artist spellings
 * that normalise alike. A correction updates the rows in one transaction and can then rename the
 * files. With renaming, the library's turn is taken first, the journal is written before the
 * commit, and the turn is released before the files are renamed and the journal line is struck
 * off.
 */
#include "catalog/near_duplicates.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "catalog/catalog_error.hpp"
#include "catalog/library_turn.hpp"
#include "catalog/normalize.hpp"
#include "catalog/rename_journal.hpp"
#include "catalog/song_rename.hpp"
#include "catalog/versions.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

// Serves both as the limit on the edit distance and as the limit on the length difference tested
// before it.
constexpr size_t kMaxTitleEdits = 2;
// Counted in code points. Two edits are too much of a short title: "help" and "hero" are only two
// apart.
constexpr size_t kMinTitleLength = 5;

// Decodes UTF-8 so that one edit means one code point, not one byte: a precomposed "é" takes two
// bytes but counts once. An ill-formed sequence becomes U+FFFD instead of stopping the decoding.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, cp);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

// GROUP_CONCAT's list; pieces that are not a whole decimal integer are left out.
std::vector<int64_t> parse_id_list(std::string_view joined) {
  std::vector<int64_t> ids;
  while (!joined.empty()) {
    size_t comma = joined.find(',');
    std::string_view piece = joined.substr(0, comma);
    // std::from_chars accepts a minus sign but no plus, so the plus is dropped first. The test on
    // end then demands that the whole piece was read: "12,+7,9x" gives 12 and 7.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return ids;
}

// The songs that share one group key. title_part is the decoded key text after the separator; it
// stays empty for a key without one, and such a group is not compared.
struct GroupRow {
  std::string key;
  std::string artist;
  std::string title;
  int64_t count = 0;
  std::vector<int64_t> ids;
  std::vector<char32_t> title_part;
};

// The pairs are returned as stored, so a lookup must put its two keys through ordered_keys first.
Result<std::set<std::pair<std::string, std::string>>> read_dismissals(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT key_a, key_b FROM near_dupe_dismissals"));
  std::set<std::pair<std::string, std::string>> out;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return out;
    out.emplace(stmt.column_text(0), stmt.column_text(1));
  }
}

// Songs under one key may be spelled differently, so MIN picks one artist and one title to show
// for the group. The two are chosen separately and may come from different songs. Songs with an
// empty key are left out.
Result<std::vector<GroupRow>> read_groups(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT group_key, MIN(artist), MIN(title), COUNT(*), GROUP_CONCAT(id) "
                                             "FROM songs WHERE group_key != '' GROUP BY group_key"));
  std::vector<GroupRow> rows;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return rows;
    GroupRow g{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3),
               parse_id_list(stmt.column_text(4)), {}};
    size_t sep = g.key.find(kGroupKeySeparator);
    if (sep != std::string::npos) g.title_part = code_points(std::string_view(g.key).substr(sep + 1));
    rows.push_back(std::move(g));
  }
}

// The stored key of the songs' new artist and title must sort like the pair's key.
std::pair<std::string, std::string> ordered_keys(std::string a, std::string b) {
  // Swapping makes the pair independent of direction: (b, a) and (a, b) both become (a, b), so one
  // stored row covers a dismissal made either way round.
  if (b < a) std::swap(a, b);
  return {std::move(a), std::move(b)};
}

Status check_retitle(std::string_view artist, std::string_view title) {
  if (trim_view(artist).empty() || trim_view(title).empty()) return Error{"Artist and title are both required"};
  return ok_status();
}

// The files are renamed only after the commit, and without the library folder every
// rename would fail: the songs would end retitled under their old file names.
Status check_rename_root(bool rename, const std::optional<std::string>& root) {
  if (rename && !root) return Error{std::string(kNoLibraryFolderText)};
  return ok_status();
}

// A retitle's renames in the journal: written down, with the library's turn held, inside
// the retitle's transaction, before its commit; struck off when the retitle ends,
// whichever way, once the turn is free again.
class RetitleLine {
 public:
  RetitleLine(std::optional<std::filesystem::path> journal, RetitleRenames renames)
      : journal_(std::move(journal)), renames_(std::move(renames)) {}
  RetitleLine(const RetitleLine&) = delete;
  RetitleLine& operator=(const RetitleLine&) = delete;
  // Takes the library's turn itself, so the owner must have released it by now: the turn is a
  // plain mutex, and locking it twice on one thread would hang.
  ~RetitleLine() {
    if (!written_) return;
    std::unique_lock turn = take_library_turn();
    forget_retitle(*journal_, renames_);
  }
  Status write() {
    if (!journal_) return ok_status();
    if (Status st = journal_retitle(*journal_, renames_); !st.ok())
      return catalog_error(CatalogErrorKind::Io, fmt::format("Retitle refused: {}", st.error()));
    // Set only after the journal accepted the line. Without a journal, or after a failed write,
    // the destructor therefore has nothing to strike off and does not touch journal_.
    written_ = true;
    return ok_status();
  }

 private:
  std::optional<std::filesystem::path> journal_;
  RetitleRenames renames_;
  bool written_ = false;
};

// The renames after a committed retitle: each failure is recorded and the rest go on.
void rename_files(Connection& conn, const std::vector<int64_t>& ids, const std::optional<std::string>& root,
                  RetitleReport& report) {
  for (int64_t id : ids) {
    Result<std::string> renamed = rename_song_file(conn, id, root);
    if (renamed.ok())
      ++report.renamed;
    else
      report.rename_errors.push_back(renamed.error());
  }
}

// Runs inside the caller's transaction and leaves the commit to it. The songs all get the same
// artist, title and group key, which is what joins them into one group.
Status retitle_rows(Connection& conn, const std::vector<int64_t>& ids, const std::string& artist,
                    const std::string& title) {
  const std::string key = group_key(artist, title);
  DB_TRY_ASSIGN(Statement select, conn.prepare("SELECT filename FROM songs WHERE id = ?"));
  DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET artist = ?1, title = ?2, search_norm = ?3, "
                                               "group_key = ?4, is_manual_meta = 1 WHERE id = ?5"));
  for (int64_t id : ids) {
    select.reset();
    select.bind(1, id);
    DB_TRY_ASSIGN(bool row, select.step());
    // An id with no song fails the whole call, so the caller returns before its commit.
    if (!row) return database_error(kNoRowsMessage);
    const std::string filename = select.column_text(0);
    update.reset();
    // The search text is built for each song because it also takes in the file name, which differs
    // between songs.
    update.bind_all(artist, title, song_search_text(artist, title, filename), key, id);
    DB_TRY(update.run());
  }
  return ok_status();
}

}  // namespace

// Edit distance that gives up early: the result is exact up to limit, and limit + 1 stands for
// anything larger. Only two rows of the table are kept, in buffers the caller lends so that many
// comparisons can share them.
size_t bounded_levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b, size_t limit,
                           std::vector<size_t>& row_above, std::vector<size_t>& row) {
  // The buffers only grow. Values left beyond b.size() by a longer title are not read.
  if (row_above.size() < b.size() + 1) row_above.resize(b.size() + 1);
  if (row.size() < b.size() + 1) row.resize(b.size() + 1);
  for (size_t y = 0; y <= b.size(); ++y) row_above[y] = y;
  for (size_t x = 1; x <= a.size(); ++x) {
    row[0] = x;
    size_t least = row[0];
    for (size_t y = 1; y <= b.size(); ++y) {
      size_t cost = a[x - 1] == b[y - 1] ? 0 : 1;
      // The cheapest of three steps: drop a code point of a, insert one of b, or match or replace
      // the current two.
      row[y] = std::min({row_above[y] + 1, row[y - 1] + 1, row_above[y - 1] + cost});
      least = std::min(least, row[y]);
    }
    // After the swap row_above holds the row just filled, which is why the final answer is read
    // from it. If a is empty, it still holds the starting row and gives b.size().
    std::swap(row_above, row);
    // Later rows cannot fall below this row's least value, so the answer is already known. For
    // "aaaaa" and "bbbbb" with limit 2 the least values run 1, 2, 3, and the third row returns 3.
    if (least > limit) return limit + 1;
  }
  return std::min(row_above[b.size()], limit + 1);
}

Result<NearDuplicateReport> find_near_duplicates(Connection& conn) {
  TRY_ASSIGN(auto dismissed, read_dismissals(conn));
  TRY_ASSIGN(std::vector<GroupRow> groups, read_groups(conn));
  // The map's keys are views into the key strings in groups, so groups must not be resized, moved
  // from or edited while the map is in use.
  std::unordered_map<std::string_view, std::vector<size_t>> by_artist;
  for (size_t i = 0; i < groups.size(); ++i) {
    size_t sep = groups[i].key.find(kGroupKeySeparator);
    if (sep == std::string::npos) continue;
    by_artist[std::string_view(groups[i].key).substr(0, sep)].push_back(i);
  }
  std::vector<NearDuplicatePair> pairs;
  std::vector<size_t> row_above, row;
  for (const auto& [artist_part, members] : by_artist) {
    for (size_t p = 0; p < members.size(); ++p) {
      const GroupRow& a = groups[members[p]];
      if (a.title_part.size() < kMinTitleLength) continue;
      // Starting after p compares each two groups once and no group with itself.
      for (size_t q = p + 1; q < members.size(); ++q) {
        const GroupRow& b = groups[members[q]];
        if (b.title_part.size() < kMinTitleLength) continue;
        size_t la = a.title_part.size(), lb = b.title_part.size();
        // The distance is at least the difference in length, so lengths 5 and 8 are ruled out
        // without filling a table. The larger is put first because unsigned subtraction would
        // wrap.
        if ((la > lb ? la - lb : lb - la) > kMaxTitleEdits) continue;
        if (bounded_levenshtein(a.title_part, b.title_part, kMaxTitleEdits, row_above, row) > kMaxTitleEdits)
          continue;
        if (dismissed.contains(ordered_keys(a.key, b.key))) continue;
        pairs.push_back({a.artist, a.title, b.title, a.count, b.count, a.ids, b.ids});
      }
    }
  }
  // The unordered map yields artists in no particular order, so the sort also decides which pairs
  // survive the cut below.
  std::stable_sort(pairs.begin(), pairs.end(), [](const NearDuplicatePair& x, const NearDuplicatePair& y) {
    if (x.artist != y.artist) return x.artist < y.artist;
    return x.title_a < y.title_a;
  });
  NearDuplicateReport report;
  // Taken before the cut, so the total can exceed the number of pairs returned.
  report.total = pairs.size();
  if (pairs.size() > kMaxNearDuplicatePairs) pairs.resize(kMaxNearDuplicatePairs);
  report.pairs = std::move(pairs);
  return report;
}

nlohmann::ordered_json near_duplicates_json(const NearDuplicateReport& report) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const NearDuplicatePair& p : report.pairs) {
    nlohmann::ordered_json j;
    j["artist"] = p.artist;
    j["title_a"] = p.title_a;
    j["title_b"] = p.title_b;
    j["count_a"] = p.count_a;
    j["count_b"] = p.count_b;
    j["ids_a"] = p.ids_a;
    j["ids_b"] = p.ids_b;
    pairs.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["total"] = report.total;
  out["pairs"] = std::move(pairs);
  return out;
}

// The keys are rebuilt from the given artist and titles, and the dismissal takes effect only if
// they equal the group keys stored with the songs. Dismissing the same pair again succeeds and
// changes nothing.
Status dismiss_near_duplicate(Connection& conn, std::string_view artist, std::string_view title_a,
                              std::string_view title_b) {
  auto [key_a, key_b] = ordered_keys(group_key(artist, title_a), group_key(artist, title_b));
  DB_TRY_ASSIGN(Statement stmt,
                conn.prepare("INSERT OR IGNORE INTO near_dupe_dismissals (key_a, key_b) VALUES (?1, ?2)"));
  stmt.bind_all(key_a, key_b);
  return as_database(stmt.run());
}

nlohmann::ordered_json retitle_report_json(const RetitleReport& report) {
  nlohmann::ordered_json out;
  out["retitled"] = report.retitled;
  out["renamed"] = report.renamed;
  out["rename_errors"] = report.rename_errors;
  return out;
}

// Gives the listed songs one artist and title. An error up to the commit is returned to the
// caller, while a rename that fails afterwards is only noted in the report, since the rows are
// already changed.
Result<RetitleReport> merge_near_duplicate(Connection& conn, const std::vector<int64_t>& song_ids,
                                           std::string_view artist, std::string_view title, bool rename,
                                           const std::optional<std::string>& root) {
  TRY(check_retitle(artist, title));
  TRY(check_rename_root(rename, root));
  const std::string new_artist = trim(artist), new_title = trim(title);
  // Declared before the turn, so its line goes only once the turn is let go.
  std::optional<RetitleLine> line;
  std::unique_lock<std::mutex> turn;
  // The turn is taken before the transaction begins, the same order handle_library_events uses.
  // The reverse order could leave each side holding the lock the other waits for.
  if (rename) turn = take_library_turn();
  {
    DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    if (rename) {
      line.emplace(rename_journal_for(conn), RetitleRenames{new_artist, new_title, song_ids});
      TRY(line->write());
    }
    TRY(retitle_rows(conn, song_ids, new_artist, new_title));
    TRY(cleanup_orphan_versions(conn));
    DB_TRY(tx.commit());
  }
  // Must come before the end of the function, where the destructor of line takes the turn again.
  if (turn) turn.unlock();
  RetitleReport report;
  report.retitled = song_ids.size();
  if (rename) rename_files(conn, song_ids, root, report);
  return report;
}

// Clusters the spellings whose normalised keys agree; a key with a single spelling is no variant
// and is dropped.
Result<ArtistVariantsReport> find_artist_variants(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt,
                conn.prepare("SELECT artist, COUNT(*) FROM songs WHERE TRIM(artist) != '' GROUP BY artist"));
  std::map<std::string, std::vector<ArtistVariant>> by_key;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    ArtistVariant v{stmt.column_text(0), stmt.column_int64(1)};
    std::string key = normalize_key_part(v.spelling, true);
    // Names that normalise to nothing would otherwise all fall into one cluster, however
    // unrelated.
    if (!key.empty()) by_key[std::move(key)].push_back(std::move(v));
  }
  std::vector<std::vector<ArtistVariant>> clusters;
  for (auto& [key, spellings] : by_key) {
    if (spellings.size() < 2) continue;
    // The most used spelling comes first and ties go by text, so counts of 3, 12 and 3 put the 12
    // in front. The sort of the clusters below relies on that front entry.
    std::sort(spellings.begin(), spellings.end(), [](const ArtistVariant& a, const ArtistVariant& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.spelling < b.spelling;
    });
    clusters.push_back(std::move(spellings));
  }
  std::sort(clusters.begin(), clusters.end(),
            [](const auto& a, const auto& b) { return a.front().spelling < b.front().spelling; });
  ArtistVariantsReport report;
  report.total = clusters.size();
  if (clusters.size() > kMaxArtistVariantClusters) clusters.resize(kMaxArtistVariantClusters);
  report.clusters = std::move(clusters);
  return report;
}

nlohmann::ordered_json artist_variants_json(const ArtistVariantsReport& report) {
  nlohmann::ordered_json clusters = nlohmann::ordered_json::array();
  for (const auto& cluster : report.clusters) {
    nlohmann::ordered_json variants = nlohmann::ordered_json::array();
    // Each variant is written as a two-element array, spelling then count, not as an object.
    for (const ArtistVariant& v : cluster) variants.push_back(nlohmann::ordered_json::array({v.spelling, v.count}));
    clusters.push_back({{"variants", std::move(variants)}});
  }
  nlohmann::ordered_json out;
  out["total"] = report.total;
  out["clusters"] = std::move(clusters);
  return out;
}

// Moves the songs stored under one artist spelling to another. from is compared as given, without
// trimming, so a spelling with stray spaces can be named exactly; if no song matches, the report
// counts zero.
Result<RetitleReport> rename_artist(Connection& conn, std::string_view from, std::string_view to, bool rename,
                                    const std::optional<std::string>& root) {
  const std::string new_artist = trim(to);
  if (new_artist.empty()) return Error{"Canonical artist name is required"};
  TRY(check_rename_root(rename, root));
  std::vector<int64_t> ids;
  // Declared before the turn, so its line goes only once the turn is let go.
  std::optional<RetitleLine> line;
  std::unique_lock<std::mutex> turn;
  if (rename) turn = take_library_turn();
  {
    DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    struct Row {
      int64_t id;
      std::string title, filename;
    };
    // The matching songs are read in full before the first update, because the updates change the
    // very column this query selects on.
    std::vector<Row> rows;
    {
      DB_TRY_ASSIGN(Statement select, conn.prepare("SELECT id, title, filename FROM songs WHERE artist = ?"));
      select.bind(1, from);
      for (;;) {
        DB_TRY_ASSIGN(bool row, select.step());
        if (!row) break;
        rows.push_back({select.column_int64(0), select.column_text(1), select.column_text(2)});
      }
    }
    if (rename) {
      std::vector<SongId> renamed;
      for (const Row& r : rows) renamed.push_back(r.id);
      // No title is recorded, since each song keeps its own and only the artist is common to them.
      line.emplace(rename_journal_for(conn), RetitleRenames{new_artist, std::nullopt, std::move(renamed)});
      TRY(line->write());
    }
    DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET artist = ?1, search_norm = ?2, group_key = ?3, "
                                                 "is_manual_meta = 1 WHERE id = ?4"));
    for (const Row& r : rows) {
      update.reset();
      // Unlike in a merge, the group key is worked out for each song, because the titles differ.
      update.bind_all(new_artist, song_search_text(new_artist, r.title, r.filename), group_key(new_artist, r.title),
                      r.id);
      DB_TRY(update.run());
      ids.push_back(r.id);
    }
    TRY(cleanup_orphan_versions(conn));
    DB_TRY(tx.commit());
  }
  if (turn) turn.unlock();
  RetitleReport report;
  report.retitled = ids.size();
  if (rename) rename_files(conn, ids, root, report);
  return report;
}

}  // namespace tunevane::catalog
