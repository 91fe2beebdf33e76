/*
 * Runs real scans over temporary folders and checks what ends up in the SQLite catalog. A test
 * lays out files, calls scan_library with the database path and the folder, then reads the tables
 * back through a second connection, so it sees what the scan committed. Progress, diagnostics and
 * commits reach the test through callbacks that a Recorder collects. Many tests scan, change one
 * thing and scan again, because the second result depends on the rows the first one left. The last
 * test needs no folder and checks the JSON forms alone.
 */
#include "catalog/library_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>

#include "catalog/library_settings.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/normalize.hpp"
#include "catalog/search.hpp"
#include "catalog/song.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;

// Everything a scan reports, gathered from whichever thread reports it.
struct Recorder {
  // Guards events and lines while a scan runs. The tests read both without the lock, which works
  // because they do so after scan_library has returned.
  std::mutex mutex;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> events;
  std::vector<std::string> lines;
  int commits = 0;

  // The lambdas hold a pointer to this Recorder, so it must outlive the scan they are passed to.
  ScanCallbacks callbacks() {
    ScanCallbacks cb;
    cb.progress = [this](const ScanProgress& p) {
      std::lock_guard lock(mutex);
      // The phase is copied into a string of its own, so the record does not depend on the
      // lifetime of the text behind p.
      events.emplace_back(std::string(p.phase), p.done, p.total);
    };
    cb.diagnostic = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    cb.import_committed = [this] { ++commits; };
    return cb;
  }

  // The events of one phase, ordered by count (workers may report out of order).
  std::vector<std::pair<uint64_t, uint64_t>> phase(const std::string& name) {
    // Reads events without locking, so call it once the scan is over.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [p, done, total] : events)
      if (p == name) out.emplace_back(done, total);
    // Pairs compare by done first and total second, so {500, 1250} comes before {1000, 1250}
    // whichever was reported first.
    std::stable_sort(out.begin(), out.end());
    return out;
  }
};

// Gives each test a fresh catalog and an empty library folder. Tests that need several folders or
// databases make their own inside a loop.
class LibraryScanTest : public ::testing::Test {
 protected:
  // Callers may leave the recorder out; a local one then takes the events and is dropped. A failed
  // scan is recorded as a test failure and gives an empty outcome, so the caller goes on with zero
  // counts instead of reading a missing value.
  ScanOutcome scan(const fs::path& folder, Recorder* recorder = nullptr) {
    Recorder local;
    Recorder& r = recorder ? *recorder : local;
    auto result = scan_library(db_.path, folder.string(), r.callbacks());
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : ScanOutcome{};
  }

  // Songs as "filepath|format|cdg_path|artist|title|code|disc|track", by filepath.
  std::map<std::string, std::string> songs() {
    // In SQL, joining text with NULL gives NULL, so cdg_path is turned into '-' first; without
    // that, a song lacking a graphics file would lose its whole description.
    std::map<std::string, std::string> out;
    auto stmt = db_.conn.prepare(
        "SELECT filepath, format || '|' || COALESCE(cdg_path, '-') || '|' || artist || '|' || title || '|' || "
        "manufacturer_code || '|' || disk_number || '|' || track_number FROM songs");
    while (*stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
    return out;
  }

  // Two layers are unpacked here: a failed query counts as a test failure, while a path that was
  // never saved is a plain nullopt.
  std::optional<std::string> saved_library_path() {
    auto path = get_library_path(db_.conn);
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : std::nullopt;
  }

  // The pattern is known only at run time, hence fmt::runtime. Using {0} twice puts the same
  // number in both places: i = 7 gives "Artist 7 - Song 7.mp4". A count of 0 still creates the
  // folder.
  void make_files(const fs::path& folder, int count, const char* pattern = "Artist {0} - Song {0}.mp4") {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) write_file(folder / fmt::format(fmt::runtime(pattern), i), "v");
  }

  // Holds the database file and an open connection to it. Scans get only db_.path, while checks
  // and hand-made changes go through db_.conn.
  testing::TestCatalog db_;
  TempDir lib_{"tunevane-library"};
};

