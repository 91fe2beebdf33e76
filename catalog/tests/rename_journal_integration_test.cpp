// A rename of an MP3 and its graphics stopped part-way, as a killed program leaves it,
// and settled at the next start: the journal a real rename wrote is taken at the moment
// of its row update, and each stop is made again from it.
#include "catalog/rename_journal.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/library_scan.hpp"
#include "catalog/song_rename.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;

// A file that cannot be opened gives an empty string, so a missing song file fails the comparison
// with its known contents instead of stopping the test.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the journal aside whenever the connection's trigger calls it.
void copy_journal(sqlite3_context* ctx, int, sqlite3_value**) {
  // The pair is a local of rename_and_take_journal, so this function may run only until that one
  // returns. Its first path is the live journal, its second the copy.
  const auto* paths = static_cast<const std::pair<fs::path, fs::path>*>(sqlite3_user_data(ctx));
  // The error code overload keeps an exception from passing through SQLite's C frames. A copy that
  // failed shows later, when fs::rename finds no file to put back.
  std::error_code ec;
  fs::copy_file(paths->first, paths->second, fs::copy_options::overwrite_existing, ec);
  sqlite3_result_null(ctx);
}

// Where the rename stopped.
enum class Stop { BeforeAnyMove, AfterTheGraphics, AfterBothFiles, AfterTheRow };

