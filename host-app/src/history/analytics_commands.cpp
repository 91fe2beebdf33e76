// All-time and per-night figures of the performance history: counts, top lists, nights
// and the log. Each statement stands alone; a failing one fails the whole answer,
// except the library count.
#include <fmt/format.h>

#include "catalog/catalog_command_parts.hpp"
#include "history_command_parts.hpp"
#include "history_rows.hpp"
#include "host-app/history/performance_history.hpp"

namespace tunevane::app::history {
namespace {

// Matches the whole history. It still mentions ?1 so that Scope::prepare can bind one value
// whichever filter it picked. That value must not be null: NULL = NULL is not true in SQL, and no
// row would pass.
constexpr std::string_view kAllRows = "?1 = ?1";
// date() cuts a stamp such as "2024-03-09 21:15:00" down to "2024-03-09", so the bound date must
// have that form to match. A stamp SQLite cannot read as a time gives NULL and matches no date.
constexpr std::string_view kOneDate = "date(sung_at) = ?1";

constexpr std::string_view kPerformances = "SELECT COUNT(*) FROM performance_history WHERE {}";
// NOCASE makes "Ann" and "ANN" one singer. It folds ASCII letters only, so "É" and "é" stay two
// different names.
constexpr std::string_view kSingers =
    "SELECT COUNT(DISTINCT singer_name COLLATE NOCASE) FROM performance_history WHERE {}";
// COUNT(DISTINCT) takes a single expression, so the artist and title pairs are grouped first and
// the groups are then counted.
constexpr std::string_view kSongs =
    "SELECT COUNT(*) FROM (SELECT 1 FROM performance_history WHERE {}\n"
    "         GROUP BY artist COLLATE NOCASE, title COLLATE NOCASE)";
// Grouping ignores case, so the artist and title shown are one of the spellings found in the
// group. Songs with equal counts are ordered by title.
constexpr std::string_view kTopSongs =
    "SELECT artist, title, COUNT(*) AS n FROM performance_history WHERE {}\n"
    "                 GROUP BY artist COLLATE NOCASE, title COLLATE NOCASE\n"
    "                 ORDER BY n DESC, title LIMIT 25";
// Performances without an artist would otherwise form a group of their own and could head the
// list. The filter is put in after an AND, so a filter text containing OR would need parentheses.
constexpr std::string_view kTopArtists =
    "SELECT artist, COUNT(*) AS n FROM performance_history\n"
    "         WHERE artist <> '' AND {} GROUP BY artist COLLATE NOCASE\n"
    "         ORDER BY n DESC, artist LIMIT 25";
constexpr std::string_view kTopSingers =
    "SELECT singer_name, COUNT(*) AS n FROM performance_history WHERE {}\n"
    "         GROUP BY singer_name COLLATE NOCASE ORDER BY n DESC, singer_name LIMIT 25";
// Without a {} the date filter has no place here, and the figure covers the whole history.
// COUNT(DISTINCT) passes over NULL, so stamps date() cannot read add no night.
constexpr std::string_view kNights =
    "SELECT COUNT(DISTINCT date(sung_at)) FROM performance_history";
// Unlike the count in kNights, the grouping keeps stamps date() cannot read, as one row with a
// null date; descending order puts it last.
constexpr std::string_view kAllNights =
    "SELECT date(sung_at) AS date, COUNT(*) AS performances,\n"
    "                        COUNT(DISTINCT singer_name COLLATE NOCASE) AS singers\n"
    "                 FROM performance_history\n"
    "                 GROUP BY date(sung_at)\n"
    "                 ORDER BY date DESC";
// The inner query has to sort descending for its LIMIT to keep the latest 30 nights; the outer one
// turns them back into time order. Of 40 nights, the 11th to the 40th come out, oldest first.
constexpr std::string_view kRecentNights =
    "SELECT date, performances, singers FROM (\n"
    "                     SELECT date(sung_at) AS date, COUNT(*) AS performances,\n"
    "                            COUNT(DISTINCT singer_name COLLATE NOCASE) AS singers\n"
    "                     FROM performance_history\n"
    "                     GROUP BY date(sung_at)\n"
    "                     ORDER BY date DESC LIMIT 30\n"
    "                 ) ORDER BY date ASC";
constexpr std::string_view kLogOfDate =
    "SELECT singer_name, artist, title, sung_at, source\n"
    "                 FROM performance_history WHERE {} ORDER BY sung_at ASC";
// Bounded to the newest 100 rows because it serves the request without a date; kLogOfDate has no
// limit, as one night bounds it already.
constexpr std::string_view kLatestLog =
    "SELECT singer_name, artist, title, sung_at, source\n"
    "                 FROM performance_history WHERE {} ORDER BY sung_at DESC LIMIT 100";

// At namespace scope the arrays behind these lists live as long as the program, so Scope::rows can
// take a list by value, which copies no elements.
const std::initializer_list<ColumnSpec> kTopSongColumns = {
    {"artist", ColumnKind::Text}, {"title", ColumnKind::Text}, {"n", ColumnKind::Integer}};
// Shared by kTopArtists and kTopSingers, whose first columns are called artist and singer_name;
// both are reported as "name".
const std::initializer_list<ColumnSpec> kNameCountColumns = {{"name", ColumnKind::Text}, {"n", ColumnKind::Integer}};
const std::initializer_list<ColumnSpec> kDailyColumns = {
    {"date", ColumnKind::Text}, {"performances", ColumnKind::Integer}, {"singers", ColumnKind::Integer}};
const std::initializer_list<ColumnSpec> kLogColumns = {{"singer", ColumnKind::Text},
                                                       {"artist", ColumnKind::Text},
                                                       {"title", ColumnKind::Text},
                                                       {"sung_at", ColumnKind::Text},
                                                       {"source", ColumnKind::Text}};

// The statements of one scope: a fixed filter text and its one bound value.
class Scope {
 public:
  // Keeps a reference to the connection, which must therefore outlive the scope. Both commands
  // declare the connection first.
  Scope(catalog::Connection& conn, std::optional<std::string> date) : conn_(conn), date_(std::move(date)) {}