TEST_F(LibraryScanTest, AGeneratedTreeBecomesTheCatalog) {
  const fs::path root = lib_.path();
  const std::string audio(4000, 'a'), graphics(7200, 'g');
  // The graphics lie inside the zip, so the row is expected as mp3g with no cdg_path. The name
  // also carries a code, a disc and a track: SC, 8001 and 05.
  testing::write_zip(root / "Pop/SC8001-05 - Queen - Bohemian Rhapsody.zip", {{"song.mp3", audio}, {"song.cdg", graphics}});
  write_file(root / "Pop/Abba - Waterloo.mp3", audio);
  write_file(root / "Pop/Abba - Waterloo.cdg", graphics);
  // The next four files check that an MP3 finds its graphics whatever the case of the extension or
  // the stem, and that the row keeps the spelling found on disk.
  write_file(root / "Pop/Upper - Case.MP3", audio);
  write_file(root / "Pop/Upper - Case.CDG", graphics);
  write_file(root / "Pop/Mixed - Case.mp3", audio);
  write_file(root / "Pop/MIXED - CASE.cdg", graphics);
  write_file(root / "Pop/No - Graphics.mp3", audio);
  write_file(root / "Video/Artist - Clip.mp4", "v");
  write_file(root / "Video/Other - Film.MKV", "v");
  write_file(root / "Video/Old - Tape.avi", "v");
  // Both entries sit in a folder inside the archive, and the archive itself is four folders down.
  // The name has a disc but no track, so the last field is expected empty.
  testing::write_zip(root / "Deep/a/b/c/ZM-1234 - Nested - Song.zip", {{"x/y.mp3", audio}, {"x/y.cdg", graphics}});
  // One byte is no archive, yet the song is still listed: format and names come from the file
  // name, here with a mixed-case extension.
  write_file(root / "Odd/Beyoncé - Halo.Zip", "z");
  // On this platform a backslash is an ordinary character in a file name, so it must stay in both
  // the path and the artist and not be taken for a separator.
  write_file(root / "Odd/Back\\Slash - Name.mp4", "v");
  write_file(root / "Odd/Bad\xff - Name.mp4", "v");
  write_file(root / "Odd/.mp3", "hidden");
  write_file(root / "Odd/only.cdg", graphics);
  write_file(root / "Odd/notes.txt", "x");
  write_file(root / "Odd/Dir.mp3/inside - song.mp4", "v");  // a folder that looks like a song
  // Followed links would add a second Abba row and a second copy of everything in Pop, so the
  // count of 12 below also shows that links are passed over.
  fs::create_symlink(root / "Pop/Abba - Waterloo.mp3", root / "Odd/link - song.mp3");
  fs::create_directory_symlink(root / "Pop", root / "Linked");

  Recorder recorder;
  ScanOutcome outcome = scan(root, &recorder);
  // Five songs from Pop, three from Video, one from Deep and three from Odd.
  EXPECT_EQ(outcome.songs_imported, 12u);
  EXPECT_EQ(outcome.total_songs, 12);
  EXPECT_FALSE(outcome.warning);
  EXPECT_EQ(saved_library_path(), root.string());

  // The key is the path relative to the library root; the value is in the format songs() builds.
  std::map<std::string, std::string> expected = {
      {"Pop/SC8001-05 - Queen - Bohemian Rhapsody.zip", "mp3g|-|Queen|Bohemian Rhapsody|SC|8001|05"},
      {"Pop/Abba - Waterloo.mp3", "mp3g|Pop/Abba - Waterloo.cdg|Abba|Waterloo|||"},
      {"Pop/Upper - Case.MP3", "mp3g|Pop/Upper - Case.CDG|Upper|Case|||"},
      {"Pop/Mixed - Case.mp3", "mp3g|Pop/MIXED - CASE.cdg|Mixed|Case|||"},
      {"Pop/No - Graphics.mp3", "mp3|-|No|Graphics|||"},
      {"Video/Artist - Clip.mp4", "mp4|-|Artist|Clip|||"},
      {"Video/Other - Film.MKV", "mkv|-|Other|Film|||"},
      {"Video/Old - Tape.avi", "avi|-|Old|Tape|||"},
      {"Deep/a/b/c/ZM-1234 - Nested - Song.zip", "mp3g|-|Nested|Song|ZM|1234|"},
      {"Odd/Beyoncé - Halo.Zip", "mp3g|-|Beyoncé|Halo|||"},
      {"Odd/Back\\Slash - Name.mp4", "mp4|-|Back\\Slash|Name|||"},
      {"Odd/Dir.mp3/inside - song.mp4", "mp4|-|inside|song|||"},
  };
  // Not there: ".mp3" (a leading dot is no extension), the .cdg, .txt, the link to a
  // song, everything behind the linked folder, and the name that is not UTF-8 (a stored
  // row would name no file).
  auto got = songs();
  EXPECT_EQ(got, expected);

  auto scanning = recorder.phase("scanning");
  // At least a first and a last event are needed. The total is compared with the scan's own last
  // report, so the test does not fix how many files the walk counts.
  ASSERT_GE(scanning.size(), 2u);
  EXPECT_EQ(scanning.front(), std::make_pair(uint64_t{0}, scanning.back().second));
  EXPECT_EQ(scanning.back().first, scanning.back().second);
  EXPECT_EQ(recorder.phase("done"), (std::vector<std::pair<uint64_t, uint64_t>>{{outcome.songs_imported, outcome.songs_imported}}));
  EXPECT_EQ(recorder.commits, 1);
  // The whole list is compared, so an extra line fails too. The bytes EF BF BD are the UTF-8 form
  // of U+FFFD, which stands in the message where the name had the invalid byte.
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                "Catalog: skipped " + (root / "Odd/Bad\xEF\xBF\xBD - Name.mp4").string() +
                                    ": its name is not valid UTF-8, so it cannot be stored",
                                "Added 2 new manufacturer code(s) to the brand priority list"}));
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM manufacturer_pref"), 2);  // SC and ZM
}

