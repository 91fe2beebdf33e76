#include "host-app/history/performance_history.hpp"

#include "catalog/library_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tunevane::app {
namespace {

constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS performance_history (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            singer_name TEXT NOT NULL,\n"
    "            artist      TEXT NOT NULL DEFAULT '',\n"
    "            title       TEXT NOT NULL,\n"
    "            sung_at     TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            source      TEXT NOT NULL DEFAULT 'tunevane'\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_perf_singer ON performance_history(singer_name);\n"
    "        CREATE INDEX IF NOT EXISTS idx_perf_song ON performance_history(artist, title);\n"
    "        ";

constexpr std::string_view kCreateSingerLog =
    "CREATE TABLE IF NOT EXISTS singer_log (\n"
    "            name       TEXT PRIMARY KEY COLLATE NOCASE,\n"
    "            last_seen  TEXT NOT NULL,\n"
    "            times_seen INTEGER NOT NULL DEFAULT 1\n"
    "        )";

// Only a text that reads as a date (and time) is converted: datetime() answers NULL for
// anything else, which the NOT NULL column refuses, and one such row would otherwise
// stop the conversion, and every history command behind it, for good. A number would be
// read as a Julian day and "now" as the present, so a value must start with a date.
constexpr std::string_view kConvertToLocal =
    "UPDATE performance_history SET sung_at = datetime(sung_at, 'localtime')\n"
    "             WHERE source = 'tunevane' AND typeof(sung_at) = 'text'\n"
    "               AND sung_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'\n"
    "               AND datetime(sung_at, 'localtime') IS NOT NULL";

constexpr std::string_view kWriteFlag =
    "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('history_localtime_v1', '1')";

constexpr std::string_view kInsertRow =
    "INSERT INTO performance_history (singer_name, artist, title, sung_at, gig_id, gig_label)\n"
    "                 VALUES (?1, ?2, ?3, datetime('now', 'localtime'), ?4, ?5)";

// True when the conversion was done; an error for a failed query or a value that is
// not text.
Result<bool> localtime_flag_present(catalog::Connection& conn) {
  TRY_ASSIGN(catalog::Statement stmt,
             conn.prepare("SELECT value FROM app_settings WHERE key = 'history_localtime_v1'"));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  if (stmt.column_type(0) != SQLITE_TEXT) return Error{"history_localtime_v1 is not text"};
  return true;
}

Status convert_times_once(catalog::Connection& conn) {
  // Most calls find the flag at once and take no write lock.
  TRY_ASSIGN(bool done, localtime_flag_present(conn));
  if (done) return ok_status();
  TRY_ASSIGN(catalog::Transaction tx, catalog::Transaction::begin(conn, true));
  // Another connection may have converted between the look and the lock.
  TRY_ASSIGN(done, localtime_flag_present(conn));
  if (done) return tx.commit();
  TRY(conn.exec(kConvertToLocal));
  TRY(conn.exec(kWriteFlag));
  return tx.commit();
}

}  // namespace

Status ensure_performance_history_schema(catalog::Connection& conn) {
  TRY(conn.exec(kCreateHistory));
  // An existing column refuses its ALTER; nothing else is expected to fail here.
  for (std::string_view column : {"gig_id", "gig_label"}) {
    (void)conn.exec(fmt::format("ALTER TABLE performance_history ADD COLUMN {} TEXT", column));
  }
  TRY(catalog::ensure_app_settings_table(conn));
  return convert_times_once(conn);
}

Status ensure_singer_log_table(catalog::Connection& conn) { return conn.exec(kCreateSingerLog); }

Status insert_performance_rows(catalog::Connection& conn, const std::vector<std::string>& singer_names,
                               std::string_view artist, std::string_view title,
                               const std::optional<HistoryGig>& gig) {
  const std::string trimmed_artist = trim(artist);
  const std::string trimmed_title = trim(title);
  for (const std::string& raw_name : singer_names) {
    std::string name = trim(raw_name);
    if (name.empty()) continue;
    TRY_ASSIGN(catalog::CachedStatement stmt, conn.cached(kInsertRow));
    stmt->bind_all(name, trimmed_artist, trimmed_title);
    if (gig) stmt->bind(4, gig->gig_id).bind(5, gig->gig_label);
    else stmt->bind(4, std::nullopt).bind(5, std::nullopt);
    TRY(stmt->run());
  }
  return ok_status();
}

void record_performance(const std::string& db_path, const std::vector<std::string>& singer_names,
                        std::string_view artist, std::string_view title, const std::optional<HistoryGig>& gig) {
  auto write = [&]() -> Status {
    TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
    TRY(ensure_performance_history_schema(conn));
    return insert_performance_rows(conn, singer_names, artist, title, gig);
  };
  if (Status st = write(); !st.ok()) log("Failed to record performance history: {}", st.error());
}

}  // namespace tunevane::app
