// History import through the program's commands into a real catalog file: every kind of
// file the import reads or refuses, folders, and how the rows are stored.
#include <gtest/gtest.h>

#include <sstream>

#include "history_test_support.hpp"
#include "host-app/history/history_import.hpp"
#include "host-app/history/imported_history.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

// Sends history files through the import commands and checks three things: the answered summary or
// error text, the rows left in performance_history, and the per-singer entries in singer_log.
// Tests take prepared files from kHistoryData or write their own into a TempDir, import them
// through the two helpers here, then query the catalog directly. Two tests also call the history
// functions without a command, for inputs that are easier to hand over as values. Counts such as
// zero rows after a refusal hold only because a test starts with empty history tables, so setup
// rows must be included in the expected numbers.
class HistoryImport : public HistoryApp {
 protected:
  json import_file(const fs::path& path) { return ok("import_history_file", {{"filePath", path.string()}}); }
  std::string refuse_file(const fs::path& path) { return error("import_history_file", {{"filePath", path.string()}}); }
};

// Within a summary, "performances" counts stored plays rather than lines of the file, and
// "undated" is repeated in "detail" only when it is above zero.
TEST_F(HistoryImport, AnswersTheSummaryOfEachReadableKind) {
  // The JSON objects compare by content, not by key order, which is why the order of the keys
  // needs its own check on the raw text at the end.
  struct Case {
    const char* file;
    json summary;
  } cases[] = {
      {"openkj_history.db",
       {{"performances", 6},
        {"singers", 3},
        {"detail",
         "Imported 6 performances for 3 singers (OpenKJ history database); 1 without a readable date, left out of "
         "nightly reports"},
        {"undated", 1}}},
      {"regular_singers.json",
       {{"performances", 4},
        {"singers", 2},
        {"detail",
         "Imported 4 performances for 2 singers (OpenKJ Regular Singers export (2 singers)); 1 without a readable "
         "date, left out of nightly reports"},
        {"undated", 1}}},
      {"regular_singers_de.json",
       {{"performances", 2},
        {"singers", 1},
        {"detail", "Imported 2 performances for 1 singers (OpenKJ Regular Singers export (1 singers))"},
        {"undated", 0}}},
      {"export_utf16le.csv",
       {{"performances", 3},
        {"singers", 2},
        {"detail", "Imported 3 performances for 2 singers (CSV export)"},
        {"undated", 0}}},
      {"export_utf16be.tsv",
       {{"performances", 3},
        {"singers", 2},
        {"detail", "Imported 3 performances for 2 singers (TSV export)"},
        {"undated", 0}}},
      {"export_semicolon.csv",
       {{"performances", 2},
        {"singers", 2},
        {"detail",
         "Imported 2 performances for 2 singers (semicolon-separated export); 2 without a readable date, left out of "
         "nightly reports"},
        {"undated", 2}}},
      {"export_pipe.txt",
       {{"performances", 4},
        {"singers", 1},
        {"detail",
         "Imported 4 performances for 1 singers (pipe-separated export); 4 without a readable date, left out of "
         "nightly reports"},
        {"undated", 4}}},
  };
  // The files go into one catalog one after another with nothing cleared between them, so a
  // summary must count just its own file. The pipe-separated file is imported a second time below
  // and still answers 4, so rows already stored do not lower the count.
  for (const Case& c : cases) EXPECT_EQ(import_file(kHistoryData / c.file), c.summary) << c.file;
  // The summary's keys in the order the front end shows them.
  EXPECT_EQ(call(*app_, "import_history_file", {{"filePath", (kHistoryData / "export_pipe.txt").string()}}).json_text,
            R"({"performances":4,"singers":1,"detail":"Imported 4 performances for 1 singers (pipe-separated export); 4 )"
            R"(without a readable date, left out of nightly reports","undated":4})");
}

