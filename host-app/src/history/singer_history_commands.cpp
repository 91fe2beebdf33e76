// One singer's history, the stage-name archive, the past singers, and catalog songs
// found by artist and title.
#include <fmt/format.h>

#include "catalog/catalog_command_parts.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "history_command_parts.hpp"
#include "history_rows.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/show/gig_blocklist.hpp"

namespace tunevane::app::history {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs beyond these limits are dropped without an error, so the caller has to split a longer
// list.
constexpr size_t kMaxIdPairs = 500;
constexpr size_t kMaxFilePairs = 200;

// With a single MAX in the query, SQLite takes the bare artist and title from the row that holds
// the maximum, so a song sung under several casings shows the latest one. The file is the default
// version if there is one, else the lowest id; COALESCE keeps the column from being NULL when the
// catalog has no such song.
constexpr std::string_view kSongStats =
    "SELECT p.artist, p.title, COUNT(*) AS times_sung, MAX(p.sung_at) AS last_sung,\n"
    "                    COALESCE((SELECT s.filepath FROM songs s\n"
    "                              WHERE s.artist = p.artist COLLATE NOCASE\n"
    "                                AND s.title = p.title COLLATE NOCASE\n"
    "                              ORDER BY s.is_default_version DESC, s.id LIMIT 1), '')\n"
    "             FROM performance_history p\n"
    "             WHERE p.singer_name = ?1 COLLATE NOCASE\n"
    "             GROUP BY p.artist COLLATE NOCASE, p.title COLLATE NOCASE\n"
    "             ORDER BY last_sung DESC";

constexpr std::string_view kSingerRows =
    "SELECT artist, title, sung_at FROM performance_history\n"
    "             WHERE singer_name = ?1 COLLATE NOCASE\n"
    "             ORDER BY sung_at ASC LIMIT 5000";

// Matches names exactly as kArchiveRows does, so the count tells beforehand how many rows an
// archive would move.
constexpr std::string_view kNameCount =
    "SELECT COUNT(*) FROM performance_history WHERE singer_name = ?1 COLLATE NOCASE";

constexpr std::string_view kArchiveRows =
    "UPDATE performance_history SET singer_name = ?2\n"
    "             WHERE singer_name = ?1 COLLATE NOCASE";


// The outer SELECT has no FROM, so it gives exactly one row for any pair, found or not.
constexpr std::string_view kSongFile =
    "SELECT COALESCE((SELECT s.filepath FROM songs s\n"
    "                              WHERE s.artist = ?1 COLLATE NOCASE\n"
    "                                AND s.title = ?2 COLLATE NOCASE\n"
    "                              ORDER BY s.is_default_version DESC, s.id LIMIT 1), '')";

Result<catalog::Connection> open_history(CommandCall& call) { return open_history_connection(*call.state<DbState>()); }

// Shared by the queries whose only parameter is the singer's name. The statement has to use ?1 and
// no other, and `columns` has to follow its SELECT list.
Outcome rows_for_name(CommandCall& call, std::string_view sql, const std::string& name,
                      std::initializer_list<ColumnSpec> columns) {
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(sql));
  stmt.bind(1, name);
  return JsonText{dump_json(read_rows(stmt, columns))};
}

// The list keeps the order of kSongStats: `song_artist` stands for p.artist, and `filepath` for
// the COALESCE column, which has no alias.
Outcome get_singer_history_stats(CommandCall& call) {
  return rows_for_name(call, kSongStats, trim(call.arg<std::string>("singerName")),
                       {{"song_artist", ColumnKind::Text},
                        {"song_title", ColumnKind::Text},
                        {"times_sung", ColumnKind::Integer},
                        {"last_sung", ColumnKind::Text},
                        {"filepath", ColumnKind::Text}});
}

// A blank name answers with an empty array before the database is opened.
Outcome history_for_singer(CommandCall& call) {
  const std::string name = trim(call.arg<std::string>("name"));
  if (name.empty()) return nlohmann::json::array();
  return rows_for_name(call, kSingerRows, name,
                       {{"artist", ColumnKind::Text}, {"title", ColumnKind::Text}, {"sung_at", ColumnKind::Text}});
}

Outcome stage_name_history_count(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kNameCount));
  stmt.bind(1, trim(call.arg<std::string>("name")));
  TRY_ASSIGN(int64_t count, query_count(stmt));
  return count;
}