TEST_F(LibraryScanTest, ProgressCountsEveryFiveHundredFilesAndEveryTwoHundredSongs) {
  // 1250 is a multiple of neither 500 nor 200, so each phase must add a closing event of its own:
  // scanning goes from 1000 to 1250, importing from 1200 to 1250.
  make_files(lib_.path(), 1250);
  Recorder recorder;
  ScanOutcome outcome = scan(lib_.path(), &recorder);
  EXPECT_EQ(outcome.songs_imported, 1250u);
  using Counts = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(recorder.phase("scanning"), (Counts{{0, 1250}, {500, 1250}, {1000, 1250}, {1250, 1250}}));
  EXPECT_EQ(recorder.phase("importing"), (Counts{{0, 1250}, {200, 1250}, {400, 1250}, {600, 1250}, {800, 1250},
                                                 {1000, 1250}, {1200, 1250}, {1250, 1250}}));
  EXPECT_EQ(recorder.phase("done"), (Counts{{1250, 1250}}));
  // The bulk import left the triggers and a complete index behind.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  // With rank 1 the FTS5 integrity check also compares the index with the content table, so rows
  // the bulk import wrote but did not index would make this statement fail.
  Status fts = db_.conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(fts.ok()) << fts.error();
  // Files are numbered from 0, so 1249 is the last one and just one song matches. Finding it shows
  // the index reaches the end of the import.
  auto page = search_songs(db_.conn, "artist 1249", 1, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total_count, 1);
}