// Follows the rows of one OpenKJ database into both tables, where the summary test looks only at
// the totals.
TEST_F(HistoryImport, PeerDatabaseRowsGetTheProgramsDateForm) {
  import_file(kHistoryData / "openkj_history.db");
  // A song with several plays becomes that many identical rows: Ann's three for Bohemian Rhapsody,
  // plus one each for Waterloo, Africa and La Vie en rose, make the 6 performances of the summary.
  // Bob's empty date field is the one undated row.
  EXPECT_EQ(history_rows(), (std::vector<std::string>{
                                "Ann|Queen|Bohemian Rhapsody|2024-03-09 21:15:00.000|import",
                                "Ann|Queen|Bohemian Rhapsody|2024-03-09 21:15:00.000|import",
                                "Ann|Queen|Bohemian Rhapsody|2024-03-09 21:15:00.000|import",
                                "Ann|ABBA|Waterloo|2024-03-10 20:05:30.000|import",
                                "Bob|Toto|Africa||import",
                                "Émile|Édith Piaf|La Vie en rose|2023-12-31 23:59:59.000|import",
                            }));
  // A date the database can read: the night's views find these rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM performance_history WHERE date(sung_at) = '2024-03-09'"), 3);
  // A singer known only from undated rows has no last visit rather than the import's time.
  auto log = db_.prepare("SELECT name, last_seen, times_seen FROM singer_log ORDER BY name");
  std::vector<std::string> entries;
  // The step result is dereferenced to a bool that is true while there is a row, so the loop ends
  // after the last singer.
  while (*log->step())
    entries.push_back(log->column_text(0) + "|" + log->column_text(1) + "|" + log->column_text(2));
  // Ann has four performances yet times_seen is 1: a singer new to the log gets one visit per
  // import, not one per song. Her last_seen is the later of her two dates. Émile sorts last
  // because the bytes of É come after the ASCII letters.
  EXPECT_EQ(entries, (std::vector<std::string>{"Ann|2024-03-10 20:05:30.000|1", "Bob||1",
                                               "Émile|2023-12-31 23:59:59.000|1"}));
}

TEST_F(HistoryImport, RefusesWhatItCannotReadWithAdvice) {
  TempDir dir;
  // Each of these streams is a temporary that closes at the end of its statement, so the file is
  // complete on disk before an import opens it.
  std::ofstream(dir / "empty.txt") << "";
  std::ofstream(dir / "root.json") << R"({"singers": []})";
  std::ofstream(dir / "no_title.csv") << "singer,artist\nAnn,Queen\n";
  std::ofstream(dir / "header_only.csv") << "singer,title\n";
  // The explicit length 16 keeps the NUL that ends SQLite's file signature; without it the string
  // would stop at 15 characters. With a whole signature followed by filler, the refusal is
  // SQLite's own message.
  std::ofstream(dir / "junk.db") << std::string("SQLite format 3\0", 16) << std::string(200, 'x');
  // The exact texts matter because they tell the user what to do next. A folder and an empty path
  // both get the "File not found" answer, and a file named .json can still be answered as an
  // archive.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {kHistoryData / "History.tps",
       "This is a TopSpeed database — CompuHost keeps singer history in History.tps. In CompuHost use History → View "
       "History → \"Export to CSV\", then import the CSV here (verified against CompuHost V3.66)."},
      {kHistoryData / "singers.mdb",
       "This is a Microsoft Access database (Karma and some older hosts use these). Tunevane can't read Access "
       "directly — open it in the source app (or Access/LibreOffice) and export the singer history as CSV, then "
       "import that."},
      {kHistoryData / "karaoki_backup.json",
       "This is an archive (Karaoki backups look like this). Restore it in the source app first, then import that "
       "app's database or CSV export."},
      {dir / "missing.csv", "File not found: " + (dir / "missing.csv").string()},
      {dir.path(), "File not found: " + dir.path().string()},
      {"", "File not found: "},
      {dir / "empty.txt", "Empty file"},
      {dir / "root.json", "JSON root is not a list of singers (expected OpenKJ's Regular Singers export)"},
      {dir / "no_title.csv",
       "Couldn't find a title/song column. The file needs a header row naming at least singer and title columns."},
      {dir / "header_only.csv", "No history rows found in that file."},
      {dir / "junk.db", "file is not a database"},
  };
  for (const Case& c : cases) EXPECT_EQ(refuse_file(c.path), c.error) << c.path;
  // One check after all the refusals is enough, since a row stored by one of them would still be
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM performance_history"), 0);
}