// Moves a singer's rows to a name that carries today's date, so that another person can take the
// stage name with no history. Archiving the same name twice in a day puts both sets of rows under
// one archived name. The result is the number of history rows moved; log entries do not count.
Outcome archive_stage_name_history(CommandCall& call) {
  const std::string name = trim(call.arg<std::string>("name"));
  const std::string archived = fmt::format("{} (archived {})", name, local_date_label(utc_now()));
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  // Made before the history is touched: if this fails, the command returns with no row renamed.
  TRY(ensure_singer_log_table(conn));
  TRY_ASSIGN(catalog::Statement rows, conn.prepare(kArchiveRows));
  TRY(rows.bind_all(name, archived).run());
  // Has to be read before the log statements run on this connection, since SQLite's change count
  // is that of the latest INSERT, UPDATE or DELETE.
  const int64_t moved = conn.changes();
  // The log follows on a best-effort basis: a rename that would meet an archived entry
  // of the same day is skipped, and the old entry then goes.
  if (Result<catalog::Statement> rename = conn.prepare("UPDATE OR IGNORE singer_log SET name = ?2 WHERE name = ?1"))
    (void)rename->bind_all(name, archived).run();
  if (Result<catalog::Statement> drop = conn.prepare("DELETE FROM singer_log WHERE name = ?1"))
    (void)drop->bind_all(name).run();
  return moved;
}

// The table is created on demand, so a database without a log gives an empty list and no error.
// Singers seen last come first.
Outcome get_past_singers(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_own_connection(*call.state<DbState>()));
  TRY(ensure_singer_log_table(conn));
  TRY_ASSIGN(catalog::Statement stmt,
             conn.prepare("SELECT name, last_seen, times_seen FROM singer_log ORDER BY last_seen DESC"));
  return JsonText{dump_json(read_rows(
      stmt, {{"name", ColumnKind::Text}, {"last_seen", ColumnKind::Text}, {"times_seen", ColumnKind::Integer}}))};
}

// Runs `sql` once per pair (trimmed) up to `limit`; `read` turns one run into the
// pair's element. Any error discards the earlier elements.
template <typename Read>
Outcome resolve_pairs(CommandCall& call, std::string_view sql, size_t limit, Read read) {
  TRY_ASSIGN(catalog::Connection conn, open_own_connection(*call.state<DbState>()));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(sql));
  nlohmann::json out = nlohmann::json::array();
  // Elements are added in the order of the pairs, one for each pair handled, so the caller can
  // match them by index.
  const Pairs& pairs = call.arg<Pairs>("pairs");
  for (size_t i = 0; i < pairs.size() && i < limit; ++i) {
    // One prepared statement serves all pairs. SQLite refuses new bindings on a statement that has
    // been stepped and not reset, and a reader may stop at its first row, as resolve_songs_by_meta
    // does.
    stmt.reset();
    stmt.bind(1, trim(pairs[i].first)).bind(2, trim(pairs[i].second));
    TRY_ASSIGN(nlohmann::json element, read(stmt));
    out.push_back(std::move(element));
  }
  return out;
}

// The element is the list of ids of the matching songs; a pair without a match keeps its place
// with an empty list.
Outcome resolve_song_ids_by_meta(CommandCall& call) {
  return resolve_pairs(call, kSongIdsByMetaSql, kMaxIdPairs, [](catalog::Statement& stmt) -> Result<nlohmann::json> {
    nlohmann::json ids = nlohmann::json::array();
    for (;;) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) return ids;
      ids.push_back(stmt.column_int64(0));
    }
  });
}

// One step is enough, because kSongFile yields a single row. A pair without a catalog song still
// gets an element, so the indexes stay aligned.
Outcome resolve_songs_by_meta(CommandCall& call) {
  return resolve_pairs(call, kSongFile, kMaxFilePairs, [](catalog::Statement& stmt) -> Result<nlohmann::json> {
    TRY_ASSIGN(bool row, stmt.step());
    return nlohmann::json(row ? stmt.column_text(0) : std::string());
  });
}

}  // namespace

// The strings are the names the commands are called by; renaming a function here does not change
// them.
void install_singer_history_commands(CommandBodies& bodies) {
  bodies.set_now("get_singer_history_stats", get_singer_history_stats);
  bodies.set_now("history_for_singer", history_for_singer);
  bodies.set_now("stage_name_history_count", stage_name_history_count);
  bodies.set_now("archive_stage_name_history", archive_stage_name_history);
  bodies.set_now("get_past_singers", get_past_singers);
  bodies.set_now("resolve_song_ids_by_meta", resolve_song_ids_by_meta);
  bodies.set_now("resolve_songs_by_meta", resolve_songs_by_meta);
}

}  // namespace tunevane::app::history
