// A singer's history, the stage-name archive, past singers, analytics, songs found by
// artist and title, and the history export, all on one shared history in a real
// catalog file.
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "history_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

// Runs the app's history commands against one small, fixed history and compares their JSON replies
// and exported files with exact expectations. SetUp fills performances, the singer log and the
// song library before each test, so every expected count below is worked out from those rows. A
// test may add rows of its own, which raises its totals: the CSV test expects 9 performances where
// the analytics test expects 8. Replies come through ok(), refusals through error(), and the two
// export tests read the written file back with other readers.
class HistoryQueries : public HistoryApp {
 protected:
  void SetUp() override {
    HistoryApp::SetUp();
    // The first three rows are one song by one singer in three spellings each, so a query that
    // compares exactly would count them apart. With the fourth row Ann has 4 performances of 2
    // songs.
    own_row("Ann", "Abba", "Dancing Queen", "2024-03-01 20:00:00");
    own_row("ann", "Abba", "Dancing Queen", "2024-03-02 20:00:00");
    own_row("ANN", "ABBA", "dancing queen", "2024-03-03 21:00:00");
    own_row("Ann", "Queen", "Bohemian Rhapsody", "2024-03-02 21:00:00");
    own_row("Bob", "", "Yesterday", "2024-03-03 20:30:00");
    own_row("Zoë", "Queen", "Bohemian Rhapsody", "2024-03-03 22:00:00");
    own_row("ZOË", "Toto", "Africa", "2024-03-01 19:00:00");
    // These rows hold the awkward values: a performance and a log entry with an empty date, a log
    // count that is text, and library artists that differ in case or carry a leading space. The
    // songs get ids 1 to 5 in this order, which the lookup tests rely on.
    sql("INSERT INTO performance_history (singer_name, artist, title, sung_at, source) "
        "VALUES ('Old', 'X', 'Y', '', 'import');"
        "INSERT INTO singer_log (name, last_seen, times_seen) VALUES ('Ann', '2024-03-03 20:00:00', 3),"
        "  ('Bob', '2024-03-04 18:00:00', 1), ('Old', '', 1), ('Bad', '2024-01-01', 'many');"
        "INSERT INTO songs (artist, title, filename, filepath, is_default_version) VALUES"
        "  ('ABBA', 'Dancing Queen', 'a.zip', 'ABBA/first.zip', 0),"
        "  ('abba', 'dancing queen', 'b.zip', 'ABBA/default.zip', 1),"
        "  ('Queen', 'Bohemian Rhapsody', 'c.zip', 'Queen/br.zip', 0),"
        "  ('Queen', 'Bohemian Rhapsody', 'd.zip', 'Queen/br2.zip', 0),"
        "  (' Toto', 'Africa', 'e.zip', 'Toto/padded.zip', 1);");
  }
};

// A song's group shows the spelling of its latest performance, here the ANN row of March 3. Its
// file is the default version if there is one, even with a higher id (default.zip over first.zip),
// otherwise the first added (br.zip over br2.zip).
TEST_F(HistoryQueries, OneSingersSongsAndPerformances) {
  EXPECT_EQ(ok("get_singer_history_stats", {{"singerName", "  ann "}}), json::parse(R"([
      {"song_artist":"ABBA","song_title":"dancing queen","times_sung":3,"last_sung":"2024-03-03 21:00:00",
       "filepath":"ABBA/default.zip"},
      {"song_artist":"Queen","song_title":"Bohemian Rhapsody","times_sung":1,"last_sung":"2024-03-02 21:00:00",
       "filepath":"Queen/br.zip"}])"));
  // Case folding covers ASCII letters only: Ë and ë stay different, so this singer has Africa
  // alone and not Bohemian Rhapsody.
  EXPECT_EQ(ok("get_singer_history_stats", {{"singerName", "ZOË"}}).size(), 1u);  // not Zoë
  EXPECT_EQ(ok("get_singer_history_stats", {{"singerName", "  "}}), json::array());

  json rows = ok("history_for_singer", {{"name", "ANN"}});
  ASSERT_EQ(rows.size(), 4u);
  // The list runs oldest first and gives each performance in its own spelling, unlike the grouped
  // statistics above.
  EXPECT_EQ(rows[0], json::parse(R"({"artist":"Abba","title":"Dancing Queen","sung_at":"2024-03-01 20:00:00"})"));
  EXPECT_EQ(rows[3]["sung_at"], "2024-03-03 21:00:00");
  EXPECT_EQ(ok("stage_name_history_count", {{"name", " ann"}}), 4);
  EXPECT_EQ(ok("stage_name_history_count", {{"name", " "}}), 0);
  EXPECT_EQ(ok("history_for_singer", {{"name", " \t"}}), json::array());
}