// Files are checked on every core while the rows before them are written: each row
// must still be its own file's, numbered in the order of the walk.
TEST_F(LibraryScanTest, AnImportOfManyFilesNumbersThemInWalkOrderEachWithItsOwnNames) {
  make_files(lib_.path() / "videos", 300);
  make_files(lib_.path() / "zips", 150, "Zip Artist {0} - Zip Song {0}.zip");
  // Four signature bytes and 18 zero bytes make the 22-byte end record of a zip without entries.
  // It opens as an archive but holds no audio, unlike the one-byte zips made above, so the two get
  // different problems.
  write_file(lib_.path() / "zips" / "Empty - Zip.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_EQ(scan(lib_.path()).songs_imported, 451u);

  std::vector<std::string> walked;
  // A second walk of the unchanged folder gives the expected order. Row ids must follow it, even
  // though the checks on the files may finish in any order.
  for (const WalkedFile& file : walk_library_files(lib_.path(), {}))
    walked.push_back(library_relative_path(lib_.path(), file.path));
  EXPECT_EQ(query_texts(db_.conn, "SELECT filepath FROM songs ORDER BY id"), walked);
  auto rows = db_.conn.prepare("SELECT filepath, filename, artist, title, search_norm FROM songs");
  while (*rows->step()) {
    const std::string filepath = rows->column_text(0), filename = rows->column_text(1);
    EXPECT_EQ(filepath.substr(filepath.rfind('/') + 1), filename);
    // rfind with position 0 matches only at the start, so this is a prefix test: "Artist 7 - Song
    // 7.mp4" must begin with "Artist 7 - Song 7". A row given another file's artist or title fails
    // here.
    EXPECT_EQ(filename.rfind(rows->column_text(2) + " - " + rows->column_text(3), 0), 0u) << filename;
    EXPECT_EQ(rows->column_text(4), song_search_text(rows->column_text(2), rows->column_text(3), filename));
  }
  // The videos store NULL, shown as '-'; the 150 one-byte zips and the empty archive give one
  // message each. DISTINCT leaves three lines, whatever the number of rows.
  EXPECT_EQ(query_texts(db_.conn, "SELECT DISTINCT COALESCE(file_problem, '-') FROM songs ORDER BY 1"),
            (std::vector<std::string>{"-", "zip has no MP3 audio (or it's empty)", "zip unreadable: Unrecognized archive format"}));
}

TEST_F(LibraryScanTest, ARescanOfAnUnchangedFolderWritesNothing) {
  make_files(lib_.path(), 30);
  make_files(lib_.path() / "dupes", 5);  // the same songs again: five version groups
  ASSERT_EQ(scan(lib_.path()).songs_imported, 35u);
  // Artists 0 to 4 exist in both folders, which makes five groups of two songs and so ten rows.
  ASSERT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions"), 10);
  auto rows = query_texts(db_.conn, "SELECT group_concat(id || date_added || version_group_id || is_default_version) FROM songs");
  auto versions = query_texts(db_.conn, "SELECT group_concat(id || ':' || song_id || is_default) FROM song_versions");

  auto watcher = Connection::open(db_.path);
  ASSERT_TRUE(watcher.ok());
  int64_t data_version = query_int(*watcher, "PRAGMA data_version");
  Recorder recorder;
  ScanOutcome again = scan(lib_.path(), &recorder);
  EXPECT_EQ(again.songs_imported, 0u);
  EXPECT_EQ(again.total_songs, 35);
  EXPECT_EQ(query_int(*watcher, "PRAGMA data_version"), data_version);
  EXPECT_EQ(query_texts(db_.conn, "SELECT group_concat(id || date_added || version_group_id || is_default_version) FROM songs"), rows);
  EXPECT_EQ(query_texts(db_.conn, "SELECT group_concat(id || ':' || song_id || is_default) FROM song_versions"), versions);
  // The phase is reported even with nothing to import: its start and its end are both {0, 0}.
  EXPECT_EQ(recorder.phase("importing"), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 0}}));
}

// Each case changes one thing after a first scan of the same small tree; the rescan must
// see it although most of the tree is as the catalog has it.
TEST_F(LibraryScanTest, ARescanSeesASingleChangeAmongUnchangedFiles) {
  // The change gets the folder and the catalog connection, since some cases alter a file and
  // others a row. total is the number of songs after the rescan, touched or not.
  struct Case {
    const char* name;
    std::function<void(const fs::path&, Connection&)> change;
    std::map<std::string, std::string> expected;  // filepath -> what `songs` shows, for the touched songs
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"a file vanished", [](const fs::path& root, Connection&) { fs::remove(root / "B - Two.mp4"); },
       {}, 2},
      {"a graphics file vanished", [](const fs::path& root, Connection&) { fs::remove(root / "C - Three.cdg"); },
       {{"C - Three.mp3", "mp3|-|C|Three|||"}}, 3},
      {"a file grew", [](const fs::path& root, Connection&) { write_file(root / "A - One.mp4", "vvvv"); },
       {{"A - One.mp4", "mp4|-|A|One|||"}}, 3},
      {"a row gone from the catalog",
       [](const fs::path&, Connection& conn) { exec_or_die(conn, "DELETE FROM songs WHERE filepath = 'B - Two.mp4'"); },
       {{"B - Two.mp4", "mp4|-|B|Two|||"}}, 3},
      {"a row whose file never was",
       [](const fs::path&, Connection& conn) {
         // The row is put in by hand with no file behind it, so the rescan has to remove it: three
         // files, four rows before, three after.
         exec_or_die(conn, "INSERT INTO songs (filepath, filename, artist, title, file_size, date_added) "
                           "VALUES ('Z - Ghost.mp4', 'Z - Ghost.mp4', 'Z', 'Ghost', 1, '2024-01-01')");
       },
       {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is new for each case but the catalog is shared, so the rows of the case before
    // are deleted to make the next scan a first one.
    TempDir lib("tunevane-rescan-one");
    write_file(lib.path() / "A - One.mp4", "v");
    write_file(lib.path() / "B - Two.mp4", "v");
    write_file(lib.path() / "C - Three.mp3", "aaaa");
    write_file(lib.path() / "C - Three.cdg", "gggg");
    exec_or_die(db_.conn, "DELETE FROM songs");
    ASSERT_EQ(scan(lib.path()).total_songs, 3);
    c.change(lib.path(), db_.conn);
    EXPECT_EQ(scan(lib.path()).total_songs, c.total);
    auto got = songs();
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.total);
    EXPECT_EQ(got.count("Z - Ghost.mp4"), 0u);
    // Indexing the map adds an empty string for a missing path, so a missing row fails the
    // comparison. That is why the size is checked before this loop.
    for (const auto& [path, shown] : c.expected) EXPECT_EQ(got[path], shown) << path;
  }
}

