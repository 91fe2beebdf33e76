// Reading the rows of a report scope and the gigs of the history.
#include <fmt/format.h>

#include "catalog/sqlite.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/history/show_report.hpp"

namespace tunevane::app::history {
namespace {

// The source column tells the program's own rows (which group into performances) from
// imported ones.
constexpr std::string_view kScopeQuery =
    "SELECT singer_name, artist, title, sung_at, gig_id, gig_label, source\n"
    "         FROM performance_history\n"
    "         WHERE {} AND {}\n"
    "         ORDER BY sung_at, singer_name COLLATE NOCASE";

// A gig whose label is NULL is shown under its id, and `ORDER BY 2` sorts by whichever of the two
// is shown.
constexpr std::string_view kGigsQuery =
    "SELECT DISTINCT gig_id, COALESCE(gig_label, gig_id)\n"
    "             FROM performance_history\n"
    "             WHERE gig_id IS NOT NULL AND gig_id != ''\n"
    "             ORDER BY 2 COLLATE NOCASE";

// The schema step has to come before a query is prepared, since SQLite refuses to prepare a
// statement over a table that does not exist.
Result<catalog::Connection> open_history(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
  TRY(ensure_performance_history_schema(conn));
  return conn;
}

// Columns are read by position, so this list, the SELECT list of kScopeQuery and the member order
// of ReportRow have to change together. The gig columns stay optional because a row may belong to
// no gig.
ReportRow read_report_row(const catalog::Statement& stmt) {
  return {stmt.column_text(0),          stmt.column_text(1),          stmt.column_text(2),
          stmt.column_text(3),          stmt.column_optional_text(4), stmt.column_optional_text(5),
          stmt.column_text(6) == "import"};
}

// With neither a date nor a gig the scope is the whole history; with both, a row has to meet both.
Result<std::vector<ReportRow>> read_scope(catalog::Connection& conn, const ReportScope& scope) {
  // Only these fixed filter texts enter the statement; the values are bound.
  const std::string sql = fmt::format(fmt::runtime(kScopeQuery), scope.date ? "date(sung_at) = ?1" : "?1 = ?1",
                                      scope.gig_id ? "gig_id = ?2" : "?2 = ?2");
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(sql));
  // Both values are bound whichever filters are in use, which is why an unused filter still names
  // its parameter: SQLite rejects a bind to a parameter the statement lacks. `?1 = ?1` holds for
  // each row because the bound value is text; with NULL it would hold for none.
  stmt.bind(1, scope.date.value_or("")).bind(2, scope.gig_id.value_or(""));
  std::vector<ReportRow> rows;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    rows.push_back(read_report_row(stmt));
  }
  return rows;
}

}  // namespace

// Statistics and listing come from one read of the rows, so they cannot disagree. A failed open or
// query returns its error and no partial report.
Result<std::string> build_show_report(const std::string& db_path, const ReportScope& scope, bool html) {
  TRY_ASSIGN(catalog::Connection conn, open_history(db_path));
  TRY_ASSIGN(std::vector<ReportRow> rows, read_scope(conn, scope));
  const ShowReport report = summarize_show_report(rows);
  return html ? render_show_report_html(report, rows, scope.date, scope.gig_label)
              : render_show_report_csv(report, rows, scope.date, scope.gig_label);
}

Result<std::vector<HistoryGig>> query_history_gigs(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, open_history(db_path));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kGigsQuery));
  std::vector<HistoryGig> gigs;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    gigs.push_back({stmt.column_text(0), stmt.column_text(1)});
  }
  return gigs;
}

}  // namespace tunevane::app::history