TEST_F(HistoryQueries, ArchivingMovesANameAndItsLogEntry) {
  // The archive name takes the spelling of the request after trimming, so " ann " gives a
  // lower-case "ann" although the log entry says "Ann".
  const std::string archived = "ann (archived " + local_date_label(utc_now()) + ")";
  EXPECT_EQ(ok("archive_stage_name_history", {{"name", " ann "}}), 4);
  EXPECT_EQ(ok("stage_name_history_count", {{"name", "Ann"}}), 0);
  EXPECT_EQ(ok("stage_name_history_count", {{"name", archived}}), 4);
  // The same name archived again that day joins the archive; its new log entry goes.
  own_row("Ann", "New", "Night", "2024-04-01 20:00:00");
  sql("INSERT INTO singer_log (name, last_seen) VALUES ('Ann', '2024-04-01 20:00:00')");
  // This request would spell the archive "Ann (archived ...)", yet its row is counted with the
  // four under "ann (archived ...)". The log entry keeps the values of the first archiving: 3
  // times seen, last on March 3.
  EXPECT_EQ(ok("archive_stage_name_history", {{"name", "Ann"}}), 1);
  EXPECT_EQ(ok("stage_name_history_count", {{"name", archived}}), 5);
  json past = ok("get_past_singers");
  // The entry with a text in its count is left out; the undated singer comes last.
  EXPECT_EQ(past, json::parse(R"([{"name":"Bob","last_seen":"2024-03-04 18:00:00","times_seen":1},)"
                              R"({"name":")" + archived + R"(","last_seen":"2024-03-03 20:00:00","times_seen":3},)"
                              R"({"name":"Old","last_seen":"","times_seen":1}])"));
  EXPECT_EQ(ok("archive_stage_name_history", {{"name", "Nobody"}}), 0);
}

TEST_F(HistoryQueries, AnalyticsAndDetailAgree) {
  // Eight performances are the seven own rows plus the imported one. Names and songs are grouped
  // without regard to ASCII case, so Ann's three spellings are one singer and ABBA's three rows
  // one song.
  const json all = ok("get_analytics");
  EXPECT_EQ(all["total_performances"], 8);
  EXPECT_EQ(all["distinct_singers"], 5);  // Zoë and ZOË are two
  EXPECT_EQ(all["distinct_songs"], 5);
  EXPECT_EQ(all["library_songs"], 5);
  EXPECT_EQ(all["nights"], 3);  // the undated row is on no night
  EXPECT_EQ(all["recent_nights"], json::parse(R"([{"date":"2024-03-01","performances":2,"singers":2},)"
                                              R"({"date":"2024-03-02","performances":2,"singers":1},)"
                                              R"({"date":"2024-03-03","performances":3,"singers":3}])"));
  // The first title is left unchecked apart from its place, as Dancing Queen was sung in several
  // spellings. Songs with equal counts follow by title: ordering by artist would put Yesterday,
  // with its empty artist, before Africa.
  std::vector<std::string> titles;
  for (const json& song : all["top_songs"]) titles.push_back(song["title"].get<std::string>() + "=" + song["n"].dump());
  EXPECT_EQ(titles[1], "Bohemian Rhapsody=2");
  EXPECT_EQ(std::vector<std::string>(titles.begin() + 2, titles.end()),
            (std::vector<std::string>{"Africa=1", "Y=1", "Yesterday=1"}));
  EXPECT_EQ(all["top_artists"].size(), 4u);  // the empty artist forms no entry
  EXPECT_EQ(all["top_singers"][0]["n"], 4);

  // A null date asks for the whole history, so its totals and top lists must equal those of
  // get_analytics, under shorter names for the totals.
  const json detail = ok("get_history_detail", {{"date", nullptr}});
  EXPECT_EQ(detail["date"], nullptr);
  for (const auto& [whole, scoped] : {std::pair{"total_performances", "performances"},
                                      std::pair{"distinct_singers", "singers"}, std::pair{"distinct_songs", "songs"}})
    EXPECT_EQ(all[whole], detail[scoped]) << scoped;
  for (const char* list : {"top_songs", "top_artists", "top_singers"}) EXPECT_EQ(all[list], detail[list]) << list;
  EXPECT_EQ(detail["all_nights"].size(), 3u);
  // Nights are listed newest first here, while recent_nights above runs oldest first.
  EXPECT_EQ(detail["all_nights"][0]["date"], "2024-03-03");
  ASSERT_EQ(detail["log"].size(), 8u);
  EXPECT_EQ(detail["log"][0]["sung_at"], "2024-03-03 22:00:00");
  EXPECT_EQ(detail["log"][7], json::parse(R"({"singer":"Old","artist":"X","title":"Y","sung_at":"","source":"import"})"));

  const json night = ok("get_history_detail", {{"date", "2024-03-03"}});
  EXPECT_EQ(night["performances"], 3);
  EXPECT_EQ(night["singers"], 3);
  // The log of one night runs in singing order, so Bob at 20:30 leads. The log of the whole
  // history is newest first, with the undated row at its end.
  EXPECT_EQ(night["log"][0]["singer"], "Bob");
  EXPECT_EQ(night["log"][0]["source"], "tunevane");
  // A text that is not a plain date matches no night. It must not fall back to the whole history,
  // which only null selects, and the list of nights stays complete.
  for (const char* other : {"03/03/2024", "all", "", "2024-03-03 21:00:00"}) {
    const json none = ok("get_history_detail", {{"date", other}});
    EXPECT_EQ(none["date"], other);
    EXPECT_EQ(none["performances"], 0);
    EXPECT_EQ(none["log"], json::array());
    EXPECT_EQ(none["all_nights"].size(), 3u);
  }
}

