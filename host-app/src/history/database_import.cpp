// Singer history out of SQLite databases: OpenKJ's history tables, or the table whose
// column names look most like a singer history. The file is opened read-only; every
// name taken from it enters SQL only as a quoted identifier.
#include <fmt/format.h>

#include <array>
#include <functional>

#include "catalog/sqlite.hpp"
#include "common/text.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

using catalog::Connection;
using catalog::Statement;

// Table names are unique within a database, so the result is 2 exactly when both tables exist.
constexpr std::string_view kOpenKjTableCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table'\n"
    "AND name IN ('historySingers','historySongs')";

// COALESCE matters because text_column turns NULL into none, and read_openkj drops a row for that.
// The inner join leaves out songs whose singer no longer exists. The column order is the one
// read_openkj relies on by number.
constexpr std::string_view kOpenKjRows =
    "SELECT hs.name, COALESCE(h.artist, ''), COALESCE(h.title, ''),\n"
    "COALESCE(h.lastplay, ''), COALESCE(h.plays, 1)\n"
    "FROM historySongs h\n"
    "JOIN historySingers hs ON hs.id = h.historySinger";

// Doubling the inner quotes keeps a name from ending the identifier early: my"table becomes
// "my""table".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// A column as text, or none when it holds anything but well-formed UTF-8 text.
std::optional<std::string> text_column(const Statement& stmt, int col) {
  // The type is tested before the text is fetched, because SQLite would convert a number to text
  // on request. A date stored as a number therefore counts as none.
  if (stmt.column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string text = stmt.column_text(col);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// NULL, text and floating-point values count as one play, so "3" stored as text gives 1. Integers
// pass unchanged, zero and negative ones included.
int64_t plays_column(const Statement& stmt, int col) {
  return stmt.column_type(col) == SQLITE_INTEGER ? stmt.column_int64(col) : 1;
}

// Steps to the end, handing each row to `read`; a failing step ends the walk quietly.
void for_each_row(Statement& stmt, const std::function<void(const Statement&)>& read) {
  // A failing step looks the same as the end of the data, so callers keep the rows read so far and
  // cannot tell that some are absent. `read` must copy what it needs, as the next step replaces
  // the current row.
  for (;;) {
    Result<bool> row = stmt.step();
    if (!row.ok() || !*row) return;
    read(stmt);
  }
}

// A failure to prepare is reported as an unknown schema and does not fall back to guessing by
// column names.
Result<ImportedHistory> read_openkj(Connection& conn) {
  Result<Statement> stmt = conn.prepare(kOpenKjRows);
  if (!stmt.ok()) return make_error(fmt::format("Unrecognized OpenKJ schema: {}", stmt.error()));
  ImportedHistory out{{}, "OpenKJ history database"};
  for_each_row(*stmt, [&](const Statement& s) {
    std::array<std::optional<std::string>, 4> text;
    for (int col = 0; col < 4; ++col) {
      text[col] = text_column(s, col);
      // Leaves the lambda, not the walk: this row is dropped and the next one is read.
      if (!text[col]) return;
    }
    // Qt stores the time as "2024-03-09T21:15:00.000"; it is brought into the form the
    // program's own rows have, so it sorts among them and reports read its hour.
    out.rows.push_back({*text[0], *text[1], *text[2], normalize_lastplay(trim(*text[3])), plays_column(s, 4)});
  });
  return out;
}

// Singer and title are required; matched_row_query puts a literal in place of each of the others
// that is absent.
struct HistoryColumns {
  std::string singer, title;
  std::optional<std::string> artist, date, plays;
};

using NameTest = std::function<bool(std::string_view)>;

// The lambda keeps the view and not a copy of the word, so the word must outlive the test. The
// callers pass string literals.
NameTest equals(std::string_view word) {
  return [word](std::string_view name) { return name == word; };
}
NameTest contains(std::string_view word) {
  return [word](std::string_view name) { return name.find(word) != std::string_view::npos; };
}

// The values index both role_tests() and the array in match_columns, so the order here must follow
// the order of the test lists. kRoleCount has to stay last, as it gives their size.
enum MatchRole { kSinger, kTitle, kArtist, kDate, kPlays, kRoleCount };

const std::array<std::vector<NameTest>, kRoleCount>& role_tests() {
  // The tests expect names already in lower case. Within a role the tests are alternatives without
  // rank: whichever column passes one of them first, in table order, takes the role.
  static const std::array<std::vector<NameTest>, kRoleCount> tests = {{
      {contains("singer"), equals("handle"), equals("name"), contains("performer")},
      {equals("song"), equals("title"), contains("songtitle"), contains("song_title"), contains("songname")},
      {contains("artist")},
      {[](std::string_view n) { return contains("last")(n) && contains("play")(n); }, contains("date"),
       contains("sung"), equals("time"), equals("timestamp")},
      {equals("plays"), contains("count"), contains("times")},
  }};
  return tests;
}

Result<std::vector<std::string>> column_names(Connection& conn, const std::string& table) {
  TRY_ASSIGN(Statement stmt, conn.prepare("PRAGMA table_info(" + quote_identifier(table) + ")"));
  std::vector<std::string> names;
  for_each_row(stmt, [&](const Statement& s) {
    if (std::optional<std::string> name = text_column(s, 1)) names.push_back(std::move(*name));
  });
  return names;
}

// Each role goes to the first column that fits. With columns "name" and "singer" in that order,
// "name" becomes the singer. Roles are filled independently, so "singer_count" can serve as both
// singer and plays.
std::optional<HistoryColumns> match_columns(const std::vector<std::string>& names) {
  std::array<std::optional<std::string>, kRoleCount> found;
  for (const std::string& name : names) {
    const std::string lower = to_lower(name);
    for (int role = 0; role < kRoleCount; ++role) {
      if (found[role]) continue;
      for (const NameTest& test : role_tests()[role]) {
        if (test(lower)) {
          // Keeps the name as the database spells it; the lower-case copy is for testing.
          found[role] = name;
          break;
        }
      }
    }
  }
  if (!found[kSinger] || !found[kTitle]) return std::nullopt;
  return HistoryColumns{*found[kSinger], *found[kTitle], found[kArtist], found[kDate], found[kPlays]};
}

// A table that cannot be counted yields 0, which makes import_history_database pass over it and go
// on with the others.
int64_t count_rows(Connection& conn, const std::string& table) {
  Result<std::optional<int64_t>> count = conn.query_int64("SELECT COUNT(*) FROM " + quote_identifier(table));
  return count.ok() && *count ? **count : 0;
}

// Literals fill the gaps so that the result has five columns in fixed places. Without artist, date
// and plays columns, table "t" gives SELECT "singer", '', "title", '', 1 FROM "t".
std::string matched_row_query(const std::string& table, const HistoryColumns& c) {
  auto or_literal = [](const std::optional<std::string>& column, const char* literal) {
    return column ? quote_identifier(*column) : std::string(literal);
  };
  return "SELECT " + quote_identifier(c.singer) + ", " + or_literal(c.artist, "''") + ", " + quote_identifier(c.title) +
         ", " + or_literal(c.date, "''") + ", " + or_literal(c.plays, "1") + " FROM " + quote_identifier(table);
}

struct FoundTable {
  std::string name;
  std::vector<ImportedPerformance> rows;
};

// Chooses among the tables with usable columns by row count. An empty optional means that none
// qualified, which the caller words as an error of its own.
Result<std::optional<FoundTable>> import_history_database(Connection& conn) {
  TRY_ASSIGN(Statement tables,
             conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
  std::vector<std::string> names;
  for_each_row(tables, [&](const Statement& s) {
    if (std::optional<std::string> name = text_column(s, 0)) names.push_back(std::move(*name));
  });

  std::optional<std::pair<std::string, HistoryColumns>> chosen;
  int64_t chosen_count = 0;
  for (const std::string& table : names) {
    TRY_ASSIGN(std::vector<std::string> columns, column_names(conn, table));
    std::optional<HistoryColumns> matched = match_columns(columns);
    if (!matched) continue;
    const int64_t count = count_rows(conn, table);
    // Empty tables never qualify, and the strict comparison lets the earlier table win a tie: with
    // 40, 120 and 120 rows the second is taken.
    if (count >= 1 && (!chosen || count > chosen_count)) {
      chosen.emplace(table, std::move(*matched));
      chosen_count = count;
    }
  }
  if (!chosen) return std::optional<FoundTable>{};

  TRY_ASSIGN(Statement rows, conn.prepare(matched_row_query(chosen->first, chosen->second)));
  FoundTable found{chosen->first, {}};
  for_each_row(rows, [&](const Statement& s) {
    // More lenient than read_openkj: a value that is not valid text becomes empty and the row
    // stays, even if it is the singer or the title. The date is passed on as stored.
    auto text = [&](int col) { return text_column(s, col).value_or(""); };
    found.rows.push_back({text(0), text(1), text(2), text(3), plays_column(s, 4)});
  });
  return std::optional<FoundTable>(std::move(found));
}

}  // namespace

Result<ImportedHistory> import_sqlite_history_file(const std::string& path) {
  Result<Connection> opened = Connection::open_read_only(path);
  if (!opened.ok()) return make_error(fmt::format("Could not open database: {}", opened.error()));
  Connection conn = std::move(*opened);

  TRY_ASSIGN(std::optional<int64_t> openkj_tables, conn.query_int64(kOpenKjTableCount));
  // With just one of the two tables present, the file is still searched for a table with fitting
  // columns.
  if (openkj_tables == 2) return read_openkj(conn);

  TRY_ASSIGN(std::optional<FoundTable> found, import_history_database(conn));
  if (!found)
    return make_error(
        "This database has no recognizable singer-history table. If the app can export CSV, import that instead.");
  return ImportedHistory{std::move(found->rows), fmt::format("SQLite database (table \"{}\")", found->name)};
}

}  // namespace tunevane::app::history
