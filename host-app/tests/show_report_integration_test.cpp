// Show reports through their commands on a real catalog file: byte-exact documents for
// an empty and a mixed scope (checked against golden files, and read back by Python's
// csv module and an HTML5 parser), the statistics and staffing read, and the gig list.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history_test_support.hpp"
#include "host-app/history/show_report.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

// Holds a tag, an apostrophe and an ampersand: the CSV must carry them unchanged and the HTML page
// must show them as text.
const char* const kGig = "<b>Joe's</b> & Co";

// The tests store history rows, run the export commands and examine the files they write; the
// staffing test instead calls the summary function directly with rows made in memory.
class ShowReports : public HistoryApp {
 protected:
  // Writes the report and compares it with the golden file; a differing document is
  // written beside it for a look.
  std::string report_matches_golden(const std::string& command, json scope, const std::string& golden) {
    const fs::path out = dir_ / golden;
    // The scope is a copy, so adding the destination does not alter the caller's object, which the
    // mixed test passes on to the second export.
    scope["destPath"] = out.string();
    EXPECT_EQ(ok(command, scope), "Report saved to " + out.string());
    const std::string actual = read_text(out);
    const fs::path expected = kHistoryData / golden;
    if (actual != read_text(expected)) {
      std::ofstream(expected.string() + ".actual", std::ios::binary) << actual;
      // A failure that does not stop the test: the path is still returned, and the document is
      // also read back by Python.
      ADD_FAILURE() << golden << " differs; the actual document is " << expected << ".actual";
    }
    return out.string();
  }

  // A night at one gig: a group song, markup and quotes in the texts, a title holding a
  // carriage return, rows whose time or date cannot be read, and a rush at 21:00.
  void mixed_gig() {
    const std::string label = kGig;
    // Four rows with the same song and time form one group song, "Ann + bob + Cleo". "ANN" is the
    // same singer as "Ann", and the first spelling is kept.
    own_row("Ann", "Queen", "Under Pressure", "2024-03-09 21:00:00", "g1", label);
    own_row("bob", "Queen", "Under Pressure", "2024-03-09 21:00:00", "g1", label);
    own_row("Cleo", "Queen", "Under Pressure", "2024-03-09 21:00:00", "g1", label);
    own_row("ANN", "Queen", "Under Pressure", "2024-03-09 21:00:00", "g1", label);
    own_row("Ann", "Simon & Garfunkel", "The Boxer", "2024-03-09 21:04:00", "g1", label);
    // The label differs but the id is g1, and the row still belongs to the report: a gig is
    // selected by id.
    own_row("Bob", "Toto", "Say \"Hi\"", "2024-03-09 21:09:30", "g1", "Joe's (old name)");
    own_row("Dee", "Artist, With Comma", "Line\rBreak", "2024-03-09 21:12:00", "g1", label);
    // Twelve songs from 21:15 to 21:48, all within one hour. With the group song, the next three
    // and Ivy's below they make the 17 of the peak hour.
    for (int i = 0; i < 12; ++i)
      own_row("Eve", "Band " + std::to_string(i), "Song " + std::to_string(i),
              "2024-03-09 21:" + std::to_string(15 + 3 * i) + ":00", "g1", label);
    own_row("Fay", "Late", "Night", "2024-03-09 23:30:00", "g1", label);
    // Neither this row nor the "9pm" one yields an hour, but both still count among the 20
    // performances.
    own_row("Gus", "No", "Time", "2024-03-09", "g1", label);
    own_row("Hal", "Bad", "Time", "2024-03-09 9pm", "g1", label);
    // The date is unreadable while the clock part is not, so the song is counted in the 21:00
    // hour.
    own_row("Ivy", "Bad", "Date", "09/03/2024 21:30:00", "g1", label);
    // Another gig at the same hour; if it leaked in, the peak would be 18 and the performances 21.
    own_row("Zed", "Other", "Gig", "2024-03-09 21:30:00", "g2", "Elsewhere");
  }
};

// A night without rows is no error: both formats still write a complete document.
TEST_F(ShowReports, EmptyScopeDocumentsAreExact) {
  report_matches_golden("export_show_report_csv", {{"date", "2024-03-09"}}, "report_empty.csv");
  report_matches_golden("export_show_report_html", {{"date", "2024-03-09"}}, "report_empty.html");
}