TEST_F(HistoryImport, ChoosesTheLargestSingerHistoryTableOfAnyDatabase) {
  TempDir dir;
  const fs::path path = dir / "other.sqlite";
  {
    // The connection lives only in this block, so it is gone before the import opens the same
    // file.
    Result<catalog::Connection> other = catalog::Connection::open(path.string());
    ASSERT_TRUE(other.ok());
    // Three tables have singer and title columns: log with 120 rows, one with 300, and one with
    // none. The largest has a name containing double quotes, written doubled in SQL, so the import
    // must quote it properly to read it. In that table i = 100, 200 and 300 have no singer, the
    // first row has play count 4 and the others 1.5.
    std::string script =
        "CREATE TABLE log (Singer TEXT, SongTitle TEXT, LastPlayed TEXT);"
        "CREATE TABLE \"my \"\"requests\"\"\" (singer_name TEXT, title TEXT, play_count INTEGER, TimesSung TEXT);"
        "CREATE TABLE empty (singer TEXT, title TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
        "  INSERT INTO log SELECT 'L' || i, 'Song ' || i, '2024-01-01' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
        "  INSERT INTO \"my \"\"requests\"\"\" SELECT CASE WHEN i % 100 = 0 THEN NULL ELSE 'R' || (i % 3) END,"
        "  'Song ' || i, CASE WHEN i = 1 THEN 4 ELSE 1.5 END, 'x' FROM n;";
    ASSERT_TRUE(other->exec(script).ok());
  }
  json summary = import_file(path);
  // Three rows without a singer are dropped; the play count 4 of the first row is kept.
  EXPECT_EQ(summary["performances"], 300 - 3 + 3);
  // The names are 'R' followed by i % 3, which gives R0, R1 and R2.
  EXPECT_EQ(summary["singers"], 3);
  // 297 rows have a singer; 296 of them count once, as 1.5 plays is taken as 1, and the first
  // counts 4 times, which makes 300. The table has no date column, so all 300 are undated.
  EXPECT_EQ(summary["detail"],
            "Imported 300 performances for 3 singers (SQLite database (table \"my \"requests\"\")); 300 without a "
            "readable date, left out of nightly reports");

  TempDir lone;
  {
    Result<catalog::Connection> other = catalog::Connection::open((lone / "singers.db").string());
    // historySongsOld must not pass for historySongs: with only historySingers beside it the file
    // is not read as OpenKJ, and no table here offers both a singer and a title.
    ASSERT_TRUE(other->exec("CREATE TABLE historySingers (id INTEGER PRIMARY KEY, name TEXT);"
                            "INSERT INTO historySingers (name) VALUES ('Ann');"
                            "CREATE TABLE historySongsOld (x);")
                    .ok());
    // Both OpenKJ tables exist but historySongs lacks lastplay, so the file is recognized and then
    // fails in the query. The answer carries the database's message behind a prefix instead of the
    // general "no recognizable table" advice.
    Result<catalog::Connection> broken = catalog::Connection::open((lone / "openkj.db").string());
    ASSERT_TRUE(broken->exec("CREATE TABLE historySingers (id INTEGER PRIMARY KEY, name TEXT);"
                             "CREATE TABLE historySongs (historySinger INT, artist TEXT, title TEXT, plays INT);")
                    .ok());
  }
  EXPECT_EQ(refuse_file(lone / "singers.db"),
            "This database has no recognizable singer-history table. If the app can export CSV, import that instead.");
  EXPECT_EQ(refuse_file(lone / "openkj.db"), "Unrecognized OpenKJ schema: no such column: h.lastplay");
}

// None of these files names a singer inside, so the three singers can only come from the file
// names.
TEST_F(HistoryImport, ImportsAFolderOfPerSingerFilesInOneGo) {
  TempDir dir;
  std::ofstream(dir / "Ann.txt") << "Queen - Bohemian Rhapsody\nYesterday\n";
  // The upper-case extension must be accepted like .csv. This is also the only file with a date,
  // which leaves Ann's two songs and Carl's one as the 3 undated performances.
  std::ofstream(dir / "Bob.CSV") << "title,artist,date\nSong 2,Blur,2024-03-09 21:00:00\n";
  std::ofstream(dir / "Carl.hist") << "AC-DC - Thunderstruck\n";
  // Neither this file nor the subfolder may add to the totals: the line would read as one more
  // song, and the detail would then say 4 singer files.
  std::ofstream(dir / "notes.md") << "Not - History\n";
  fs::create_directory(dir / "Sub");
  json summary = ok("import_history_folder", {{"dirPath", dir.path().string()}});
  EXPECT_EQ(summary["performances"], 4);
  EXPECT_EQ(summary["singers"], 3);
  EXPECT_EQ(summary["detail"],
            "Imported 4 performances for 3 singers (3 singer files); 3 without a readable date, left out of nightly "
            "reports");
  // The folder exists but is empty, which gets a different answer from a folder that does not
  // exist.
  EXPECT_EQ(error("import_history_folder", {{"dirPath", (dir / "Sub").string()}}),
            "No singer history files found in that folder. Expected one file per singer (like Karma's Singer History "
            "folder).");
  EXPECT_EQ(error("import_history_folder", {{"dirPath", (dir / "nope").string()}}),
            "Folder not found: " + (dir / "nope").string());
}

