#include "catalog/library_watcher.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "catalog/library_scan.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/song.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;
using testing::write_zip;

const std::vector<testing::ZipMember> kSongZip{{"song.mp3", "audio"}, {"song.cdg", "graphics"}};

// Everything the sinks were told, in order.
class Recorder {
 public:
  LibraryEventSinks sinks() {
    LibraryEventSinks s;
    s.file_added = [this](const LibraryFileAdded& a) { push("added " + library_file_added_json(a).dump()); };
    s.file_removed = [this](const LibraryFileRemoved& r) { push("removed " + library_file_removed_json(r).dump()); };
    s.failure = [this](const LibraryWatchFailure& f) { push("failure " + library_watch_failure_json(f).dump()); };
    s.file_arrived = [this] { push("arrived"); };
    s.diagnostic = [this](std::string_view line) { push("line " + std::string(line)); };
    s.caught_up = [this] { push("caught up"); };
    s.watching = [this](bool watching) { push(watching ? "watching on" : "watching off"); };
    return s;
  }
  // Waits until `count` records came, or 10 s passed; returns them all.
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; });
    return records_;
  }
  std::vector<std::string> take(size_t count) {
    std::vector<std::string> got = wait_for(count);
    std::lock_guard lock(mutex_);
    records_.clear();
    return got;
  }

 private:
  void push(std::string record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

std::string added(const std::string& filepath, const std::string& artist, const std::string& title,
                  const std::string& format, int64_t total) {
  return "added " + library_file_added_json({filepath, artist, title, format, total}).dump();
}
std::string removed(const std::string& filepath, uint64_t count) {
  return "removed " + library_file_removed_json({filepath, count}).dump();
}

// A watched library folder with a short debounce: long enough that the writes of one
// step settle together, short enough that each step is handled at once.
class LibraryWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib_);
    auto watcher =
        spawn_library_watcher(db_.path, lib_.string(), recorder_.sinks(), milliseconds(250), milliseconds(100));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    watcher_ = std::move(watcher).value();
    ASSERT_EQ(recorder_.take(2), (std::vector<std::string>{"arrived", "caught up"}));
  }
  int64_t songs() { return query_int(db_.conn, "SELECT COUNT(*) FROM songs"); }

  testing::TestCatalog db_;
  TempDir outside_{"tunevane-outside"};
  fs::path lib_ = db_.dir / "Karaoke";
  Recorder recorder_;
  std::unique_ptr<DebouncedWatcher> watcher_;
};

TEST_F(LibraryWatcherTest, FilesCopiedInAreCataloguedWithTheirGraphics) {
  write_file(lib_ / "Pop/Queen - Bohemian Rhapsody.cdg", "graphics");
  write_file(lib_ / "Pop/Queen - Bohemian Rhapsody.mp3", "audio");
  write_zip(lib_ / "ABBA - WATERLOO.ZIP", kSongZip);
  write_file(lib_ / "TRACK.MP3", "audio");
  write_file(lib_ / "Beatles - Help.mkv", "video");
  write_file(lib_ / "notes.txt", "not a song");
  std::vector<std::string> got = recorder_.take(8);
  // Every song addition also tells the duration cache. Which batch each file falls into
  // is the machine's business, so the additions are compared without their order, and
  // the catalog's count grows by one with each.
  std::vector<std::string> additions;
  std::vector<int64_t> totals;
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(got[i], "arrived");
    ASSERT_LT(i + 1, got.size());
    ASSERT_TRUE(got[i + 1].starts_with("added ")) << got[i + 1];
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(got[i + 1].substr(6));
    totals.push_back(payload["total_songs"].get<int64_t>());
    additions.push_back(payload["filepath"].get<std::string>() + "|" + payload["artist"].get<std::string>() + "|" +
                        payload["title"].get<std::string>() + "|" + payload["format"].get<std::string>());
  }
  std::sort(additions.begin(), additions.end());
  EXPECT_EQ(additions, (std::vector<std::string>{"ABBA - WATERLOO.ZIP|ABBA|WATERLOO|mp3g", "Beatles - Help.mkv|Beatles|Help|mkv",
                                                 "Pop/Queen - Bohemian Rhapsody.mp3|Queen|Bohemian Rhapsody|mp3g",
                                                 "TRACK.MP3||TRACK|mp3"}));
  EXPECT_EQ(totals, (std::vector<int64_t>{1, 2, 3, 4}));
  Result<std::optional<Song>> mp3 = find_song_by_filepath(db_.conn, "Pop/Queen - Bohemian Rhapsody.mp3");
  ASSERT_TRUE(mp3.ok() && *mp3);
  EXPECT_EQ((*mp3)->cdg_path, std::optional<std::string>("Pop/Queen - Bohemian Rhapsody.cdg"));
}

