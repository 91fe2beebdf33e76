// The DJ library's tables on a real catalog file: the freshness rule of the analysis
// cache, the manual grid through re-analysis, the locked tags of deck playlists, the
// serialised deck edit and the cue points.
#include "catalog/dj_library_store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::TestCatalog;

// Builds a full analysis row that counts as current unless a test passes a lower version. The
// manual grid is left unset, so a grid read back after saving such a row must have come from the
// row already stored.
TrackAnalysis analysed(const std::string& path, FileStamp stamp, int64_t version = kCurrentAnalysisVersion) {
  TrackAnalysis row;
  row.filepath = path;
  row.file_size = stamp.file_size;
  row.mtime = stamp.mtime;
  row.analysis_version = version;
  row.duration_secs = 180.5;
  row.bpm = 124.0;
  row.bpm_confidence = 0.75;
  row.beat_anchor_secs = 0.12;
  row.beat_interval_secs = 60.0 / 124.0;
  row.waveform_blob = {2, 1, 0, 0, 0, 9, 4};
  row.key_camelot = "8A";
  row.key_confidence = 0.5;
  return row;
}

// The tags are made from the path ("q" gets "artist q"), so a test can tell the tags of the list
// from those already in the database.
std::vector<DeckTrack> tracks(std::initializer_list<const char*> paths) {
  std::vector<DeckTrack> out;
  for (const char* p : paths) out.push_back({p, std::string("artist ") + p, std::string("title ") + p, "mp3"});
  return out;
}

std::vector<std::string> paths_of(const std::vector<DeckTrack>& list) {
  std::vector<std::string> out;
  for (const DeckTrack& t : list) out.push_back(t.filepath);
  return out;
}

// The stamp has to match exactly, while the version only has to be at least the current one: a row
// of version now + 1 is still served.
TEST(AnalysisCache, RowIsCurrentOnlyForItsStampAndVersion) {
  TestCatalog db;
  const FileStamp stamp{1000, 1700000000};
  struct Case {
    int64_t version;
    FileStamp asked;
    bool current;
  };
  // A row of an earlier analysis is stale: the tempo it holds may be an octave out.
  constexpr int64_t now = kCurrentAnalysisVersion;
  // Each pass saves the same path again, so a save must replace the row before it. The last two
  // cases ask with a time one second later and a size one byte larger than the row was saved with.
  for (Case c : {Case{1, stamp, false}, Case{now - 1, stamp, false}, Case{now, stamp, true}, Case{now + 1, stamp, true},
                 Case{now, FileStamp{1000, 1700000001}, false}, Case{now, FileStamp{1001, 1700000000}, false}}) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(save_track_analysis(db.conn, analysed("/m/a.mp3", stamp, c.version)).ok());
    Result<std::optional<TrackAnalysis>> row = get_track_analysis(db.conn, "/m/a.mp3", c.asked);
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row->has_value(), c.current);
  }
  Result<std::optional<TrackAnalysis>> none = get_track_analysis(db.conn, "/m/other.mp3", stamp);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(AnalysisCache, ReanalysisKeepsTheManualGrid) {
  TestCatalog db;
  const FileStamp stamp{1000, 1700000000};
  ASSERT_TRUE(save_track_analysis(db.conn, analysed("/m/a.mp3", stamp)).ok());
  // An anchor of 0.0 is a valid grid. The result is true because a row for the path was there to
  // change.
  Result<bool> set = set_manual_beat_grid(db.conn, "/m/a.mp3", ManualGrid{0.0, 0.5});
  ASSERT_TRUE(set.ok() && *set);
  // Moves the analysis time far back, so the last check can see that the second save renews it.
  // Two saves in one test may otherwise carry the same second.
  exec_or_die(db.conn, "UPDATE track_analysis SET analyzed_at = '2000-01-01 00:00:00'");
  TrackAnalysis again = analysed("/m/a.mp3", stamp);
  again.bpm = 90.0;
  ASSERT_TRUE(save_track_analysis(db.conn, again).ok());
  Result<std::optional<TrackAnalysis>> row = get_track_analysis(db.conn, "/m/a.mp3", stamp);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->bpm, 90.0);
  EXPECT_EQ((*row)->manual_anchor_secs, 0.0);
  EXPECT_EQ((*row)->manual_interval_secs, 0.5);
  EXPECT_EQ(query_texts(db.conn, "SELECT analyzed_at > '2000-01-01 00:00:00' FROM track_analysis"),
            std::vector<std::string>{"1"});
}