TEST_F(HistoryImport, StoresRowsTrimmedAndExpandedWithTheSingerLogKeptLatest) {
  // An entry already in the log, dated between the two dates the file has for this singer, shows
  // that last_seen only moves forward and that the spelling and visit count stay.
  sql("INSERT INTO singer_log (name, last_seen, times_seen) VALUES ('Ann', '2025-01-01 20:00:00', 5)");
  TempDir dir;
  const fs::path file = dir / "rows.csv";
  // Covers the edges of the plays column: 3 stays 3, 0 and -5 become 1, and 5000 is cut to 1000.
  // The last line has a blank singer and is dropped.
  std::ofstream(file) << "singer,artist,title,date,plays\n"
                         "  ann  , Queen ,Innuendo,2024-06-01 19:00:00,3\n"
                         "ANN,,Zero,2026-02-01,0\n"
                         "Cy,X,Negative,2024-01-01,-5\n"
                         "Cy,X,Many,2024-01-01,5000\n"
                         "émile,X,Y,2024-01-01,1\n"
                         "ÉMILE,X,Y,2024-01-01,1\n"
                         "   ,X,No Singer,2024-01-01,1\n";
  json summary = import_file(file);
  // In file order: Innuendo 3, Zero 1, Negative 1, Many 1000, and the two spellings of émile 1
  // each, 1007 in all.
  EXPECT_EQ(summary["performances"], 3 + 1 + 1 + 1000 + 2);
  EXPECT_EQ(summary["singers"], 3);  // ann, cy, émile
  // The history row keeps the file's own spelling, trimmed, even though the log already knows the
  // singer as 'Ann'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM performance_history WHERE singer_name = 'ann' AND artist = 'Queen' "
                  "AND sung_at = '2024-06-01 19:00:00' AND source = 'import'"),
            3);
  // The date goes from 2025-01-01 to 2026-02-01, not back to the 2024 row, and times_seen stays 5
  // because an import adds no visit to a known singer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM singer_log WHERE name = 'Ann' AND last_seen = '2026-02-01' "
                  "AND times_seen = 5"),
            1);
  // Lower-cased in full they are one singer; the log folds only ASCII letters.
  EXPECT_EQ(count("SELECT COUNT(*) FROM singer_log WHERE name NOT IN ('Ann', 'Cy')"), 2);

  // Called directly to set apart two cases. Rows that are all dropped, one for a singer of only a
  // space and a no-break space and one for a blank title, still succeed with zero performances; a
  // list with no rows at all is an error.
  Result<history::ImportSummary> skipped =
      history::write_imported_history(db_path(), {{{" \u00A0", "a", "t", "", 1}, {"Ann", "a", "  ", "", 1}}, "label"});
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->detail, "Imported 0 performances for 0 singers (label)");
  Result<history::ImportSummary> none = history::write_imported_history(db_path(), {{}, "label"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No history rows found in that file.");
}

// What the program's own CSV export writes comes back in unchanged: cells holding line
// breaks, quotes and commas, and cells that start like a spreadsheet formula, which the
// file carries behind an apostrophe.
TEST_F(HistoryImport, TheHistoryCsvExportImportsBackAsItWas) {
  // The rows stay in this order through the whole test, because the comparison at the end is by
  // position.
  own_row("Ann", "Artist, With Comma", "Say \"Hi\"\nthen leave", "2024-03-05 20:00:00");
  own_row("=HYPERLINK(\"http://x\")", "+Plus", "-Minus", "2024-03-05 20:05:00");
  own_row("@Ann", "\tTabbed", "'=Quoted already", "2024-03-05 20:10:00");
  own_row("Bob", "Two\nLines\nHere", "Plain", "2024-03-05 20:15:00");
  own_row("Cy", "'Til Tuesday", "Voices Carry", "2024-03-05 20:20:00");
  TempDir dir;
  const fs::path file = dir / "history.csv";
  EXPECT_EQ(ok("export_history_csv", {{"destPath", file.string()}}), "Exported 5 performances to CSV");
  const std::string text = read_text(file);
  // The guarding apostrophe goes in front of the cell's text, and the CSV quoting with doubled
  // quotes is applied around the result.
  EXPECT_NE(text.find("\"'=HYPERLINK(\"\"http://x\"\")\",'+Plus,'-Minus,"), std::string::npos) << text;
  // A cell that already starts with an apostrophe before '=' gets a second one, so that removing
  // one on import gives back the original text.
  EXPECT_NE(text.find("'@Ann,'\tTabbed,''=Quoted already,"), std::string::npos) << text;

  // The rows must be read before the delete, which in turn leaves only imported rows for the
  // second reading.
  std::vector<std::string> exported = history_rows();
  sql("DELETE FROM performance_history");
  EXPECT_EQ(import_file(file)["performances"], 5);
  std::vector<std::string> imported = history_rows();
  // The source column is the one expected difference: 'tunevane' for the program's own rows,
  // 'import' for those read back. Searching from the right finds the last field even if a title
  // contained the same text.
  for (std::string& row : exported) row.replace(row.rfind("|tunevane"), std::string::npos, "|import");
  // The import trims white space at a cell's ends, the guarded tab too.
  exported[2] = "@Ann|Tabbed|'=Quoted already|2024-03-05 20:10:00|import";
  EXPECT_EQ(imported, exported);
}

// The text dates that Qt 5 itself writes for every language it has, one for each month
// and so each weekday name too, read back as the dates they are.
TEST_F(HistoryImport, ReadsTheTextDatesQtWritesInEveryLanguage) {
  // The script prints one JSON array per line: locale name, Qt's text date, expected date. It
  // skips codes for which Qt falls back to another language, and weekday and month pairs that
  // stand for more than one month. Day 29 is valid in all twelve months because 2024 is a leap
  // year.
  const std::string out = run_python(R"(
import json
from PyQt5.QtCore import QDate, QLocale
locales = {}
for code in range(2, QLocale.LastLanguage + 1):
    try:
        locale = QLocale(QLocale.Language(code))
    except Exception:
        continue
    if locale.language() == code:
        locales[locale.name()] = locale
# A weekday and month that two languages read as different months cannot be told apart.
months_of = {}
for locale in locales.values():
    for month in range(1, 13):
        for weekday in range(1, 8):
            key = (locale.dayName(weekday, QLocale.ShortFormat), locale.monthName(month, QLocale.ShortFormat))
            months_of.setdefault(key, set()).add(month)
for locale in locales.values():
    for month in range(1, 13):
        for day in (3, 9, 15, 21, 27, 28, 29):
            # Qt's text date: the system locale's short names, the numbers in ASCII digits.
            date = QDate(2024, month, day)
            key = (locale.dayName(date.dayOfWeek(), QLocale.ShortFormat), locale.monthName(month, QLocale.ShortFormat))
            if len(months_of[key]) > 1:
                continue
            text = '%s %s %d 21:15:00 2024' % (locale.dayName(date.dayOfWeek(), QLocale.ShortFormat),
                                               locale.monthName(month, QLocale.ShortFormat), day)
            print(json.dumps([locale.name(), text, '2024-%02d-%02d 21:15:00' % (month, day)], ensure_ascii=False))
)",
                                     {});
  std::istringstream lines(out);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    const json row = json::parse(line);
    EXPECT_EQ(history::normalize_lastplay(row[1].get<std::string>()), row[2].get<std::string>()) << row[0] << ": " << row[1];
    ++checked;
  }
  // Without a lower bound the test would pass when the script prints nothing. The bound is 12
  // months times 7 days times 100 locales, 8400 dates.
  EXPECT_GT(checked, 12u * 7u * 100u) << "Qt knows more than a hundred languages";
}

