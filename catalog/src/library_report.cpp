/*
 * Reports on the song catalog and can empty it. songbook_csv() builds the whole CSV text in
 * memory, and export_songbook() writes it out only once that has succeeded, so a failed query
 * never touches the target file. library_stats() gathers its counts with two queries.
 * clear_song_library() counts the rows first, then deletes them in one transaction that also
 * removes and restores the full-text triggers.
 */
#include "catalog/library_report.hpp"

#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog_error.hpp"
#include "catalog/schema.hpp"
#include "common/atomic_file.hpp"
#include "common/csv.hpp"

namespace tunevane::catalog {
namespace {

// `file` is where the text goes, while `path` is just the name shown in error messages. The lambda
// holds `path` by reference, which is sound because the options do not outlive this call.
Status write_whole_file(const std::string& path, const std::filesystem::path& file, std::string_view text) {
  AtomicWriteOptions options;
  // With the umask applied, the file gets the permissions of any ordinarily created one, such as
  // 0644 under a umask of 022.
  options.mode = 0666;
  options.apply_umask = true;
  options.os_error = [&](std::string_view, const std::filesystem::path&, int err) {
    return Error{fmt::format("Could not write {}: {}", path, std::error_code(err, std::system_category()).message())};
  };
  return write_file_atomically(file, text, options);
}

// A query that yields no value counts as 0; a failed one is still an error.
Result<int64_t> count_rows(Connection& conn, std::string_view sql) {
  DB_TRY_ASSIGN(std::optional<int64_t> n, conn.query_int64(sql));
  return n.value_or(0);
}

}  // namespace

// Lists default versions only, leaving out songs with a blank artist or title. NOCASE folds ASCII
// letters alone, so accented capitals and small letters sort apart. The header is not part of the
// line count.
Result<Songbook> songbook_csv(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT artist, title FROM songs "
                                             "WHERE is_default_version = 1 AND TRIM(artist) != '' AND TRIM(title) != '' "
                                             "ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE"));
  std::string text = "Artist,Title\n";
  uint64_t lines = 0;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // The WHERE clause has already removed NULLs, so this meets other types such as blobs. One
    // such row fails the whole songbook rather than quietly going missing.
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT)
      return database_error("Invalid column type in the songbook");
    text.append(csv_field(stmt.column_text(0))).append(",").append(csv_field(stmt.column_text(1))).append("\n");
    ++lines;
  }
  return Songbook{std::move(text), lines};
}

Result<uint64_t> export_songbook(Connection& conn, const std::string& path,
                                 const std::optional<std::filesystem::path>& file) {
  TRY_ASSIGN(Songbook book, songbook_csv(conn));
  TRY(write_whole_file(path, file.value_or(std::filesystem::path(path)), book.text));
  return book.lines;
}

Result<LibraryStats> library_stats(Connection& conn) {
  LibraryStats stats;
  {
    // COUNT(DISTINCT ...) ignores NULL, and a CASE without ELSE gives NULL, so songs outside a
    // version group and blank artists are not counted.
    DB_TRY_ASSIGN(Statement stmt,
                  conn.prepare("SELECT COUNT(*), "
                               "COUNT(*) FILTER (WHERE TRIM(artist) = '' OR TRIM(title) = ''), "
                               "COUNT(DISTINCT CASE WHEN version_group_id > 0 THEN version_group_id END), "
                               "COUNT(DISTINCT CASE WHEN TRIM(artist) != '' THEN artist END) FROM songs"));
    DB_TRY_ASSIGN(bool row, stmt.step());
    // An aggregate without GROUP BY gives one row even for an empty table, so a missing row is an
    // error and not an empty library.
    if (!row) return database_error(kNoRowsMessage);
    stats.total_songs = stmt.column_int64(0);
    stats.unparsed = stmt.column_int64(1);
    stats.duplicate_groups = stmt.column_int64(2);
    stats.distinct_artists = stmt.column_int64(3);
  }
  // The code breaks ties, which keeps brands with equal counts in a stable order.
  DB_TRY_ASSIGN(Statement brands, conn.prepare("SELECT manufacturer_code, COUNT(*) FROM songs "
                                               "WHERE manufacturer_code != '' GROUP BY manufacturer_code "
                                               "ORDER BY COUNT(*) DESC, manufacturer_code"));
  for (;;) {
    DB_TRY_ASSIGN(bool row, brands.step());
    if (!row) return stats;
    if (brands.column_type(0) != SQLITE_TEXT) return database_error("Invalid column type in the brands");
    stats.brands.emplace_back(brands.column_text(0), brands.column_int64(1));
  }
}

nlohmann::ordered_json library_stats_json(const LibraryStats& stats) {
  nlohmann::ordered_json brands = nlohmann::ordered_json::array();
  // Each brand becomes a [code, count] pair in an array, which preserves the ranking of the query.
  for (const auto& [code, count] : stats.brands) brands.push_back(nlohmann::ordered_json::array({code, count}));
  nlohmann::ordered_json out;
  out["total_songs"] = stats.total_songs;
  out["unparsed"] = stats.unparsed;
  out["duplicate_groups"] = stats.duplicate_groups;
  out["distinct_artists"] = stats.distinct_artists;
  out["brands"] = std::move(brands);
  return out;
}

Result<ClearReport> clear_song_library(Connection& conn) {
  ClearReport report;
  // Both counts must be taken before the deletion, which leaves nothing to count.
  TRY_ASSIGN(report.songs_removed, count_rows(conn, "SELECT COUNT(*) FROM songs"));
  TRY_ASSIGN(report.versions_removed, count_rows(conn, "SELECT COUNT(*) FROM song_versions"));
  {
    // SQLite treats dropping a trigger as part of the transaction, so the triggers and the rows go
    // together or not at all. Clearing the sqlite_sequence row lets the ids of song_versions start
    // from 1 again.
    DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    // Without the triggers the songs go in one sweep instead of one index delete each;
    // the index is then emptied whole.
    DB_TRY(conn.exec("DROP TRIGGER IF EXISTS songs_ai;"
                     "DROP TRIGGER IF EXISTS songs_ad;"
                     "DROP TRIGGER IF EXISTS songs_au;"
                     "DELETE FROM song_versions;"
                     "DELETE FROM songs;"
                     "INSERT INTO songs_fts(songs_fts) VALUES('delete-all');"
                     "DELETE FROM sqlite_sequence WHERE name = 'song_versions';"));
    // Restored before the commit, so no other connection ever sees the songs table without its
    // triggers.
    DB_TRY(conn.exec(kFtsTriggerScript));
    // VACUUM cannot run inside a transaction, so it has to follow the commit. Its result is
    // ignored because the library is already cleared by then and only disk space is at stake.
    DB_TRY(tx.commit());
  }
  (void)conn.exec("VACUUM");
  return report;
}

}  // namespace tunevane::catalog