// Each stop is made by going backwards: a real rename runs to its end, then stop_at undoes its
// last steps until the files and the row stand where the kill would have left them. The journal
// has to be the one taken in mid-rename, as a finished rename removes its own.
class InterruptedRename : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override {
    write_file(root_ / "Pop/madonna_vogue.mp3", "audio");
    write_file(root_ / "Pop/madonna_vogue.cdg", "graphics");
    // With the MP3 these make the four rows that the test counts at the end; the .cdg gets no row
    // of its own.
    for (int i = 0; i < 3; ++i) write_file(root_ / fmt::format("Other {0} - Song {0}.mp4", i), "video");
    ASSERT_TRUE(scan_library(db_.path, root_.string(), {}).ok());
    id_ = query_int(db_.conn, "SELECT id FROM songs WHERE filepath = 'Pop/madonna_vogue.mp3'");
    // The host's own spelling, which only the row knows.
    exec_or_die(db_.conn, "UPDATE songs SET artist = 'Madonna', title = 'Vogue (Live)', is_manual_meta = 1 WHERE id = " +
                              std::to_string(id_));
    // Read after the hand edit, so a rename taken back has to bring back that spelling and the
    // manual flag too, not what the scan stored.
    before_ = row();
  }

  std::string row() {
    // One NULL operand would make the whole || chain NULL, hence the ifnull around cdg_path, which
    // is empty for songs without graphics.
    std::vector<std::string> r = query_texts(
        db_.conn, "SELECT filepath || '|' || filename || '|' || ifnull(cdg_path, '-') || '|' || artist || '|' || "
                  "title || '|' || is_manual_meta FROM songs WHERE id = " + std::to_string(id_));
    return r.empty() ? "no row" : r[0];
  }

  // Renames for real, keeping the journal as it stood when the row was written.
  std::vector<RenameInFlight> rename_and_take_journal() {
    const fs::path journal = db_.dir / std::string(kRenameJournalFileName);
    std::pair<fs::path, fs::path> paths{journal, db_.dir / "journal.taken"};
    // SQL functions belong to one connection, so the rename below has to run on db_.conn for the
    // trigger to find this one.
    EXPECT_EQ(sqlite3_create_function_v2(db_.conn.handle(), "take_journal", 0, SQLITE_UTF8, &paths, copy_journal,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A TEMP trigger stays in this connection's temp schema and never enters the catalog file. It
    // fires for an UPDATE that sets filepath, before the row changes, while the journal still
    // stands.
    exec_or_die(db_.conn, "CREATE TEMP TRIGGER take BEFORE UPDATE OF filepath ON main.songs BEGIN SELECT take_journal(); END");
    Result<std::string> renamed = rename_song_file(db_.conn, id_, root_.string());
    EXPECT_TRUE(renamed.ok()) << renamed.error();
    // The trigger has to go before stop_at sets filepath: it would fire again and hand
    // copy_journal a pointer to a pair that no longer exists.
    exec_or_die(db_.conn, "DROP TRIGGER take");
    EXPECT_FALSE(fs::exists(journal)) << "a finished rename leaves no journal";
    Result<std::vector<RenameInFlight>> taken = read_rename_journal(paths.second);
    EXPECT_TRUE(taken.ok()) << taken.error();
    // Puts the copy where the next start looks for a journal, as a kill before the journal's
    // removal would leave it.
    fs::rename(paths.second, journal);
    return taken.ok() ? *taken : std::vector<RenameInFlight>{};
  }

  // Puts the files and the row back to where `stop` left them.
  void stop_at(Stop stop, const RenameInFlight& r) {
    // Files and row are all in their new state here, and only the journal is left over.
    if (stop == Stop::AfterTheRow) return;
    // The rename moves the graphics, then the audio, then writes the row, so the undoing starts
    // with the row. For AfterTheGraphics the row and the MP3 go back, while the .cdg keeps its new
    // name. old_cdg_path is dereferenced unchecked, so this serves only a song that has graphics.
    exec_or_die(db_.conn, fmt::format("UPDATE songs SET filepath = '{}', filename = 'madonna_vogue.mp3', "
                                      "cdg_path = '{}' WHERE id = {}",
                                      r.old_filepath, *r.old_cdg_path, id_));
    if (stop == Stop::AfterBothFiles) return;
    fs::rename(r.audio.to, r.audio.from);
    if (stop == Stop::AfterTheGraphics) return;
    fs::rename(r.graphics->to, r.graphics->from);
  }

  testing::TestCatalog db_;
  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialized in the order of
  // their declaration.
  fs::path root_ = dir_ / "Karaoke";
  int64_t id_ = 0;
  std::string before_;
};

TEST_P(InterruptedRename, TheSongKeepsItsGraphicsIdAndMetadata) {
  std::vector<RenameInFlight> journal = rename_and_take_journal();
  ASSERT_EQ(journal.size(), 1u);
  const RenameInFlight& r = journal[0];
  EXPECT_EQ(r.song_id, id_);
  EXPECT_EQ(r.audio, (FileMove{(root_ / "Pop/madonna_vogue.mp3").string(), (root_ / "Pop/Madonna - Vogue (Live).mp3").string()}));
  ASSERT_TRUE(r.graphics);
  EXPECT_EQ(r.graphics->to, (root_ / "Pop/Madonna - Vogue (Live).cdg").string());
  // Has to be read before stop_at, which may put the old paths back; it is what a finished
  // recovery must arrive at.
  const std::string after = row();
  stop_at(GetParam(), r);

  std::vector<std::string> said;
  RenameRecovery settled =
      settle_interrupted_renames(db_.path, [&](std::string_view line) { said.emplace_back(line); });
  // With both files under their new names the recovery goes forward and writes the row if it is
  // still old. With one or none moved it goes back: after the graphics alone, the .cdg returns to
  // madonna_vogue.cdg and taken_back is 1.
  const bool finished = GetParam() == Stop::AfterBothFiles || GetParam() == Stop::AfterTheRow;
  EXPECT_EQ(settled.finished, finished ? 1u : 0u);
  EXPECT_EQ(settled.taken_back, finished ? 0u : 1u);
  EXPECT_EQ(settled.left, 0u);
  EXPECT_EQ(row(), finished ? after : before_);
  EXPECT_FALSE(fs::exists(db_.dir / std::string(kRenameJournalFileName)));
  EXPECT_EQ(said.size(), 1u);

  // The watcher's rescan that follows at start-up finds every file where its row says.
  ASSERT_TRUE(scan_library(db_.path, root_.string(), {}).ok());
  EXPECT_EQ(row(), finished ? after : before_);
  // Three videos and the one song: the rescan has neither added a second row for the moved MP3 nor
  // dropped the first.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM songs"), 4);
  const std::string stem = finished ? "Pop/Madonna - Vogue (Live)" : "Pop/madonna_vogue";
  EXPECT_EQ(read_all(root_ / (stem + ".mp3")), "audio");
  EXPECT_EQ(read_all(root_ / (stem + ".cdg")), "graphics");
}

// GoogleTest builds the test's name from this, so each result has to be unique and made of letters
// and digits.
std::string stop_name(const ::testing::TestParamInfo<Stop>& info) {
  switch (info.param) {
    case Stop::BeforeAnyMove: return "BeforeAnyMove";
    case Stop::AfterTheGraphics: return "AfterTheGraphics";
    case Stop::AfterBothFiles: return "AfterBothFiles";
    case Stop::AfterTheRow: return "AfterTheRow";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Stops, InterruptedRename,
                         ::testing::Values(Stop::BeforeAnyMove, Stop::AfterTheGraphics, Stop::AfterBothFiles,
                                           Stop::AfterTheRow),
                         stop_name);

// A journal whose entry names no song id as the program writes one: read as any other
// number, its start would rename the files of some other song.
std::string rename_of_song(std::string_view id) {
  // Doubled braces are fmt's escape for single ones. The id goes in without quotes, so "1.5"
  // becomes the JSON number 1.5, and the rest of the entry is complete, which leaves the id as the
  // one thing to object to.
  return fmt::format(R"({{"renames": [{{"song_id": {}, "old_filepath": "a.mp3", "old_cdg_path": null, )"
                     R"("audio": {{"from": "/x/a.mp3", "to": "/x/b.mp3"}}, "graphics": null, "row": {{"filepath": "b.mp3", )"
                     R"("filename": "b.mp3", "cdg_path": null, "search_norm": "b"}}, "regroup": []}}]}})",
                     id);
}

struct UnreadableJournal {
  const char* name;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const UnreadableJournal& journal, std::ostream* out) { *out << journal.name; }

class UnreadableRenameJournal : public ::testing::TestWithParam<UnreadableJournal> {};

// The same journal_rename call is made twice, before and after the settling: first it is refused
// and the file keeps its text, then it succeeds because the unreadable file has been moved out of
// its way.
TEST_P(UnreadableRenameJournal, IsSetAsideAndRefusesRenamesUntilThen) {
  testing::TestCatalog db;
  const fs::path journal = db.dir / std::string(kRenameJournalFileName);
  const std::string text = GetParam().text;
  write_file(journal, text);
  // Song 1 stands, so a journal read as naming it would have something to rename.
  write_file(db.dir / "lib/a.mp3", "audio");
  exec_or_die(db.conn, "INSERT INTO songs (id, filepath, filename, artist, title, search_norm) "
                       "VALUES (1, 'a.mp3', 'a.mp3', 'A', 'B', 'a b')");
  RenameInFlight any{1, "a.mp3", std::nullopt, {"/x/a.mp3", "/x/b.mp3"}, std::nullopt, {}, {}};
  Status refused = journal_rename(journal, any);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("the rename journal " + journal.string() + " cannot be read: "))
      << refused.error();

  std::vector<std::string> said;
  RenameRecovery settled = settle_interrupted_renames(db.path, [&](std::string_view line) { said.emplace_back(line); });
  // The three counts are unsigned, so a sum of zero means that each is zero: no entry was
  // finished, taken back or left.
  EXPECT_EQ(settled.finished + settled.taken_back + settled.left, 0u);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("The rename journal " + journal.string() + " could not be read")) << said[0];
  // The text has to survive byte for byte under the new name, which also shows that the refused
  // call above wrote nothing into the journal.
  EXPECT_EQ(read_all(journal.string() + ".unreadable"), text);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs WHERE id = 1"), std::vector<std::string>{"a.mp3"});
  EXPECT_TRUE(journal_rename(journal, any).ok());
}

// The numbers are ones a lenient reader could turn into an id: 1.5 cut to 1, 1.0 taken as 1,
// 1e+300 outside every integer type, and 18446744073709551615, which is 2^64 - 1 and would wrap to
// -1 as a signed 64-bit value. The last case has no renames at all, so one bad id among the
// retitles is enough to set the whole journal aside.
INSTANTIATE_TEST_SUITE_P(
    Journals, UnreadableRenameJournal,
    ::testing::Values(UnreadableJournal{"ATextForTheSongId", R"({"renames": [{"song_id": "one"}]})"},
                      UnreadableJournal{"AFraction", rename_of_song("1.5")},
                      UnreadableJournal{"AWholeFloat", rename_of_song("1.0")},
                      UnreadableJournal{"AFloatPastEveryInteger", rename_of_song("1e+300")},
                      UnreadableJournal{"AnIntegerPastSongIds", rename_of_song("18446744073709551615")},
                      UnreadableJournal{"ARetitleOfAFraction",
                                        R"({"renames": [], "retitles": [{"artist": "C", "title": null, "song_ids": [1.5]}]})"}),
    [](const ::testing::TestParamInfo<UnreadableJournal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunevane::catalog