TEST_F(HistoryQueries, SongsFoundByArtistAndTitleWithinTheLimits) {
  // Each pair gets its answer at its own position, repeats included. The request is trimmed but
  // the library is not, so "Toto" misses the stored " Toto", and "Ábba" misses because accents
  // count.
  json pairs = json::array({json::array({"  abba ", "DANCING QUEEN"}), json::array({"Ábba", "Dancing Queen"}),
                            json::array({"Toto", "Africa"}), json::array({"Queen", " Bohemian Rhapsody"}),
                            json::array({"  abba ", "DANCING QUEEN"})});
  EXPECT_EQ(ok("resolve_song_ids_by_meta", {{"pairs", pairs}}), json::parse("[[1,2],[],[],[3,4],[1,2]]"));
  EXPECT_EQ(ok("resolve_songs_by_meta", {{"pairs", pairs}}),
            json::parse(R"(["ABBA/default.zip","","","Queen/br.zip","ABBA/default.zip"])"));
  EXPECT_EQ(ok("resolve_songs_by_meta", {{"pairs", json::array()}}), json::array());
  json many = json::array();
  // A request over the limit is cut rather than refused: 501 pairs give 500 id lists, or 200
  // paths. A caller with more pairs has to send them in batches.
  for (int i = 0; i < 501; ++i) many.push_back(json::array({"Queen", "Bohemian Rhapsody"}));
  EXPECT_EQ(ok("resolve_song_ids_by_meta", {{"pairs", many}}).size(), 500u);
  EXPECT_EQ(ok("resolve_songs_by_meta", {{"pairs", many}}).size(), 200u);
  EXPECT_NE(error("resolve_songs_by_meta", {{"pairs", json::array({json::array({"only one"})})}}), "");
}

TEST_F(HistoryQueries, HistoryCsvReadsBackThroughPythonsCsv) {
  // The title holds quotes, a line feed and a lone carriage return, each of which a CSV writer
  // must enclose in quotes for the field to stay whole.
  own_row("Dee", "Artist, With Comma", "Say \"Hi\"\nthen\rleave", "2024-03-05 20:00:00");
  const fs::path out = dir_ / "history.csv";
  std::ofstream(out) << "old content that must go\n";
  EXPECT_EQ(ok("export_history_csv", {{"destPath", out.string()}}), "Exported 9 performances to CSV");
  // Opening with newline='' keeps Python from translating the line breaks inside the field. The
  // printed names pin the order: the undated row first, then by time.
  EXPECT_EQ(run_python(R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
assert rows[0] == ['singer', 'artist', 'title', 'sung_at'], rows[0]
assert rows[1] == ['Old', 'X', 'Y', ''], rows[1]
assert ['Dee', 'Artist, With Comma', 'Say "Hi"\nthen\rleave', '2024-03-05 20:00:00'] in rows, rows
print([r[0] for r in rows[1:]])
)",
                       {out.string()}),
            "['Old', 'ZOË', 'Ann', 'ann', 'Ann', 'Bob', 'ANN', 'Zoë', 'Dee']\n");
}

