// The whole performance history written out: as CSV, or as an OpenKJ singer-history
// database (one row per singer and song with its play count), which OpenKJ and this
// program's import both read.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include "catalog/catalog_command_parts.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/export_file.hpp"
#include "history_command_parts.hpp"
#include "history_rows.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/history/show_report.hpp"

namespace tunevane::app::history {
namespace {

// The times are compared as text, so rows sort by date as long as they start with year, month and
// day; a row with an empty sung_at comes before the dated ones. Singers who share a time follow by
// name, ignoring ASCII case.
constexpr std::string_view kCsvRows =
    "SELECT singer_name, artist, title, sung_at FROM performance_history\n"
    "             ORDER BY sung_at, singer_name COLLATE NOCASE";

// The CREATE statements have no IF NOT EXISTS, so they fail on a file that already holds these
// tables. The UNIQUE name compares case exactly; write_openkj_rows folds case itself before it
// inserts a singer.
constexpr std::string_view kOpenKjSchema =
    "CREATE TABLE historySingers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);\n"
    "         CREATE TABLE historySongs(id INTEGER PRIMARY KEY AUTOINCREMENT, historySinger INT NOT NULL, filepath TEXT "
    "NOT NULL, artist TEXT, title TEXT, songid TEXT, keychange INT DEFAULT(0), plays INT DEFAULT(0), lastplay "
    "TIMESTAMP);\n"
    "         CREATE INDEX idx_historySinger on historySongs(historySinger);\n"
    "         PRAGMA user_version = 106;";

// One row per singer and song, ignoring ASCII case: "Ann" and "ANN" with the same song become one
// group with a count of 2, under "ANN", the smaller text. Artist and title take their spelling
// from one row of the group. NOCASE leaves letters such as "É" and "é" apart.
constexpr std::string_view kSongGroups =
    "SELECT MIN(singer_name), COALESCE(artist, ''), title, COUNT(*), MAX(sung_at)\n"
    "             FROM performance_history\n"
    "             GROUP BY singer_name COLLATE NOCASE, artist COLLATE NOCASE, title COLLATE NOCASE";

constexpr std::string_view kInsertSinger = "INSERT INTO historySingers (name) VALUES (?1)";
// NULLIF stores a missing last play as NULL rather than as empty text. The key change is not
// listed and takes the column's default of 0.
constexpr std::string_view kInsertSong =
    "INSERT INTO historySongs (historySinger, filepath, artist, title, songid, plays, lastplay)\n"
    "             VALUES (?1, ?2, ?3, ?4, '', ?5, NULLIF(?6, ''))";

struct SongGroup {
  std::string singer, artist, title;
  int64_t plays = 0;
  std::string last_play;
};

Result<catalog::Connection> open_history(CommandCall& call) { return open_history_connection(*call.state<DbState>()); }

// Both exports call this first, so a refused destination ends the command before the history is
// opened.
Result<std::filesystem::path> destination(CommandCall& call) {
  return export_destination(call.app(), copy_db_path(*call.state<DbState>()), call.arg<std::string>("destPath"));
}

// Ask this before column_text, because SQLite may convert a value while reading it as text, and
// its reported type means nothing after that.
bool is_text(const catalog::Statement& stmt, int col) { return stmt.column_type(col) == SQLITE_TEXT; }

Outcome export_history_csv(CommandCall& call) {
  TRY_ASSIGN(std::filesystem::path file, destination(call));
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kCsvRows));
  std::string out = "singer,artist,title,sung_at\n";
  uint64_t lines = 0;
  for (;;) {
    Result<bool> row = stmt.step();
    if (!row.ok() || !*row) break;
    // A row with a NULL or non-text column is left out and not counted, so the number in the
    // answer matches the lines written.
    if (!is_text(stmt, 0) || !is_text(stmt, 1) || !is_text(stmt, 2) || !is_text(stmt, 3)) continue;
    out += fmt::format("{},{},{},{}\n", csv_quote_field(stmt.column_text(0)), csv_quote_field(stmt.column_text(1)),
                       csv_quote_field(stmt.column_text(2)), csv_quote_field(stmt.column_text(3)));
    ++lines;
  }
  TRY(write_export_file(file, out));
  return fmt::format("Exported {} performances to CSV", lines);
}