TEST_F(ShowReports, MixedScopeDocumentsAreExactAndReadBack) {
  mixed_gig();
  // A null date means all nights, shown as 'all' in the CSV and "all nights" on the page.
  const json scope = {{"gigId", "g1"}, {"gigLabel", kGig}, {"date", nullptr}};
  const std::string csv = report_matches_golden("export_show_report_csv", scope, "report_mixed.csv");
  const std::string html = report_matches_golden("export_show_report_html", scope, "report_mixed.html");

  // The reader yields an empty list for a blank line, which splits the file into metrics, hours
  // and performances. The hours block is a heading plus 24 rows, so index 22 is 21:00. Opening
  // with newline='' keeps Python from translating the carriage return inside the quoted title.
  EXPECT_EQ(run_python(R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
blocks, block = [], []
for row in rows:
    if row == []:
        blocks.append(block); block = []
    else:
        block.append(row)
blocks.append(block)
metrics, hours, perf = blocks
assert metrics[0] == ['metric', 'value'] and len(hours) == 25 and hours[22] == ['21:00', '17'], hours
notes = [v for k, v in metrics if k == 'staffing_note']
assert notes[1] == 'With 17 songs in the 21:00 peak hour, consider a second host or support staff for the rush.', notes
assert ['2024-03-09 21:00:00', 'Ann + bob + Cleo', 'Queen', 'Under Pressure', "<b>Joe's</b> & Co"] in perf, perf
titles = [r[3] for r in perf[1:]]
assert 'Line\rBreak' in titles and 'Say "Hi"' in titles, titles
print(len(perf) - 1, dict(metrics[1:3]))
)",
                       {csv}),
            "20 {'scope_date': 'all', 'scope_gig': \"<b>Joe's</b> & Co\"}\n");

  // In strict mode the parser raises an error on malformed HTML. Finding no b element while the
  // scope's text reads "<b>Joe's</b>" shows that the label was escaped and not dropped.
  EXPECT_EQ(run_python(R"(
import sys, html5lib
doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(open(sys.argv[1], 'rb'))
assert doc.find('.//b') is None, 'markup from the history reached the page'
scope = doc.find(".//div[@class='scope']").text
cells = [''.join(td.itertext()) for td in doc.iter('td')]
print(scope)
print([c for c in cells if 'Simon' in c or 'Hi' in c])
)",
                       {html}),
            "<b>Joe's</b> & Co — all nights\n['Simon & Garfunkel — The Boxer', 'Toto — Say \"Hi\"']\n");
}

TEST_F(ShowReports, StaffingReadAndStatistics) {
  struct Case {
    const char* name;
    std::vector<history::ReportRow> rows;
    std::vector<std::string> notes;
  };
  // The time is part of the title, so rows at different times are different songs and each counts
  // by itself.
  auto solo = [](const std::string& singer, const std::string& time) {
    return history::ReportRow{singer, "A", "T " + time, "2024-05-01 " + time, std::nullopt, std::nullopt, false};
  };
  std::vector<history::ReportRow> fourteen, fifteen, slow;
  for (int i = 0; i < 15; ++i) {
    // Steps of 4 minutes put the fifteenth song at 20:56, still inside the 20:00 hour. The two
    // lists differ only in that last song, which is the one that brings up the rush note.
    const std::string time = fmt::format("20:{:02}:00", i * 4);
    if (i < 14) fourteen.push_back(solo("S" + std::to_string(i % 2), time));
    fifteen.push_back(solo("S" + std::to_string(i % 2), time));
  }
  // Ten singers, a song every ten minutes: an estimated wait of 90 minutes, not above.
  for (int i = 0; i < 10; ++i) slow.push_back(solo("W" + std::to_string(i), fmt::format("{}:{}0:00", 18 + i / 6, i % 6)));
  // Gaps of 90 and 91 minutes: 90.5, shown as ~90 (the even neighbour), is above 90.
  const std::vector<history::ReportRow> slower = {solo("X", "18:00:00"), solo("Y", "19:30:00"), solo("X", "21:01:59")};
  // The waits fit the pace times the number of other singers: ten singers at 10 minutes give 9 x
  // 10 = 90, two singers at 90.5 give 90.5. The last gap in slower is really 91 minutes 59
  // seconds, of which only the whole minutes count. When no pace can be worked out, the first note
  // leaves it out.
  const Case cases[] = {
      {"fourteen in the peak hour",
       fourteen,
       {"2 singers completed 14 songs (one every ~4 min).", "This volume is comfortably handled by a single host."}},
      {"fifteen in the peak hour",
       fifteen,
       {"2 singers completed 15 songs (one every ~4 min).",
        "With 15 songs in the 20:00 peak hour, consider a second host or support staff for the rush."}},
      {"a wait of exactly 90 minutes",
       slow,
       {"10 singers completed 10 songs (one every ~10 min).", "This volume is comfortably handled by a single host."}},
      {"a wait above 90 minutes",
       slower,
       {"2 singers completed 3 songs (one every ~90 min).",
        "With an estimated wait of ~90 min per singer, consider a second host or support staff for the rush."}},
      {"no readable times",
       {solo("A", "9pm"), {"B", "x", "y", "01/05/2024 21:00:00", std::nullopt, std::nullopt, false}},
       {"2 singers completed 2 songs.", "This volume is comfortably handled by a single host."}},
  };
  for (const Case& c : cases) EXPECT_EQ(history::summarize_show_report(c.rows).staffing_notes, c.notes) << c.name;

  // 20:00 and 22:00 have two songs each and the later hour is the peak. A time with single digits
  // such as 7:5:00 is accepted.
  history::ShowReport peaks = history::summarize_show_report(
      {solo("A", "20:00:00"), solo("B", "20:10:00"), solo("C", "22:00:00"), solo("D", "22:30:00"), solo("E", "7:5:00"),
       solo("F", "24:00:00"), solo("G", "12:60:00")});
  EXPECT_EQ(peaks.peak_hour, 22u);
  EXPECT_EQ(peaks.hourly_songs[7], 1u);
  // 24:00:00 must not wrap to hour 0, and a minute of 60 makes the whole time unreadable, so
  // 12:60:00 is not counted at 12 either.
  EXPECT_EQ(peaks.hourly_songs[12] + peaks.hourly_songs[0], 0u);
  // The two songs without a usable hour are still completed songs.
  EXPECT_EQ(peaks.completed_songs, 7u);
}

