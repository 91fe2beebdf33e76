// The history store on real database files: the table's shape, the rows the program
// writes, and the one-off conversion of old UTC rows to local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/history/performance_history.hpp"

namespace tunevane::app {
namespace {

using catalog::Connection;

// These tests run the history store against SQLite files in a temporary folder and read the
// results back with plain SQL. ZoneGuard fixes the process time zone while a conversion runs and
// then puts the old one back. Most cases build an older table, call
// ensure_performance_history_schema and compare the stored times with kLocalTimes, often twice,
// because a second shift is the error to catch. The guard is declared first in its tests, so it is
// destroyed last, after connections are closed and threads joined, since changing the environment
// under a running thread is not safe.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// EXPECT is used here because ASSERT can only return from a void function. The same holds for the
// query helpers below.
Connection open_db(const TempDir& dir) {
  auto conn = Connection::open((dir / "karaoke_catalog.db").string());
  EXPECT_TRUE(conn.ok()) << conn.error();
  return std::move(conn).value();
}

std::string text_of(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error();
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  // A NULL value and the text 'NULL' look the same to the caller, which is enough for the values
  // compared here.
  return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
}

std::vector<std::string> column(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error();
  while (*stmt->step()) out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
  return out;
}

// An older program's table: no gig columns, its own rows stamped in UTC, one summer and
// one winter date, so both offsets of the zone are used.
void make_old_database(Connection& conn) {
  // The first two rows take the default source 'tunevane', which marks them as the program's own.
  // The third names 'import', so its time must stay as it is although it equals Ann's.
  ASSERT_TRUE(conn.exec("CREATE TABLE performance_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "singer_name TEXT NOT NULL, artist TEXT NOT NULL DEFAULT '', title TEXT NOT NULL, "
                        "sung_at TEXT NOT NULL DEFAULT (datetime('now')), "
                        "source TEXT NOT NULL DEFAULT 'tunevane');"
                        "INSERT INTO performance_history (singer_name, title, sung_at) VALUES "
                        "('Ann', 'Summer', '2026-07-04 18:30:00'), ('Bo', 'Winter', '2026-01-15 03:00:00');"
                        "INSERT INTO performance_history (singer_name, title, sung_at, source) VALUES "
                        "('Cy', 'Imported', '2026-07-04 18:30:00', 'import');")
                  .ok());
}

// In id order: 18:30 UTC in July is 14:30 at four hours behind, 03:00 UTC on 15 January is 22:00
// the day before at five hours behind, and the imported row is unchanged.
const std::vector<std::string> kLocalTimes = {"2026-07-04 14:30:00", "2026-01-14 22:00:00", "2026-07-04 18:30:00"};

TEST(PerformanceHistoryStore, NewDatabaseGetsTheFullTableAndTheFlag) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(ensure_performance_history_schema(conn).ok());
  EXPECT_EQ(column(conn, "SELECT name FROM pragma_table_info('performance_history') ORDER BY cid"),
            (std::vector<std::string>{"id", "singer_name", "artist", "title", "sung_at", "source", "gig_id",
                                      "gig_label"}));
  // An INTEGER PRIMARY KEY needs no index of its own, so these two names are the whole list.
  EXPECT_EQ(column(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                         "'performance_history' ORDER BY name"),
            (std::vector<std::string>{"idx_perf_singer", "idx_perf_song"}));
  // The flag is set even though a new table has no rows to convert.
  EXPECT_EQ(text_of(conn, "SELECT value FROM app_settings WHERE key = 'history_localtime_v1'"), "1");
  ASSERT_TRUE(ensure_singer_log_table(conn).ok());
  ASSERT_TRUE(conn.exec("INSERT INTO singer_log (name, last_seen) VALUES ('Ann', '2026-01-01 00:00:00')").ok());
  EXPECT_FALSE(conn.exec("INSERT INTO singer_log (name, last_seen) VALUES ('ANN', '2026-01-02 00:00:00')").ok())
      << "names that differ only in letter case are one entry";
}

TEST(PerformanceHistoryStore, OldRowsMoveToLocalTimeExactlyOnce) {
  ZoneGuard zone("America/New_York");
  TempDir dir;
  Connection conn = open_db(dir);
  make_old_database(conn);
  // The second call has to find the flag and leave the rows alone. Shifting again would turn 14:30
  // into 10:30.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(ensure_performance_history_schema(conn).ok());
    EXPECT_EQ(column(conn, "SELECT sung_at FROM performance_history ORDER BY id"), kLocalTimes) << "call " << call;
  }
  // Rows from before the gig columns get NULL in both. All three results are equal, so the query
  // needs no ORDER BY.
  EXPECT_EQ(column(conn, "SELECT coalesce(gig_id, 'NULL') || coalesce(gig_label, 'NULL') FROM performance_history"),
            (std::vector<std::string>(3, "NULLNULL")));
}