// Names keep their whole length on the way in and on the way out.
TEST_F(HistoryImport, ALongImportedNameCanBeAskedAbout) {
  // The name is 412 characters long, 4 + 400 + 8, so a length limit at storing or at one of the
  // three lookups below would make a lookup miss it.
  const std::string name = "The " + std::string(400, 'x') + " Singers";
  TempDir dir;
  std::ofstream(dir / "long.csv") << "singer,artist,title,date\n" << name << ",Queen,Innuendo,2024-06-01 19:00:00\n";
  EXPECT_EQ(import_file(dir / "long.csv")["performances"], 1);
  EXPECT_EQ(ok("stage_name_history_count", {{"name", name}}), 1);
  EXPECT_EQ(ok("history_for_singer", {{"name", name}}).size(), 1u);
  EXPECT_EQ(ok("get_singer_history_stats", {{"singerName", name}}).size(), 1u);
}

TEST_F(HistoryImport, AFailingInsertLeavesNoRowOfTheImport) {
  // RAISE(ABORT) undoes only the failing insert and leaves the transaction open, so the two rows
  // before 'Boom' disappear only if the import rolls back the whole transaction itself.
  sql("CREATE TRIGGER refuse AFTER INSERT ON performance_history WHEN NEW.title = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  TempDir dir;
  std::ofstream(dir / "rows.csv") << "singer,title\nAnn,First\nNew Singer,Second\nAnn,Boom\nAnn,After\n";
  EXPECT_EQ(refuse_file(dir / "rows.csv"), "refused by the test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM performance_history"), 0);
  // 'New Singer' comes before the failing row, so the log has to be covered by the same rollback
  // as the history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM singer_log"), 0);
}

}  // namespace
}  // namespace tunevane::app::testing