TEST_F(HistoryQueries, OpenKjExportHasThePeersSchemaAndComesBackIn) {
  // This is Ann's fourth Dancing Queen. The export has one song row per singer and song: two for
  // Ann, one each for Bob and Old, two for Zoë. Four singers means Zoë and ZOË are merged here,
  // though the analytics count them as two.
  own_row("Ann", "abba", "DANCING QUEEN", "2024-03-04 20:00:00");
  const fs::path out = dir_ / "openkj.sqlite";
  std::ofstream(out) << "an old file";
  EXPECT_EQ(ok("export_history_openkj", {{"destPath", out.string()}}),
            "Exported 6 songs across 4 singers in OpenKJ format");
  Result<catalog::Connection> peer = catalog::Connection::open_read_only(out.string());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->query_int64("PRAGMA user_version")->value_or(0), 106);
  // The name patterns leave out the index SQLite creates itself for the UNIQUE column, whose name
  // starts with sqlite_ and which has no SQL text.
  auto schema = peer->prepare("SELECT sql FROM sqlite_master WHERE name LIKE 'history%' OR name LIKE 'idx%' ORDER BY name");
  std::string sql_text;
  while (*schema->step()) sql_text += schema->column_text(0) + "\n";
  EXPECT_EQ(sql_text,
            "CREATE TABLE historySingers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)\n"
            "CREATE TABLE historySongs(id INTEGER PRIMARY KEY AUTOINCREMENT, historySinger INT NOT NULL, filepath TEXT "
            "NOT NULL, artist TEXT, title TEXT, songid TEXT, keychange INT DEFAULT(0), plays INT DEFAULT(0), lastplay "
            "TIMESTAMP)\n"
            "CREATE INDEX idx_historySinger on historySongs(historySinger)\n");
  auto dq = peer->prepare(
      "SELECT s.name, lower(h.filepath), h.plays, h.lastplay, h.keychange FROM historySongs h "
      "JOIN historySingers s ON s.id = h.historySinger WHERE h.title = 'Dancing Queen' COLLATE NOCASE");
  ASSERT_TRUE(*dq->step());
  // Of the three spellings the export keeps ANN, which is neither the earliest nor the latest
  // row's.
  EXPECT_EQ(dq->column_text(0), "ANN");
  // The path is built from artist and title and is not the library's ABBA/default.zip.
  // Lower-casing it leaves open which spelling was used.
  EXPECT_EQ(dq->column_text(1), "imported/abba - dancing queen.zip");
  // The counts must add up to the performances: 4 here and 1 for each of the other five songs make
  // the 9 that the import below reports.
  EXPECT_EQ(dq->column_int64(2), 4);
  EXPECT_EQ(dq->column_text(3), "2024-03-04 20:00:00");
  EXPECT_EQ(dq->column_int64(4), 0);
  // The undated performance is written as NULL, not as an empty text.
  EXPECT_EQ(peer->query_int64("SELECT COUNT(*) FROM historySongs WHERE lastplay IS NULL")->value_or(0), 1);

  // The file is a history this program imports again.
  EXPECT_EQ(ok("import_history_file", {{"filePath", out.string()}})["performances"], 9);

  // The skip ends the test, so it stands after all checks that need no Qt.
  if (std::system("/usr/bin/python3 -c 'import PyQt5.QtSql' 2>/dev/null") != 0)
    GTEST_SKIP() << "PyQt5's QtSql is not installed: Qt's own reading of the dates is not checked";
  // Qt prints an empty string for a date it cannot parse, so the T form in the expected output
  // shows that the stored text with its space was understood.
  EXPECT_EQ(run_python(R"(
import sys
from PyQt5.QtCore import QCoreApplication, QDateTime, Qt
from PyQt5.QtSql import QSqlDatabase, QSqlQuery
app = QCoreApplication(sys.argv)
db = QSqlDatabase.addDatabase('QSQLITE')
db.setDatabaseName(sys.argv[1])
assert db.open()
q = QSqlQuery("SELECT lastplay FROM historySongs WHERE lastplay IS NOT NULL ORDER BY lastplay DESC LIMIT 1", db)
assert q.next()
print(QDateTime.fromString(q.value(0), Qt.ISODate).toString(Qt.ISODate))
)",
                       {out.string()}),
            "2024-03-04T20:00:00\n");
}

}  // namespace
}  // namespace tunevane::app::testing