// As the scan lists them: a zip that will not play is in the catalog as broken, with
// why, so that the host sees it and phones are not offered it.
TEST_F(LibraryWatcherTest, ZipsWithoutAudioOrGraphicsOrThatDoNotReadAreListedAsBroken) {
  write_zip(lib_ / "a-only-audio.zip", {{"song.mp3", "audio"}});
  write_file(lib_ / "b-empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  write_file(lib_ / "c-broken.zip", "no zip here");
  write_zip(lib_ / "d-good.zip", kSongZip);
  std::vector<std::string> got = recorder_.wait_for(11);
  std::vector<std::string> lines;
  std::copy_if(got.begin(), got.end(), std::back_inserter(lines), [](const std::string& r) { return r.starts_with("line "); });
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_EQ(lines[0], "line catalog: zip " + (lib_ / "a-only-audio.zip").string() +
                          " listed as broken: zip has no CDG lyrics (or it's empty)");
  EXPECT_EQ(lines[1], "line catalog: zip " + (lib_ / "b-empty.zip").string() +
                          " listed as broken: zip has no MP3 audio (or it's empty)");
  EXPECT_TRUE(lines[2].starts_with("line catalog: zip " + (lib_ / "c-broken.zip").string() +
                                   " listed as broken: zip unreadable: ")) << lines[2];
  EXPECT_EQ(query_texts(db_.conn, "SELECT filepath || '|' || format || '|' || (file_problem <> '') FROM songs ORDER BY filepath"),
            (std::vector<std::string>{"a-only-audio.zip|mp3g|1", "b-empty.zip|mp3g|1", "c-broken.zip|mp3g|1",
                                      "d-good.zip|mp3g|0"}));
}

TEST_F(LibraryWatcherTest, AMovedFileIsRemovedUnderItsOldPathAndAddedUnderItsNew) {
  write_zip(lib_ / "Old - Name.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2)[1], added("Old - Name.zip", "Old", "Name", "mp3g", 1));
  fs::create_directories(lib_ / "Sorted");
  fs::rename(lib_ / "Old - Name.zip", lib_ / "Sorted/New - Name.zip");
  // The folder made for it is no song; its creation is skipped without a word.
  std::vector<std::string> got = recorder_.take(3);
  EXPECT_EQ(got, (std::vector<std::string>{removed("Old - Name.zip", 1), "arrived",
                                           added("Sorted/New - Name.zip", "New", "Name", "mp3g", 1)}));
  EXPECT_EQ(query_texts(db_.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"Sorted/New - Name.zip"});
}

TEST_F(LibraryWatcherTest, ADeletedFolderRemovesAllItsSongsInOneReport) {
  for (const char* name : {"A - One.zip", "B - Two.zip", "Deeper/C - Three.zip"}) write_zip(lib_ / "Disc" / name, kSongZip);
  write_zip(lib_ / "Keep - Me.zip", kSongZip);
  recorder_.take(8);
  ASSERT_EQ(songs(), 4);
  fs::remove_all(lib_ / "Disc");
  EXPECT_EQ(recorder_.take(1), std::vector<std::string>{removed("Disc", 3)});
  EXPECT_EQ(query_texts(db_.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"Keep - Me.zip"});
  // A file the catalog does not hold goes without a report.
  write_file(lib_ / "stray.cdg", "graphics");
  write_file(lib_ / "readme.txt", "text");
  fs::remove(lib_ / "stray.cdg");
  fs::remove(lib_ / "readme.txt");
  write_zip(lib_ / "Marker - Song.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2)[1], added("Marker - Song.zip", "Marker", "Song", "mp3g", 2));
}

TEST_F(LibraryWatcherTest, FoldersMovedInAndOutBringAndTakeTheirSongs) {
  write_zip(outside_ / "Box/X - One.zip", kSongZip);
  write_zip(outside_ / "Box/Inner/Y - Two.zip", kSongZip);
  fs::rename(outside_ / "Box", lib_ / "Box");
  std::vector<std::string> got = recorder_.take(4);
  EXPECT_EQ(got, (std::vector<std::string>{"arrived", added("Box/Inner/Y - Two.zip", "Y", "Two", "mp3g", 1), "arrived",
                                           added("Box/X - One.zip", "X", "One", "mp3g", 2)}));
  // The moved-in folders are watched too.
  write_zip(lib_ / "Box/Inner/Z - Three.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2)[1], added("Box/Inner/Z - Three.zip", "Z", "Three", "mp3g", 3));

  fs::rename(lib_ / "Box", outside_ / "Gone");
  EXPECT_EQ(recorder_.take(1), std::vector<std::string>{removed("Box", 3)});
  // What happens in the folder's new place is no business of the library's.
  write_zip(outside_ / "Gone/W - Four.zip", kSongZip);
  write_zip(lib_ / "Marker - Song.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2), (std::vector<std::string>{"arrived", added("Marker - Song.zip", "Marker", "Song", "mp3g", 1)}));
}

TEST_F(LibraryWatcherTest, HandEditedMetadataSurvivesARewrite) {
  write_zip(lib_ / "Artst - Ttle.zip", kSongZip);
  recorder_.take(2);
  exec_or_die(db_.conn, "UPDATE songs SET artist = 'Artist', title = 'Title', is_manual_meta = 1");
  write_zip(lib_ / "Artst - Ttle.zip", {{"song.mp3", "new audio"}, {"song.cdg", "graphics"}});
  EXPECT_EQ(recorder_.take(2)[1], added("Artst - Ttle.zip", "Artst", "Ttle", "mp3g", 1));
  EXPECT_EQ(query_texts(db_.conn, "SELECT artist || ' - ' || title FROM songs"),
            std::vector<std::string>{"Artist - Title"});
}

// An unplugged drive, or a folder moved away and back: the catalog keeps its songs
// while the folder is gone, and once it is back the watching and the rescan take up
// what changed meanwhile.
TEST_F(LibraryWatcherTest, TheFolderGoingAwayAndComingBackIsFollowed) {
  write_zip(lib_ / "A - One.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2)[1], added("A - One.zip", "A", "One", "mp3g", 1));
  const fs::path away = outside_ / "Karaoke";
  fs::rename(lib_, away);
  EXPECT_EQ(recorder_.take(2),
            (std::vector<std::string>{
                "failure " + library_watch_failure_json(
                                 {std::nullopt, "the watched folder " + lib_.string() +
                                                    " was moved or deleted; watching stops until it is back"})
                                 .dump(),
                "watching off"}));
  EXPECT_FALSE(watcher_->watching());
  EXPECT_EQ(songs(), 1);

  write_zip(away / "B - Two.zip", kSongZip);
  fs::remove(away / "A - One.zip");
  fs::rename(away, lib_);
  EXPECT_EQ(recorder_.take(2), (std::vector<std::string>{"watching on", "caught up"}));
  EXPECT_TRUE(watcher_->watching());
  EXPECT_EQ(query_texts(db_.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"B - Two.zip"});
  write_zip(lib_ / "Deeper/C - Three.zip", kSongZip);
  EXPECT_EQ(recorder_.take(2)[1], added("Deeper/C - Three.zip", "C", "Three", "mp3g", 2));
}

TEST(SpawnLibraryWatcher, RefusesWhatIsNoFolderAndSavesTheFolderItWatches) {
  testing::TestCatalog db;
  write_file(db.dir / "file.zip", "x");
  for (const fs::path& bad : {db.dir / "missing", db.dir / "file.zip"}) {
    auto w = spawn_library_watcher(db.path, bad.string(), {});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Library path is not a directory: " + bad.string());
  }
  EXPECT_EQ(*get_library_path(db.conn), std::nullopt);
  fs::create_directories(db.dir / "lib");
  fs::create_directory_symlink(db.dir / "lib", db.dir / "link");
  auto w = spawn_library_watcher(db.path, (db.dir / "link").string(), {});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*get_library_path(db.conn), std::optional<std::string>((db.dir / "link").string()));
}

// Files that came and went while nothing watched: the start's rescan brings the catalog
// in line, except where the folder now looks like the wrong one. Files the program set
// aside in the library's quarantine (the program stopped before its watcher saw them
// go) always leave, and are not counted against the folder.
TEST(SpawnLibraryWatcher, CatchesUpWithWhatChangedWhileNothingWatched) {
  struct Case {
    const char* what;
    int before;         // songs catalogued by a first scan
    int quarantined;    // of them, files moved to the quarantine while nothing watched
    int deleted;        // then files deleted or moved elsewhere
    bool wrong_folder;  // the rescan takes the folder for a wrong one and removes nothing
  };
  for (const Case c : {Case{"one file gone", 4, 0, 1, false}, Case{"most files gone", 30, 0, 20, true},
                       Case{"most files quarantined", 30, 20, 0, false},
                       Case{"quarantined, then most of the rest gone", 40, 10, 20, true},
                       Case{"quarantined and the rest unplugged", 30, 10, 20, true}}) {
    SCOPED_TRACE(c.what);
    testing::TestCatalog db;
    const fs::path lib = db.dir / "lib";
    auto name = [](int i) { return fmt::format("Pop/Artist {0} - Song {0}.mp4", i); };
    for (int i = 0; i < c.before; ++i) write_file(lib / name(i), "v");
    ASSERT_TRUE(scan_library(db.path, lib.string(), {}).ok());
    for (int i = 0; i < c.quarantined; ++i) {
      fs::create_directories((db.dir / "lib - Quarantine/duplicates" / name(i)).parent_path());
      fs::rename(lib / name(i), db.dir / "lib - Quarantine/duplicates" / name(i));
    }
    for (int i = c.quarantined; i < c.quarantined + c.deleted; ++i) fs::remove(lib / name(i));
    const bool arrival = c.quarantined + c.deleted < c.before;  // an unplugged drive brings nothing
    if (arrival) write_file(lib / "New - Arrival.mp4", "v");
    Recorder recorder;
    auto watcher = spawn_library_watcher(db.path, lib.string(), recorder.sinks(), milliseconds(250));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_EQ(recorder.wait_for(2), (std::vector<std::string>{"arrived", "caught up"}));
    const int64_t kept = c.before - c.quarantined;
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"),
              c.wrong_folder ? kept : kept - c.deleted + (arrival ? 1 : 0));
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs WHERE filepath = '" + name(0) + "'"),
              c.quarantined == 0 && c.wrong_folder ? 1 : 0);
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs WHERE filepath = '" + name(c.quarantined) + "'"),
              c.wrong_folder || c.deleted == 0 ? 1 : 0);
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs_fts WHERE songs_fts MATCH '\"Song 0\"'"),
              c.quarantined == 0 && c.wrong_folder ? 1 : 0);
  }
}

TEST(HandleLibraryEvents, ReportsDatabaseFailuresPerPathAndForwardsWatcherErrors) {
  TempDir dir;
  write_file(dir / "junk.db", std::string(8192, 'j'));
  write_zip(dir / "lib/A - B.zip", kSongZip);
  Recorder recorder;
  LibraryEventContext ctx{recorder.sinks(), (dir / "lib").string(), (dir / "junk.db").string()};
  const std::string added_path = (dir / "lib/A - B.zip").string();
  const std::string gone_path = (dir / "lib/Gone.zip").string();
  handle_library_events(ctx, std::vector<PathChange>{{added_path, ChangeKind::StillChanging},
                                                     {added_path, ChangeKind::Settled},
                                                     {gone_path, ChangeKind::Settled}});
  handle_library_events(ctx, WatchError{"inotify event queue overflowed"});
  std::vector<std::string> got = recorder.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with(R"(failure {"path":")" + added_path + R"(","error":"Database error: )")) << got[0];
  EXPECT_TRUE(got[1].starts_with(R"(failure {"path":")" + gone_path + R"(","error":"Database error: )")) << got[1];
  EXPECT_EQ(got[2], R"(failure {"error":"inotify event queue overflowed"})");
}

}  // namespace
}  // namespace tunevane::catalog

