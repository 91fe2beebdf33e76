/*
 * Writes an import that has already been read into the performance history and the singer log,
 * then sums it up. The tables are ensured first, and all rows go through write_row in one
 * transaction, which adds to shared counts. The summary and its sentence are made from those
 * counts after the commit.
 */
#include "host-app/history/imported_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "catalog/sqlite.hpp"
#include "common/text.hpp"
#include "host-app/history/performance_history.hpp"

namespace tunevane::app::history {
namespace {

// Bounds the rows one source line can create: 5000 plays write 1000 rows, and 0 or a negative
// number writes one.
constexpr int64_t kMaxPlaysPerRow = 1000;

// A row without a date keeps the empty text instead of the column's default: stamping
// it with the moment of the import would put old songs into tonight's report.
constexpr std::string_view kInsertRow =
    "INSERT INTO performance_history (singer_name, artist, title, sung_at, source)\n"
    "                     VALUES (?1, ?2, ?3, ?4, 'import')";

// An undated row leaves a known last visit alone and gives a new singer none.
constexpr std::string_view kUpsertSinger =
    "INSERT INTO singer_log (name, last_seen) VALUES (?1, ?2)\n"
    "             ON CONFLICT(name) DO UPDATE SET last_seen = MAX(last_seen, excluded.last_seen)";

// Answers 1 for text SQLite cannot read as a date, the empty text included.
constexpr std::string_view kDateUnreadable = "SELECT date(?1) IS NULL";

struct Counts {
  uint64_t performances = 0;
  uint64_t undated = 0;
  std::unordered_set<std::string> singers;
};

Status write_row(catalog::Connection& conn, const ImportedPerformance& raw, Counts& counts) {
  const std::string singer = trim(raw.singer);
  const std::string title = trim(raw.title);
  // A row without singer or title is skipped as a success, so it neither stops the import nor
  // counts. If all are like that, the import succeeds with zero performances.
  if (singer.empty() || title.empty()) return ok_status();
  // Lower-casing makes "Ann" and "ANN" one singer in the summary.
  counts.singers.insert(to_lower(singer));
  const int64_t copies = std::clamp<int64_t>(raw.plays, 1, kMaxPlaysPerRow);
  const std::string sung_at = trim(raw.sung_at);
  const std::string artist = trim(raw.artist);

  TRY_ASSIGN(catalog::CachedStatement unreadable, conn.cached(kDateUnreadable));
  unreadable->bind(1, sung_at);
  TRY_ASSIGN(bool has_row, unreadable->step());
  const bool undated = has_row && unreadable->column_int64(0) != 0;

  TRY_ASSIGN(catalog::CachedStatement insert, conn.cached(kInsertRow));
  // One row per play, since the history counts plays by rows; the copies share the source's single
  // date.
  for (int64_t i = 0; i < copies; ++i) {
    insert->reset();
    insert->bind_all(singer, artist, title, sung_at);
    TRY(insert->run());
    ++counts.performances;
    if (undated) ++counts.undated;
  }
  // Once per source row, however many plays it stands for.
  TRY_ASSIGN(catalog::CachedStatement upsert, conn.cached(kUpsertSinger));
  upsert->bind_all(singer, sung_at);
  return upsert->run();
}

std::string detail_text(const ImportSummary& s, const std::string& label) {
  std::string detail = fmt::format("Imported {} performances for {} singers ({})", s.performances, s.singers, label);
  if (s.undated > 0) detail += fmt::format("; {} without a readable date, left out of nightly reports", s.undated);
  return detail;
}

}  // namespace

Result<ImportSummary> write_imported_history(const std::string& db_path, ImportedHistory history) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
  TRY(ensure_performance_history_schema(conn));
  TRY(ensure_singer_log_table(conn));
  // Checked after the ensure steps, so the tables exist even when this error is returned.
  if (history.rows.empty()) return make_error("No history rows found in that file.");

  Counts counts;
  {
    TRY_ASSIGN(catalog::Transaction tx, catalog::Transaction::begin(conn));
    // A failing row returns before the commit, so none of the rows are kept.
    for (const ImportedPerformance& row : history.rows) TRY(write_row(conn, row, counts));
    TRY(tx.commit());
  }
  ImportSummary summary{counts.performances, counts.singers.size(), counts.undated, ""};
  // The text is added last because detail_text reads the counts from the summary.
  summary.detail = detail_text(summary, history.source_label);
  return summary;
}

nlohmann::ordered_json import_summary_json(const ImportSummary& summary) {
  nlohmann::ordered_json out;
  out["performances"] = summary.performances;
  out["singers"] = summary.singers;
  out["detail"] = summary.detail;
  out["undated"] = summary.undated;
  return out;
}

}  // namespace tunevane::app::history