TEST_F(LibraryScanTest, ChangedFilesAreRewrittenAndHandEditsSurvive) {
  const fs::path root = lib_.path();
  write_file(root / "Wrong - Name.mp3", "aaaa");
  write_file(root / "Plain - Song.mp3", "aaaa");
  write_file(root / "Moved - Song.mp4", "v");
  ASSERT_EQ(scan(root).songs_imported, 3u);
  // is_manual_meta marks the artist and title as typed by hand; they differ from the file name so
  // that a scan putting the parsed names back would show.
  exec_or_die(db_.conn, "UPDATE songs SET artist = 'Right', title = 'Title', is_manual_meta = 1, play_count = 4 "
                        "WHERE filepath = 'Wrong - Name.mp3'");

  write_file(root / "Wrong - Name.mp3", "aaaaaaaa");   // grew
  write_file(root / "Plain - Song.cdg", "gggg");        // graphics appeared beside an unchanged MP3
  // The scan has no notion of a rename here: the new name is imported as a new song and the old
  // row is pruned.
  fs::rename(root / "Moved - Song.mp4", root / "Moved - Song (new).mp4");
  Recorder recorder;
  ScanOutcome outcome = scan(root, &recorder);
  // One file that grew, one that gained graphics and one under a new name. The total stays 3
  // because the pruned row makes up for the added one.
  EXPECT_EQ(outcome.songs_imported, 3u);
  EXPECT_EQ(outcome.total_songs, 3);
  auto got = songs();
  EXPECT_EQ(got["Wrong - Name.mp3"], "mp3|-|Right|Title|||");
  EXPECT_EQ(got["Plain - Song.mp3"], "mp3g|Plain - Song.cdg|Plain|Song|||");
  EXPECT_EQ(got.count("Moved - Song.mp4"), 0u);
  EXPECT_EQ(got["Moved - Song (new).mp4"], "mp4|-|Moved|Song (new)|||");
  // The new size of 8 beside the play count of 4 shows that the row was updated in place; a row
  // deleted and inserted again would have lost the count.
  EXPECT_EQ(query_texts(db_.conn, "SELECT file_size || ':' || play_count FROM songs WHERE filepath = 'Wrong - Name.mp3'"),
            std::vector<std::string>{"8:4"});
  EXPECT_NE(std::find(recorder.lines.begin(), recorder.lines.end(),
                      "Pruned 1 catalog entries whose files no longer exist"),
            recorder.lines.end());

  fs::remove(root / "Plain - Song.cdg");  // and vanished again
  // The MP3 itself has not changed, so the scan must compare the pairing as well and take the
  // format back from mp3g to mp3.
  EXPECT_EQ(scan(root).songs_imported, 1u);
  EXPECT_EQ(songs()["Plain - Song.mp3"], "mp3|-|Plain|Song|||");
}