TEST(AnalysisCache, ManualGridIsCheckedAndNeedsARow) {
  TestCatalog db;
  // A missing row is not an error: the answer is false, and no row is created to hold the grid.
  Result<bool> no_row = set_manual_beat_grid(db.conn, "/m/a.mp3", ManualGrid{0.0, 0.5});
  ASSERT_TRUE(no_row.ok());
  EXPECT_FALSE(*no_row);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM track_analysis"), 0);
  struct Bad {
    double anchor, interval;
    const char* text;
  };
  // No row exists yet, so these errors show that bad values are refused even when there is nothing
  // to change. An anchor of 0 is allowed, so the second case fails for its interval. The texts are
  // compared whole, including the spelling of NaN and inf.
  for (Bad b : {Bad{-0.1, 0.5, "I/O error: invalid manual grid: anchor -0.1, interval 0.5"},
                Bad{0, 0, "I/O error: invalid manual grid: anchor 0, interval 0"},
                Bad{NAN, 0.5, "I/O error: invalid manual grid: anchor NaN, interval 0.5"},
                Bad{0, INFINITY, "I/O error: invalid manual grid: anchor 0, interval inf"}}) {
    Result<bool> r = set_manual_beat_grid(db.conn, "/m/a.mp3", ManualGrid{b.anchor, b.interval});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.text);
  }
  ASSERT_TRUE(save_track_analysis(db.conn, analysed("/m/a.mp3", {1, 1})).ok());
  // True means that the row was found, not that it had a grid to clear: this one never had any.
  Result<bool> cleared = set_manual_beat_grid(db.conn, "/m/a.mp3", std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(*cleared);
}

TEST(AnalysisCache, PlaceholderKeepsATappedGridUntilTheAnalysisCompletesIt) {
  TestCatalog db;
  const FileStamp stamp{1000, 1700000000};
  // The placeholder gets the very stamp that is asked for below, so only its version can make it
  // stale.
  ASSERT_TRUE(save_manual_grid_placeholder(db.conn, "/m/a.mp3", stamp, 200.0, 0.1, 0.5).ok());
  Result<std::optional<TrackAnalysis>> stale = get_track_analysis(db.conn, "/m/a.mp3", stamp);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());  // version 0: every reader analyses the file
  // Reads the table directly, since get_track_analysis does not hand this row out. The tempo goes
  // in as IS NULL because joining a NULL with || would turn the whole text into NULL.
  EXPECT_EQ(query_texts(db.conn, "SELECT hex(waveform_blob) || ' ' || waveform_bins_per_sec || ' ' || "
                                 "duration_secs || ' ' || (bpm IS NULL) FROM track_analysis"),
            std::vector<std::string>{"0200000000 50 200.0 1"});
  // The full analysis replaces the placeholder's missing tempo with 124, but the tapped grid of
  // 0.1 and 0.5 has to survive it.
  ASSERT_TRUE(save_track_analysis(db.conn, analysed("/m/a.mp3", stamp)).ok());
  Result<std::optional<TrackAnalysis>> row = get_track_analysis(db.conn, "/m/a.mp3", stamp);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->manual_anchor_secs, 0.1);
  EXPECT_EQ((*row)->manual_interval_secs, 0.5);
  EXPECT_EQ((*row)->bpm, 124.0);
}

TEST(AnalysisCache, WrongStorageTypeIsADatabaseError) {
  TestCatalog db;
  // SQLite keeps text that is no number as text even in a numeric column, and reading it as a
  // double would quietly give 0. Both readers must report an error instead of such a tempo.
  exec_or_die(db.conn,
              "INSERT INTO track_analysis (filepath, file_size, mtime, analysis_version, duration_secs, bpm, "
              "waveform_bins_per_sec, waveform_blob) VALUES ('/m/a.mp3', 1, 1, 2, 10.0, 'fast', 50, X'0200000000')");
  Result<std::optional<TrackAnalysis>> row = get_track_analysis(db.conn, "/m/a.mp3", {1, 1});
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().starts_with("Database error: ")) << row.error();
  Result<std::optional<CachedBpmAndKey>> bk = get_bpm_and_key(db.conn, "/m/a.mp3");
  EXPECT_FALSE(bk.ok());
}