  Result<int64_t> count(std::string_view templ) {
    TRY_ASSIGN(catalog::Statement stmt, prepare(templ));
    return query_count(stmt);
  }
  Result<nlohmann::ordered_json> rows(std::string_view templ, std::initializer_list<ColumnSpec> columns) {
    TRY_ASSIGN(catalog::Statement stmt, prepare(templ));
    return read_rows(stmt, columns);
  }

 private:
  // Puts the filter text into the template and leaves the date to the binding, so a date from the
  // command's caller never becomes part of the SQL. fmt::runtime is needed because the template is
  // a parameter and cannot be checked at compile time.
  Result<catalog::Statement> prepare(std::string_view templ) {
    const std::string sql = fmt::format(fmt::runtime(templ), date_ ? kOneDate : kAllRows);
    TRY_ASSIGN(catalog::Statement stmt, conn_.prepare(sql));
    // Without a date some text must still be bound: an unbound parameter is NULL, and kAllRows
    // would then let no row through.
    stmt.bind(1, date_.value_or(""));
    return stmt;
  }
  catalog::Connection& conn_;
  std::optional<std::string> date_;
};

Result<catalog::Connection> open_history(CommandCall& call) { return open_history_connection(*call.state<DbState>()); }

// The counts and top lists both answers share, under their keys.
Status add_scope_figures(Scope& scope, nlohmann::ordered_json& out, const char* performances, const char* singers,
                         const char* songs) {
  // ordered_json keeps insertion order, so the order of these calls is the order of the keys in
  // the answer. The key names are passed in because the two commands label the same figures
  // differently.
  TRY_ASSIGN(out[performances], scope.count(kPerformances));
  TRY_ASSIGN(out[singers], scope.count(kSingers));
  TRY_ASSIGN(out[songs], scope.count(kSongs));
  return ok_status();
}

Status add_top_lists(Scope& scope, nlohmann::ordered_json& out) {
  TRY_ASSIGN(out["top_songs"], scope.rows(kTopSongs, kTopSongColumns));
  TRY_ASSIGN(out["top_artists"], scope.rows(kTopArtists, kNameCountColumns));
  TRY_ASSIGN(out["top_singers"], scope.rows(kTopSingers, kNameCountColumns));
  return ok_status();
}

Outcome get_analytics(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  Scope all(conn, std::nullopt);
  nlohmann::ordered_json out;
  TRY(add_scope_figures(all, out, "total_performances", "distinct_singers", "distinct_songs"));
  // A catalog without its songs table is no reason to withhold the history's figures.
  Result<std::optional<int64_t>> library = conn.query_int64("SELECT COUNT(*) FROM songs");
  // Zero stands for a failed query and for a missing value as well as for an empty library.
  out["library_songs"] = library.ok() ? library->value_or(0) : 0;
  TRY_ASSIGN(out["nights"], all.count(kNights));
  TRY(add_top_lists(all, out));
  TRY_ASSIGN(out["recent_nights"], all.rows(kRecentNights, kDailyColumns));
  return JsonText{dump_json(out)};
}

Outcome get_history_detail(CommandCall& call) {
  const std::optional<std::string> date = call.optional_arg<std::string>("date");
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  Scope scope(conn, date);
  nlohmann::ordered_json out;
  // The key is present without a date too, as null, so the answer tells which scope its figures
  // have.
  out["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
  TRY(add_scope_figures(scope, out, "performances", "singers", "songs"));
  TRY(add_top_lists(scope, out));
  // The statement has no filter, so the list covers all nights even when the other figures are
  // limited to one date.
  TRY_ASSIGN(out["all_nights"], scope.rows(kAllNights, kDailyColumns));
  // One night reads from its first song to its last, while the undated log starts with the newest
  // performance.
  TRY_ASSIGN(out["log"], scope.rows(date ? kLogOfDate : kLatestLog, kLogColumns));
  return JsonText{dump_json(out)};
}

}  // namespace

void install_analytics_commands(CommandBodies& bodies) {
  bodies.set_now("get_analytics", get_analytics);
  bodies.set_now("get_history_detail", get_history_detail);
}

}  // namespace tunevane::app::history
