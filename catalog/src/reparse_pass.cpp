/*
 * Fills in songs whose stored artist or title is blank by parsing their filenames again. The
 * background entry point waits, opens its own connection, brings the schema up to date and hands
 * over to the row pass, which reads the candidates, rewrites them in one transaction and returns
 * how many changed. Rows with hand-edited metadata are left out by the query.
 */
#include "catalog/reparse_pass.hpp"

#include <thread>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/filename_parser.hpp"
#include "catalog/normalize.hpp"
#include "catalog/schema.hpp"
#include "catalog/versions.hpp"
#include "common/log.hpp"

namespace tunevane::catalog {
namespace {

struct StaleRow {
  int64_t id = 0;
  std::string filename;
  std::string artist;
  std::string title;
};

// Collects every row before returning, so the SELECT has ended by the time rewrite_rows updates
// the same table.
Result<std::vector<StaleRow>> read_stale_rows(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT id, filename, artist, title FROM songs "
                                             "WHERE (TRIM(artist) = '' OR TRIM(title) = '') AND is_manual_meta = 0"));
  std::vector<StaleRow> rows;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return rows;
    rows.push_back(StaleRow{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
}

Result<uint64_t> rewrite_rows(Connection& conn, const std::vector<StaleRow>& rows) {
  DB_TRY_ASSIGN(Statement update,
                conn.prepare("UPDATE songs SET artist = ?1, title = ?2, manufacturer_code = ?3, disk_number = ?4, "
                             "track_number = ?5, search_norm = ?6, group_key = ?7 WHERE id = ?8"));
  uint64_t changed = 0;
  for (const StaleRow& row : rows) {
    ParsedFilename parsed = parse_filename(row.filename);
    // Compares artist and title alone: a filename that still parses to the stored pair is not
    // written or counted, even if its disk or track number differs.
    if (parsed.artist == row.artist && parsed.title == row.title) continue;
    update.reset();
    update.bind_all(parsed.artist, parsed.title, parsed.manufacturer_code, parsed.disk_number, parsed.track_number,
                    song_search_text(parsed.artist, parsed.title, row.filename),
                    group_key(parsed.artist, parsed.title), row.id);
    DB_TRY(update.run());
    ++changed;
  }
  // New artists and titles mean new group keys, so versions are regrouped before the caller
  // commits both together.
  if (changed > 0) TRY(regroup_all_versions(conn));
  return changed;
}

void sleep_fully(std::chrono::seconds delay) {
  // sleep_for resumes after a signal for the time that is left.
  std::this_thread::sleep_for(delay);
}

}  // namespace

Result<uint64_t> reparse_unparsed_rows(Connection& conn) {
  TRY_ASSIGN(std::vector<StaleRow> rows, read_stale_rows(conn));
  // With nothing stale, no transaction is opened.
  if (rows.empty()) return uint64_t{0};
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY_ASSIGN(uint64_t changed, rewrite_rows(conn, rows));
  DB_TRY(tx.commit());
  return changed;
}

void reparse_unparsed_songs(const std::string& db_path, const ReparseOptions& options) {
  auto report = [&](const std::string& line) {
    if (options.diagnostic)
      options.diagnostic(line);
    else
      log_line(line);
  };
  // Blocks the calling thread for the delay; the database is opened afterwards, so no connection
  // is held while waiting.
  if (options.sleep)
    options.sleep(options.delay);
  else
    sleep_fully(options.delay);
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) return report("Catalog reparse pass could not open DB: " + conn.error());
  if (!init_catalog_schema(*conn).ok()) return;
  Result<uint64_t> changed = reparse_unparsed_rows(*conn);
  if (!changed.ok()) return report("Catalog reparse pass failed: " + changed.error());
  if (*changed > 0) report(fmt::format("Catalog: re-parsed {} stale unparsed row(s) with the current parser", *changed));
}

}  // namespace tunevane::catalog