TEST(AnalysisCache, BpmAndKeyIgnoreFreshness) {
  TestCatalog db;
  // Version 1 is stale for get_track_analysis, but get_bpm_and_key takes no stamp and still
  // returns the row's values.
  ASSERT_TRUE(save_track_analysis(db.conn, analysed("/m/a.mp3", {1, 1}, 1)).ok());
  Result<std::optional<CachedBpmAndKey>> bk = get_bpm_and_key(db.conn, "/m/a.mp3");
  ASSERT_TRUE(bk.ok() && bk->has_value());
  EXPECT_EQ((*bk)->bpm, 124.0);
  EXPECT_EQ((*bk)->key_camelot, "8A");
  Result<std::optional<CachedBpmAndKey>> none = get_bpm_and_key(db.conn, "/m/b.mp3");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(FileStampTest, SizeAndWholeSecondsOrTheSystemText) {
  TempDir dir;
  const std::string path = (dir / "a.bin").string();
  { std::ofstream(path) << "12345"; }
  // The first entry is the access time, the second the modification time. Its 0.9 seconds are
  // dropped, not rounded up, so the stamp reads 1700000000.
  struct timespec times[2] = {{0, 0}, {1700000000, 900000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Result<FileStamp> stamp = stat_file_stamp(path);
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(*stamp, (FileStamp{5, 1700000000}));
  struct timespec before_1970[2] = {{0, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before_1970, 0), 0);
  // A time before 1970 is stored as 0, not as a negative number.
  EXPECT_EQ(stat_file_stamp(path)->mtime, 0);
  Result<FileStamp> missing = stat_file_stamp((dir / "gone.mp3").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot stat " + (dir / "gone.mp3").string() + ": No such file or directory");
}

TEST(DeckPlaylistStore, ReplaceKeepsIdentifiedTagsAndFailsWhole) {
  TestCatalog db;
  // The row is locked and sits at position 5, so the replacement has to keep its tags while giving
  // it a new place.
  exec_or_die(db.conn,
              "INSERT INTO deck_playlists (deck, filepath, artist, title, format, sort_order, meta_locked) "
              "VALUES (1, 'p', 'Known Artist', 'Known Title', 'mp3', 5, 1)");
  // The list offers "artist p" for p, but the locked row keeps "Known Artist" and its lock and
  // moves to position 0. The new path q takes the list's tags, unlocked.
  ASSERT_TRUE(replace_deck_playlist(db.conn, 1, tracks({"p", "q"})).ok());
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath || '|' || artist || '|' || title || '|' || sort_order || '|' || "
                                 "meta_locked FROM deck_playlists WHERE deck = 1 ORDER BY sort_order"),
            (std::vector<std::string>{"p|Known Artist|Known Title|0|1", "q|artist q|title q|1|0"}));
  // A path may appear only once in a deck, so the second x fails the whole call. The old list must
  // be back afterwards, and no transaction may stay open on the connection.
  Status twice = replace_deck_playlist(db.conn, 1, tracks({"x", "x"}));
  EXPECT_FALSE(twice.ok());
  EXPECT_EQ(paths_of(*get_deck_playlist(db.conn, 1)), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(DeckPlaylistStore, MergeKeepsTheBaseAndAddsNewPathsOnce) {
  // The base keeps its order, and new paths follow in the order they come: b and a are already
  // there, and the second c is dropped.
  std::vector<DeckTrack> merged = merge_unique_tracks(tracks({"a", "b"}), tracks({"b", "c", "c", "a", "d"}));
  EXPECT_EQ(paths_of(merged), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Two edits of one deck: the second starts while the first sits between its read and its
// write. Without the write lock the second reads the old list and one edit is lost.
TEST(DeckPlaylistStore, ConcurrentEditsOfOneDeckLoseNothing) {
  TestCatalog db;
  ASSERT_TRUE(replace_deck_playlist(db.conn, 0, tracks({"a"})).ok());
  std::promise<void> second_read;
  // Taken before the thread starts, because the first edit waits on it inside its callback.
  std::future<void> second_read_seen = second_read.get_future();
  std::promise<void> first_reading;
  std::thread second([&] {
    // Holds the second edit back until the first is inside its callback and has read the list.
    first_reading.get_future().wait();
    // A connection of its own, since SQLite's write lock keeps connections apart, not two users of
    // a single one.
    Connection conn = testing::open_or_die(db.path);
    Status st = edit_deck_playlist(conn, 0, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
      // A promise can be set only once, so each edit must call its callback exactly once; a second
      // call would throw.
      second_read.set_value();
      list.push_back(tracks({"c"})[0]);
      return list;
    });
    EXPECT_TRUE(st.ok()) << st.error();
  });
  Status first = edit_deck_playlist(db.conn, 0, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    // Wakes the second thread. The wait that follows has to be limited: with the lock held, the
    // second edit cannot read until this callback has returned, so an endless wait would hang.
    // Running out of time is the expected outcome.
    first_reading.set_value();
    // The second edit reads now if nothing holds it back; give it the chance.
    second_read_seen.wait_for(std::chrono::milliseconds(300));
    list.push_back(tracks({"b"})[0]);
    return list;
  });
  ASSERT_TRUE(first.ok()) << first.error();
  second.join();
  // The second edit must have read the list with b already in it. Had it read the old one, it
  // would have written back a list made from a alone, and one of the additions would be gone.
  EXPECT_EQ(paths_of(*get_deck_playlist(db.conn, 0)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CuePointStore, SlotOrderAndEmpty) {
  TestCatalog db;
  // Slot 3 is inserted before slot 0, so the order read back cannot be that of insertion. The cue
  // of the other file must stay out of the result.
  exec_or_die(db.conn, "INSERT INTO cue_points (filepath, slot, position_secs, label) VALUES "
                       "('/m/a.mp3', 3, 30.5, ''), ('/m/a.mp3', 0, 1.25, 'intro'), ('/m/b.mp3', 1, 2, '')");
  Result<std::vector<CueEntry>> cues = get_cue_points(db.conn, "/m/a.mp3");
  ASSERT_TRUE(cues.ok());
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].slot, 0);
  EXPECT_EQ((*cues)[0].label, "intro");
  EXPECT_EQ((*cues)[1].slot, 3);
  EXPECT_EQ((*cues)[1].position_secs, 30.5);
  // A file without cues gives an empty list, not an error.
  EXPECT_TRUE(get_cue_points(db.conn, "/m/none.mp3")->empty());
}

}  // namespace
}  // namespace tunevane::catalog