Result<std::vector<SongGroup>> read_song_groups(catalog::Connection& conn) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kSongGroups));
  std::vector<SongGroup> groups;
  for (;;) {
    // A failing step returns its error here, before any export file is begun.
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return groups;
    if (!is_text(stmt, 0) || !is_text(stmt, 1) || !is_text(stmt, 2) || stmt.column_type(3) != SQLITE_INTEGER)
      continue;
    // A last play that is not text becomes an empty string, which kInsertSong turns into NULL; the
    // group itself is kept.
    groups.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3),
                      is_text(stmt, 4) ? stmt.column_text(4) : std::string()});
  }
}

// Writes the groups in one transaction; answers the number of distinct singers.
Result<size_t> write_openkj_rows(catalog::Connection& out, const std::vector<SongGroup>& groups) {
  TRY_ASSIGN(catalog::Transaction tx, catalog::Transaction::begin(out));
  std::unordered_map<std::string, int64_t> singer_ids;  // by the fully lower-cased name
  TRY_ASSIGN(catalog::Statement singer, out.prepare(kInsertSinger));
  TRY_ASSIGN(catalog::Statement song, out.prepare(kInsertSong));
  for (const SongGroup& g : groups) {
    // Groups that SQL kept apart can still be one singer: "Élodie" and "ÉLODIE" share a
    // lower-cased key, so the second finds the first's id and adds just its song. The spelling met
    // first is the stored name.
    auto [it, added] = singer_ids.try_emplace(to_lower(g.singer), 0);
    if (added) {
      singer.reset();
      TRY(singer.bind_all(g.singer).run());
      // Read before the song insert below, which changes the connection's last row id.
      it->second = out.last_insert_rowid();
    }
    song.reset();
    // The filepath column refuses NULL, so a path is composed from the names: artist "Abc" and
    // title "Xyz" give "imported/Abc - Xyz.zip".
    song.bind_all(it->second, fmt::format("imported/{} - {}.zip", g.artist, g.title), g.artist, g.title, g.plays,
                  g.last_play);
    TRY(song.run());
  }
  TRY(tx.commit());
  return singer_ids.size();
}

// Built in a file beside the destination, which replaces an old export only when the new
// one is complete.
Status write_openkj_file(const std::filesystem::path& temp, const std::vector<SongGroup>& groups, size_t& singers) {
  // The lambda's scope closes the connection before the journal is removed or the caller goes on
  // with the file.
  Status written = [&]() -> Status {
    TRY_ASSIGN(catalog::Connection out, catalog::Connection::open(temp.string()));
    TRY(out.exec(kOpenKjSchema));
    TRY_ASSIGN(singers, write_openkj_rows(out, groups));
    return ok_status();
  }();
  // SQLite keeps its rollback journal beside the database under this name. There may be none after
  // a failure, so the result of unlink is ignored.
  if (!written.ok()) ::unlink((temp.string() + "-journal").c_str());
  return written;
}

Outcome export_history_openkj(CommandCall& call) {
  TRY_ASSIGN(std::filesystem::path file, destination(call));
  TRY_ASSIGN(catalog::Connection conn, open_history(call));
  TRY_ASSIGN(std::vector<SongGroup> groups, read_song_groups(conn));
  size_t singers = 0;
  // The lambda fills singers by reference while the file is being written, so the count is ready
  // for the message below.
  TRY(fill_export_file(file, [&](const std::filesystem::path& temp) { return write_openkj_file(temp, groups, singers); }));
  // The first number counts pairs of singer and song: one song sung by two singers counts as 2.
  return fmt::format("Exported {} songs across {} singers in OpenKJ format", groups.size(), singers);
}

}  // namespace

void install_history_export_commands(CommandBodies& bodies) {
  bodies.set_now("export_history_csv", export_history_csv);
  bodies.set_now("export_history_openkj", export_history_openkj);
}

}  // namespace tunevane::app::history