TEST_F(ShowReports, OnlyTheProgramsOwnRowsFormGroupSongs) {
  // These rows have no gig, which is why the expected CSV line further down ends in an empty
  // field.
  own_row("Ann", "Queen", "Under Pressure", "2024-03-09 21:00:00");
  own_row("Bob", "Queen", "Under Pressure", "2024-03-09 21:00:00");
  TempDir dir;
  // Another program's history: one row per play of the same song, and undated rows.
  std::ofstream(dir / "old.csv") << "singer,artist,title,date,plays\nCy,Toto,Africa,2024-03-09 21:30:00,2\n"
                                    "Dee,Toto,Africa,2024-03-09 21:30:00,1\nOld,Undated,Song,,1\n";
  // Cy and Dee share song and time just as Ann and Bob do, but come from an import and so stay
  // separate.
  ok("import_history_file", {{"filePath", (dir / "old.csv").string()}});
  const fs::path out = dir / "tonight.csv";
  ok("export_show_report_csv", {{"destPath", out.string()}, {"date", "2024-03-09"}});
  const std::string csv = read_text(out);
  // Ann and Bob's group song is one, Cy's two plays are two and Dee's is one. The undated row
  // falls outside the chosen date.
  EXPECT_NE(csv.find("completed_songs,4\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("total_singers,4\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("2024-03-09 21:00:00,Ann + Bob,Queen,Under Pressure,\n"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("Undated"), std::string::npos) << csv;

  // The export does not create missing folders; the system's error text is passed on in the
  // message.
  EXPECT_EQ(error("export_show_report_html", {{"destPath", (dir / "no" / "such" / "dir.html").string()}}),
            "Failed to write report: No such file or directory");
}

TEST_F(ShowReports, ListsEachGigOfTheHistoryByLabel) {
  own_row("A", "x", "y", "2024-01-01 20:00:00", "g2", "zebra club");
  own_row("A", "x", "y", "2024-01-02 20:00:00", "g1", "Alpha");
  own_row("A", "x", "y", "2024-01-03 20:00:00", "g1", "Alpha renamed");
  own_row("A", "x", "y", "2024-01-04 20:00:00", "g3");
  own_row("A", "x", "y", "2024-01-05 20:00:00", "");
  own_row("A", "x", "y", "2024-01-06 20:00:00");
  // A gig stored under two labels is listed once for each. g3 has no label and shows its id
  // instead, and rows with an empty or absent gig id add nothing. The order follows the label, so
  // g2 comes last.
  EXPECT_EQ(ok("list_history_gigs_cmd"), json::parse(R"([{"gig_id":"g1","gig_label":"Alpha"},)"
                                                     R"({"gig_id":"g1","gig_label":"Alpha renamed"},)"
                                                     R"({"gig_id":"g3","gig_label":"g3"},)"
                                                     R"({"gig_id":"g2","gig_label":"zebra club"}])"));
}

}  // namespace
}  // namespace tunevane::app::testing