namespace tunevane::catalog {
namespace {

TEST(HandleLibraryEvents, APathThatFailsTakesBackOnlyItsOwnWrites) {
  testing::TestCatalog db;
  const fs::path lib = db.dir / "lib";
  for (const char* name : {"A - One.mp4", "Bad - Two.mp4", "C - Three.mp4"}) write_file(lib / name, "v");
  testing::upsert_or_die(db.conn, testing::scanned("Gone", "Song", "Gone - Song.mp4"));
  // The refused row is written after the removal and the first addition of its batch.
  exec_or_die(db.conn,
              "CREATE TRIGGER refuse BEFORE INSERT ON songs WHEN NEW.filepath LIKE 'Bad%' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Recorder recorder;
  LibraryEventContext ctx{recorder.sinks(), lib.string(), db.path};
  std::vector<PathChange> batch;
  for (const char* name : {"Gone - Song.mp4", "A - One.mp4", "Bad - Two.mp4", "C - Three.mp4"})
    batch.push_back(PathChange{(lib / name).string(), ChangeKind::Settled});
  handle_library_events(ctx, batch);
  std::vector<std::string> got = recorder.wait_for(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], removed("Gone - Song.mp4", 1));
  EXPECT_EQ(got[1], "arrived");
  EXPECT_EQ(got[2], added("A - One.mp4", "A", "One", "mp4", 1));
  EXPECT_EQ(got[3], "failure " + library_watch_failure_json({(lib / "Bad - Two.mp4").string(),
                                                             "Database error: refused"}).dump());
  EXPECT_EQ(got[4], "arrived");
  EXPECT_EQ(got[5], added("C - Three.mp4", "C", "Three", "mp4", 2));
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs ORDER BY filepath"),
            (std::vector<std::string>{"A - One.mp4", "C - Three.mp4"}));
}

TEST(HandleLibraryEvents, AFolderDeletedAcrossTwoBatchesIsOneReport) {
  // A busy machine can let the files of a deleted folder settle in one batch and the
  // folder itself in the next; the songs still go in the folder's one report.
  testing::TestCatalog db;
  const fs::path lib = db.dir / "lib";
  for (const char* path : {"Disc/A - One.zip", "Disc/B - Two.zip", "Disc/Deeper/C - Three.zip", "Keep - Me.zip"})
    testing::upsert_or_die(db.conn, testing::scanned("Artist", path, path));
  fs::create_directories(lib);  // the folder Disc is gone from it
  Recorder recorder;
  LibraryEventContext ctx{recorder.sinks(), lib.string(), db.path};
  handle_library_events(ctx, std::vector<PathChange>{{(lib / "Disc/A - One.zip").string(), ChangeKind::Settled},
                                                     {(lib / "Disc/Deeper").string(), ChangeKind::Settled},
                                                     {(lib / "Disc/Deeper/C - Three.zip").string(), ChangeKind::Settled}});
  EXPECT_TRUE(recorder.wait_for(0).empty());
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 4);
  handle_library_events(ctx, std::vector<PathChange>{{(lib / "Disc").string(), ChangeKind::Settled},
                                                     {(lib / "Disc/B - Two.zip").string(), ChangeKind::Settled}});
  EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{removed("Disc", 3)});
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"Keep - Me.zip"});

  // A file that went from a folder that is still there is removed on its own.
  write_zip(lib / "Disc/D - Four.zip", kSongZip);
  testing::upsert_or_die(db.conn, testing::scanned("Artist", "Disc/D - Four.zip", "Disc/D - Four.zip"));
  fs::remove(lib / "Disc/D - Four.zip");
  handle_library_events(ctx, std::vector<PathChange>{{(lib / "Disc/D - Four.zip").string(), ChangeKind::Settled}});
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{removed("Disc", 3), removed("Disc/D - Four.zip", 1)}));
}

TEST(HandleLibraryEvents, TheRootItselfGoingIsNoFolderOfSongs) {
  // Read as a folder prefix, the root's empty relative path would reach every song kept
  // with an absolute path.
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, testing::scanned("Out", "Side", "/music/outside.zip"));
  Recorder recorder;
  const std::string root = (db.dir / "lib").string();
  LibraryEventContext ctx{recorder.sinks(), root, db.path};
  handle_library_events(ctx, std::vector<PathChange>{{root, ChangeKind::Settled}, {root + "/", ChangeKind::Settled}});
  EXPECT_TRUE(recorder.wait_for(0).empty());
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 1);
}

}  // namespace
}  // namespace tunevane::catalog