// What a host meets on the night is known from the scan on: an MP3 without its CD+G is
// listed as an MP3, a cut zip as broken with why, and phones are offered neither broken
// file nor its count. A checked file is not checked again while it stays as it is; a
// zip stored before scans checked zips is checked once.
TEST_F(LibraryScanTest, TheScanSaysWhatEachFileIsAndPhonesAreNotOfferedABrokenOne) {
  const fs::path root = lib_.path();
  const std::string audio(40000, 'a'), graphics(72000, 'g');
  testing::write_zip(root / "Good - Zip.zip", {{"s.mp3", audio}, {"s.cdg", graphics}});
  // A zip keeps its directory at the end, so cutting the file in half takes that away, and some of
  // the entry data too. Either way of reporting the damage is accepted below.
  testing::write_zip(root / "Cut - Zip.zip", {{"s.mp3", audio}, {"s.cdg", graphics}}, "store");
  fs::resize_file(root / "Cut - Zip.zip", fs::file_size(root / "Cut - Zip.zip") / 2);
  write_file(root / "Lone - Audio.mp3", audio);
  write_file(root / "Paired - Song.mp3", audio);
  write_file(root / "Paired - Song.cdg", graphics);
  ASSERT_EQ(scan(root).songs_imported, 4u);

  auto shown = [&] {
    // file_problem has three states: NULL for not checked, an empty string for checked with no
    // problem found, and otherwise the reason. The good zip therefore ends in a space, and the
    // MP3s say 'unchecked'.
    return query_texts(db_.conn, "SELECT filepath || ' ' || format || ' ' || COALESCE(file_problem, 'unchecked') "
                                 "FROM songs ORDER BY filepath");
  };
  const std::vector<std::string> after_scan = shown();
  ASSERT_EQ(after_scan.size(), 4u);
  EXPECT_TRUE(after_scan[0].starts_with("Cut - Zip.zip mp3g zip unreadable: ") ||
              after_scan[0].starts_with("Cut - Zip.zip mp3g corrupt entry: "))
      << after_scan[0];
  EXPECT_EQ(std::vector<std::string>(after_scan.begin() + 1, after_scan.end()),
            (std::vector<std::string>{"Good - Zip.zip mp3g ", "Lone - Audio.mp3 mp3 unchecked",
                                      "Paired - Song.mp3 mp3g unchecked"}));

  auto titles = [&](SongOffer offer) {
    auto page = search_songs(db_.conn, "", 1, 50, offer);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    // The good zip stores an empty string, and the search must hand that out as no problem, or it
    // would be marked broken here.
    for (const Song& s : page->songs) out.push_back(s.title + (s.file_problem ? " (broken)" : ""));
    // The total goes in as the last element, so one comparison covers both the songs and the count
    // shown with them.
    out.push_back(std::to_string(page->total_count));
    return out;
  };
  // In artist order: Cut, Good, Lone, Paired.
  EXPECT_EQ(titles(SongOffer::All), (std::vector<std::string>{"Zip (broken)", "Zip", "Audio", "Song", "4"}));
  EXPECT_EQ(titles(SongOffer::Playable), (std::vector<std::string>{"Zip", "Audio", "Song", "3"}));
  // Both zips have the title Zip, so a search by text must leave the broken one out of the hits
  // and the count, as the listing does.
  auto found = search_songs(db_.conn, "zip", 1, 50, SongOffer::Playable);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->songs.size(), 1u);
  EXPECT_EQ(found->songs[0].filepath, "Good - Zip.zip");
  EXPECT_EQ(found->total_count, 1);

  EXPECT_EQ(scan(root).songs_imported, 0u) << "checked files are not checked again";
  // NULL puts both zips back in the unchecked state; the rescan must then reach the same verdicts
  // as the first scan.
  exec_or_die(db_.conn, "UPDATE songs SET file_problem = NULL WHERE filepath LIKE '%.zip'");
  EXPECT_EQ(scan(root).songs_imported, 2u) << "zips stored unchecked are checked once";
  EXPECT_EQ(shown(), after_scan);
}

TEST_F(LibraryScanTest, NamesLeftOutForTheirBytesStillLetVanishedSongsGo) {
  write_file(lib_.path() / "Old - Song.mp4", "v");
  ASSERT_EQ(scan(lib_.path()).total_songs, 1);
  fs::remove(lib_.path() / "Old - Song.mp4");
  // Neither name can be stored as the path that names its file.
  write_file(lib_.path() / "Bad\xfe - Name.mp4", "v");
  // The bytes 0xFE and 0xFF never occur in valid UTF-8, so both names are left out.
  write_file(lib_.path() / "Bad\xff - Name.mp4", "v");
  write_file(lib_.path() / "New - Song.mp4", "v");
  ScanOutcome outcome = scan(lib_.path());
  // One old song gone and one new song added. A total of 2 would mean that the skipped names had
  // held back the pruning.
  EXPECT_EQ(outcome.total_songs, 1);
  EXPECT_EQ(songs().count("Old - Song.mp4"), 0u);
  EXPECT_EQ(songs().count("New - Song.mp4"), 1u);
}