// Rows of the program's own whose time cannot be read as one: they keep what they hold,
// the readable rows beside them are converted, and the history stays usable.
TEST(PerformanceHistoryStore, UnreadableOwnTimesStayAsTheyAreAndTheRestConverts) {
  ZoneGuard zone("America/New_York");
  TempDir dir;
  Connection conn = open_db(dir);
  make_old_database(conn);
  // SQLite's date functions would accept two of these: 'now' as the current moment and 2460000 as
  // a Julian day. Converting them would replace the stored value with an invented time. For 'last
  // Friday' they give NULL, which the NOT NULL column refuses.
  ASSERT_TRUE(conn.exec("INSERT INTO performance_history (singer_name, title, sung_at) VALUES "
                        "('Di', 'Garbled', 'last Friday'), ('Ed', 'Half', '2026-07-04 9pm'), "
                        "('Fa', 'Number', 2460000), ('Gu', 'Keyword', 'now'), ('Ha', 'Empty', ''), "
                        "('Io', 'DateOnly', '2026-07-04')")
                  .ok());
  for (int call = 0; call < 2; ++call) {
    Status st = ensure_performance_history_schema(conn);
    ASSERT_TRUE(st.ok()) << "call " << call << ": " << st.error();
    std::vector<std::string> expected = kLocalTimes;
    // Only the last of the six changes: a bare date reads as midnight UTC, and four hours earlier
    // is 20:00 on 3 July.
    for (const char* kept : {"last Friday", "2026-07-04 9pm", "2460000", "now", "", "2026-07-03 20:00:00"})
      expected.emplace_back(kept);
    EXPECT_EQ(column(conn, "SELECT CAST(sung_at AS TEXT) FROM performance_history ORDER BY id"), expected)
        << "call " << call;
  }
  EXPECT_EQ(text_of(conn, "SELECT value FROM app_settings WHERE key = 'history_localtime_v1'"), "1");
  EXPECT_TRUE(insert_performance_rows(conn, {"Ann"}, "A", "After", std::nullopt).ok());
}

TEST(PerformanceHistoryStore, TwoFirstCallsAtOnceConvertOnce) {
  ZoneGuard zone("America/New_York");
  TempDir dir;
  {
    // The block closes this connection before the threads open theirs. WAL mode is recorded in the
    // database file, so it still applies to them.
    Connection conn = open_db(dir);
    make_old_database(conn);
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL").ok());
  }
  std::vector<std::thread> callers;
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so no lock is needed. The elements are read after the joins.
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    callers.emplace_back([&, i] {
      Connection conn = open_db(dir);
      if (Status st = ensure_performance_history_schema(conn); !st.ok()) errors[i] = st.error();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  Connection conn = open_db(dir);
  // Four calls that each shifted the rows would leave them many hours early, so equality here
  // means one conversion took effect.
  EXPECT_EQ(column(conn, "SELECT sung_at FROM performance_history ORDER BY id"), kLocalTimes);
}

TEST(PerformanceHistoryStore, FailedFlagWriteLeavesTheRowsUnshifted) {
  ZoneGuard zone("America/New_York");
  TempDir dir;
  Connection conn = open_db(dir);
  make_old_database(conn);
  // The settings table is made beforehand so that a trigger can refuse inserts into it. This makes
  // the flag write fail while the history table itself stays writable.
  ASSERT_TRUE(conn.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "CREATE TRIGGER refuse_flag BEFORE INSERT ON app_settings "
                        "BEGIN SELECT RAISE(ABORT, 'flag refused'); END;")
                  .ok());
  Status failed = ensure_performance_history_schema(conn);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("flag refused"), std::string::npos);
  // Times and flag must change together. Shifted rows without a flag would be shifted again by the
  // next call.
  EXPECT_EQ(column(conn, "SELECT sung_at FROM performance_history WHERE source = 'tunevane' ORDER BY id"),
            (std::vector<std::string>{"2026-07-04 18:30:00", "2026-01-15 03:00:00"}));

  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_flag").ok());
  // With the trigger gone the same call succeeds, so a failed attempt does not block a later one.
  ASSERT_TRUE(ensure_performance_history_schema(conn).ok());
  EXPECT_EQ(column(conn, "SELECT sung_at FROM performance_history ORDER BY id"), kLocalTimes);
}

TEST(PerformanceHistoryStore, RecordedRowsAreTrimmedStampedAndCarryTheGig) {
  TempDir dir;
  const std::string path = (dir / "karaoke_catalog.db").string();
  // Each singer gets a row of their own with the same song and gig. The name made only of blanks
  // and a tab gets none, so this call adds two rows.
  record_performance(path, {"  Ann ", " \t ", "Bo"}, "  Queen ", " Bohemian Rhapsody  ", HistoryGig{"g1", "Friday"});
  record_performance(path, {"Cy"}, "", "Solo", std::nullopt);
  Connection conn = open_db(dir);
  // Joining text with NULL gives NULL in SQLite, so coalesce keeps Cy's row, which has no gig,
  // readable. Its empty artist shows as two bars side by side.
  EXPECT_EQ(column(conn, "SELECT singer_name || '|' || artist || '|' || title || '|' || source || '|' || "
                         "coalesce(gig_id, 'NULL') || '|' || coalesce(gig_label, 'NULL') "
                         "FROM performance_history ORDER BY id"),
            (std::vector<std::string>{"Ann|Queen|Bohemian Rhapsody|tunevane|g1|Friday",
                                      "Bo|Queen|Bohemian Rhapsody|tunevane|g1|Friday", "Cy||Solo|tunevane|NULL|NULL"}));
  // Local time, as SQLite writes it: text order is time order.
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM performance_history WHERE sung_at GLOB "
                          "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' AND "
                          "abs(strftime('%s', sung_at) - strftime('%s', 'now', 'localtime')) < 120"),
            "3");
}

}  // namespace
}  // namespace tunevane::app