TEST_F(LibraryScanTest, OtherConnectionsReadDuringTheImportAndWritersWaitForIt) {
  make_files(lib_.path(), 100);
  ASSERT_EQ(scan(lib_.path()).songs_imported, 100u);
  // Few enough new songs that the import writes row by row, its first write coming
  // only after its read of the catalog.
  make_files(lib_.path() / "more", 20, "More {0} - Song.mp4");

  auto other = Connection::open(db_.path);
  ASSERT_TRUE(other.ok());
  // The write below runs inside a callback, so the scan cannot release its lock until that write
  // returns. A wait of 50 ms lets the write give up and the scan go on.
  sqlite3_busy_timeout(other->handle(), 50);
  std::optional<int64_t> seen_total;
  std::optional<Status> write_during_import;
  ScanCallbacks cb;
  cb.progress = [&](const ScanProgress& p) {
    // Acts once, at the first importing event with done at 0; write_during_import doubles as the
    // mark that it has run.
    if (p.phase != kScanPhaseImporting || p.done != 0 || write_during_import) return;
    auto page = search_songs(*other, "", 1, 10);
    if (page.ok()) seen_total = page->total_count;
    // A play counted now must not slip in between the import's read and its writes:
    // the import already holds the write lock, so this waits and gives up.
    write_during_import = other->exec("UPDATE songs SET play_count = play_count + 1 WHERE id = 1");
  };
  auto outcome = scan_library(db_.path, lib_.path().string(), cb);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->songs_imported, 20u);
  // 120 here would mean that the reader saw rows not yet committed.
  EXPECT_EQ(seen_total, 100);  // the reader saw the catalog as it was before the import
  ASSERT_TRUE(write_during_import);
  ASSERT_FALSE(write_during_import->ok());
  EXPECT_NE(write_during_import->error().find("locked"), std::string::npos) << write_during_import->error();
  // The same statement succeeds after the scan, so the lock was what stopped it before.
  EXPECT_TRUE(other->exec("UPDATE songs SET play_count = play_count + 1 WHERE id = 1").ok());
}

// One scan of a folder with the first number of songs, then one of a different folder with the
// second number.
struct GuardCase {
  int catalogued;
  int found;
  bool pruned;
  const char* warning;  // nullptr: none
};

TEST_F(LibraryScanTest, TheWrongFolderGuardKeepsTheCatalog) {
  // The rows pin the limits. Nothing found keeps any catalog that has songs. With 20 songs,
  // finding 1 still replaces them; with 21, finding 10 is fewer than half (10.5) and keeps them.
  const GuardCase cases[] = {
      {0, 0, false, nullptr},
      {5, 0, false, "Found 0 songs in this folder \u2014 catalog left untouched (5 songs kept). Check the folder path."},
      {21, 10, false,
       "This folder only has 10 songs, but the catalog already has 21 \u2014 that looks like the wrong folder. "
       "Catalog left untouched; nothing was removed."},
      {20, 1, true, nullptr},
      {22, 11, true, nullptr},  // exactly half is not fewer than half
      {100, 50, true, nullptr},
  };
  for (const GuardCase& c : cases) {
    testing::TestCatalog db;
    // The two folders share no file names, so a scan that is accepted has to replace every old
    // song.
    TempDir first, second;
    make_files(first.path(), c.catalogued, "Old {0} - Song.mp4");
    make_files(second.path(), c.found, "New {0} - Song.mp4");
    Recorder recorder;
    // With nothing catalogued the first scan is left out, so the library path is still unset when
    // the second one starts.
    if (c.catalogued > 0) {
      ASSERT_TRUE(scan_library(db.path, first.path().string(), recorder.callbacks()).ok());
    }
    auto outcome = scan_library(db.path, second.path().string(), recorder.callbacks());
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    SCOPED_TRACE(fmt::format("{} catalogued, {} found", c.catalogued, c.found));
    // A folder that looks wrong adds nothing either: its songs lie outside the library.
    EXPECT_EQ(outcome->songs_imported, c.warning ? 0u : static_cast<uint64_t>(c.found));
    EXPECT_EQ(outcome->total_songs, c.warning ? c.catalogued : c.found);
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs WHERE filepath LIKE 'New %'"), c.warning ? 0 : c.found);
    EXPECT_EQ(outcome->warning.value_or("<none>"), c.warning ? c.warning : "<none>");
    auto saved = get_library_path(db.conn);
    ASSERT_TRUE(saved.ok());
    // A refused folder must not become the library path either, or the kept rows would be looked
    // up under the wrong root.
    std::string expected_saved = c.warning ? first.path().string() : second.path().string();
    EXPECT_EQ(saved->value_or("<unset>"), expected_saved);
  }
}

// A folder nested past the longest path the system can open: the walk reports it and
// goes on with the rest of the library.
void make_too_deep(const fs::path& root) {
  // Each level is made and opened relative to its parent's descriptor, because the full path soon
  // becomes too long to pass to the system.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  // 250 characters fit within the usual limit of 255 for one name. Eighteen levels with their
  // slashes come to 18 * 251 = 4518 characters, past the 4096 that Linux allows for a path.
  std::string name(250, 'd');
  for (int depth = 0; depth < 18 && fd >= 0; ++depth) {
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // A failed open leaves -1 here, which ends the loop and skips the file below.
    fd = next;
  }
  if (fd >= 0) {
    int file = ::openat(fd, "Deep - Song.mp4", O_CREAT | O_WRONLY, 0644);
    if (file >= 0) ::close(file);
    ::close(fd);
  }
}

// Goes down by descriptor for the same reason and removes on the way back up, since a directory
// must be empty before it can be removed. The recursion ends where no child folder can be opened.
void remove_too_deep(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::unlinkat(fd, "Deep - Song.mp4", 0);
  remove_too_deep(fd, std::string(250, 'd'));
  ::close(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST_F(LibraryScanTest, AFolderThatCannotBeReadIsReportedAndSkipped) {
  make_files(lib_.path(), 3);
  make_too_deep(lib_.path());
  Recorder recorder;
  ScanOutcome outcome = scan(lib_.path(), &recorder);
  // Comes before the checks because a failed ASSERT leaves the test at once and would leave the
  // deep tree behind.
  remove_too_deep(AT_FDCWD, (lib_.path() / std::string(250, 'd')).string());
  EXPECT_EQ(outcome.songs_imported, 3u);
  // One line for the whole branch, while the three songs beside it are still imported.
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_NE(recorder.lines[0].find("walk error"), std::string::npos) << recorder.lines[0];
  EXPECT_NE(recorder.lines[0].find("File name too long"), std::string::npos) << recorder.lines[0];
}

TEST_F(LibraryScanTest, SetUpFailuresAndTheFolderCheck) {
  EXPECT_TRUE(check_library_folder(lib_.path().string()).ok());
  write_file(lib_.path() / "file.mp3", "a");
  Status not_dir = check_library_folder((lib_.path() / "file.mp3").string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "Library path is not a directory: " + (lib_.path() / "file.mp3").string());
  EXPECT_FALSE(check_library_folder((lib_.path() / "missing").string()).ok());

  // SQLite creates a missing database file but not missing folders, so this fails while opening.
  auto no_db = scan_library((lib_.path() / "no/such/dir/db").string(), lib_.path().string(), {});
  ASSERT_FALSE(no_db.ok());
  EXPECT_EQ(no_db.error().rfind("DB error: ", 0), 0u) << no_db.error();

  // SQLite reads the file header only when it first needs it, so a file of 4096 x's opens and then
  // fails at set-up. That is why the expected prefix differs from the one above.
  write_file(lib_.path() / "garbage.db", std::string(4096, 'x'));
  auto bad_db = scan_library((lib_.path() / "garbage.db").string(), lib_.path().string(), {});
  ASSERT_FALSE(bad_db.ok());
  EXPECT_EQ(bad_db.error().rfind("DB init error: Database error: ", 0), 0u) << bad_db.error();
}

TEST_F(LibraryScanTest, AFailedImportRollsBackAndKeepsTheIndex) {
  // Enough songs for the import to take the bulk path, which drops the triggers while it runs.
  make_files(lib_.path(), 300);
  // Rows that the import cannot write: the catalog refuses every new song.
  exec_or_die(db_.conn, "CREATE TRIGGER refuse BEFORE INSERT ON songs BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto result = scan_library(db_.path, lib_.path().string(), {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Import error: Database error: disk says no");
  // The first refused row must undo the whole import, not just its own insert.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM songs"), 0);
  // The bulk import's dropped triggers came back with the rollback.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'songs_a%'"), 3);
  // The path is not kept from a failed scan, so the catalog does not point at a folder it has no
  // songs from.
  EXPECT_FALSE(saved_library_path());
}

// The expected strings are compared as text, so the order of the keys counts. Without a warning
// the key stays, with the value null.
TEST(ScanJson, ProgressAndOutcomeKeepTheirKeyOrder) {
  EXPECT_EQ(scan_progress_json({kScanPhaseImporting, 200, 450}).dump(), R"({"phase":"importing","done":200,"total":450})");
  EXPECT_EQ(scan_outcome_json({3, 7, std::nullopt}).dump(), R"({"songs_imported":3,"total_songs":7,"warning":null})");
  EXPECT_EQ(scan_outcome_json({0, 5, "careful"}).dump(), R"({"songs_imported":0,"total_songs":5,"warning":"careful"})");
}

}  // namespace
}  // namespace tunevane::catalog
