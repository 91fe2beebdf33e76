#include "catalog/duration_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::write_zip;

// A file of `size` bytes that takes no room: sizes are all the estimate reads.
void sparse_file(const fs::path& path, uint64_t size) {
  testing::write_file(path, "");
  fs::resize_file(path, size);
}

TEST(EstimateSongDuration, ReadsTheGraphicsFirstThenTheAudio) {
  TempDir dir;
  write_zip(dir / "cdg.zip", {{"song.mp3", std::string(1000, 'a')}, {"song.cdg", std::string(1'440'000, '\0')}});
  write_zip(dir / "both.zip", {{"s.cdg", std::string(100'000, '\0')}, {"s.mp3", std::string(4'000'000, '\0')}});
  write_zip(dir / "AUDIO.ZIP", {{"S.MP3", std::string(4'000'000, '\0')}});
  write_zip(dir / "later.zip", {{"a.cdg", std::string(10, '\0')}, {"b.cdg", std::string(360'000, '\0')}});
  write_zip(dir / "neither.zip", {{"readme.txt", "hi"}});
  sparse_file(dir / "loose.mp3", 4'000'000);
  sparse_file(dir / "short/song.mp3", 4'000'000);
  sparse_file(dir / "short/song.cdg", 86'400);  // 12 s: a short song is as long as its graphics
  sparse_file(dir / "blank/song.mp3", 4'000'000);
  sparse_file(dir / "blank/song.cdg", 7'199);  // under a second: a stub, so the audio counts
  for (uint64_t cdg : {7'200u, 25'920'000u, 28'800'000u}) {
    sparse_file(dir / ("edge" + std::to_string(cdg) + "/song.mp3"), 1000);
    sparse_file(dir / ("edge" + std::to_string(cdg) + "/song.cdg"), cdg);
  }
  sparse_file(dir / "clip.mp4", 40'000'000);
  testing::write_file(dir / "broken.zip", "not a zip at all");

  const std::pair<const char*, std::optional<double>> cases[] = {
      {"cdg.zip", 200.0},
      {"both.zip", 100'000 / 7200.0},  // the graphics decide, however short
      {"AUDIO.ZIP", 250.0},
      {"later.zip", 50.0},         // the last .cdg entry counts
      {"neither.zip", std::nullopt},
      {"loose.mp3", 250.0},
      {"short/song.mp3", 12.0},
      {"blank/song.mp3", 250.0},
      {"edge7200/song.mp3", 1.0},
      {"edge25920000/song.mp3", 3600.0},
      {"edge28800000/song.mp3", std::nullopt},
      {"clip.mp4", std::nullopt},
      {"broken.zip", std::nullopt},
      {"missing.mp3", std::nullopt},
  };
  for (const auto& [name, secs] : cases) EXPECT_EQ(estimate_song_duration((dir / name).string()), secs) << name;
}

// A library folder, its catalog file and a cache on a clock the test moves.
class DurationCacheTest : public ::testing::Test {
 protected:
  DurationCacheTest() {
    DurationCache::Options options;
    options.now = [this] { return now_; };
    options.start_probe = [this](std::function<void()> probe) {
      ++probes_started_;
      if (hold_probes_)
        held_.push_back(std::move(probe));
      else
        probe();
    };
    cache_ = std::make_unique<DurationCache>(std::move(options));
    write_zip(lib_ / "Pop/song.zip", {{"song.mp3", "x"}, {"song.cdg", std::string(1'440'000, '\0')}});
    sparse_file(lib_ / "clip.mp4", 1000);
  }

  void request(const std::vector<DurationCandidate>& songs, std::optional<std::string> root = std::nullopt) {
    cache_->request(songs, db_.path, root ? root : std::optional<std::string>(lib_.path().string()));
  }
  double stored(const std::string& filepath) {
    auto rows = testing::query_texts(db_.conn, "SELECT secs FROM song_durations WHERE filepath = '" + filepath + "'");
    return rows.empty() ? -1 : std::stod(rows[0]);
  }

  testing::TestCatalog db_;
  TempDir lib_{"tunevane-lib"};
  SteadyTime now_ = SteadyTime(std::chrono::hours(1));
  int probes_started_ = 0;
  bool hold_probes_ = false;
  std::vector<std::function<void()>> held_;
  std::unique_ptr<DurationCache> cache_;
};

TEST_F(DurationCacheTest, AMeasuredSongIsStoredAndKnownFromThenOn) {
  request({{"song-a", "Pop/song.zip"}});
  EXPECT_EQ(cache_->duration("song-a"), 200.0);
  EXPECT_EQ(stored("Pop/song.zip"), 200.0);
  EXPECT_FALSE(cache_->probe_in_flight());
  request({{"song-a", "Pop/song.zip"}});
  EXPECT_EQ(probes_started_, 1) << "a known song is not measured again";
}

TEST_F(DurationCacheTest, AStoredLengthIsTakenAsItStands) {
  // Stored by an earlier run: used without looking at the file, even out of range.
  exec_or_die(db_.conn, "CREATE TABLE IF NOT EXISTS song_durations (filepath TEXT PRIMARY KEY, secs REAL NOT NULL)");
  exec_or_die(db_.conn, "INSERT INTO song_durations VALUES ('Gone/old.zip', 5000), ('Pop/song.zip', 123)");
  request({{"old", "Gone/old.zip"}, {"new", "Pop/song.zip"}});
  EXPECT_EQ(cache_->duration("old"), 5000.0);
  EXPECT_EQ(cache_->duration("new"), 123.0);
  EXPECT_EQ(stored("Pop/song.zip"), 123.0);
}

TEST_F(DurationCacheTest, AFailedSongIsAskedAboutAgainAfterAMinuteOrAfterForgetting) {
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(cache_->duration("video"), std::nullopt);
  EXPECT_EQ(probes_started_, 1);
  now_ += std::chrono::seconds(59);
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(probes_started_, 1);
  now_ += std::chrono::seconds(1);
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(probes_started_, 2);
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(probes_started_, 2);
  cache_->forget_probe_failures();
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(probes_started_, 3);
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_durations"), 0);
}

TEST_F(DurationCacheTest, SongsWithoutAFileOrARootAreNotMeasured) {
  request({{"unindexed", std::nullopt}});
  EXPECT_EQ(probes_started_, 0) << "a song missing from the song-file index is never probed";
  // A relative path with no root cannot be found: marked failed, not retried at once.
  cache_->request({{"relative", "Pop/song.zip"}}, db_.path, std::nullopt);
  EXPECT_EQ(probes_started_, 1);
  EXPECT_EQ(cache_->duration("relative"), std::nullopt);
  request({{"relative", "Pop/song.zip"}});
  EXPECT_EQ(probes_started_, 1);
  // An absolute path needs no root.
  cache_->request({{"absolute", (lib_ / "Pop/song.zip").string()}}, db_.path, std::nullopt);
  EXPECT_EQ(cache_->duration("absolute"), 200.0);
}

TEST_F(DurationCacheTest, OneProbeAtATimeAndRequestsMeanwhileAreNotQueued) {
  hold_probes_ = true;
  request({{"song-a", "Pop/song.zip"}});
  EXPECT_TRUE(cache_->probe_in_flight());
  request({{"song-a", "Pop/song.zip"}, {"song-b", "Pop/song.zip"}});
  ASSERT_EQ(held_.size(), 1u);
  EXPECT_EQ(probes_started_, 1);
  held_[0]();
  EXPECT_FALSE(cache_->probe_in_flight());
  EXPECT_EQ(cache_->duration("song-a"), 200.0);
  EXPECT_EQ(cache_->duration("song-b"), std::nullopt);
  hold_probes_ = false;
  request({{"song-a", "Pop/song.zip"}, {"song-b", "Pop/song.zip"}});
  EXPECT_EQ(cache_->duration("song-b"), 200.0);
}

// The views that drew their waits before the probe are told to read again, and a
// listener that asks again gets the songs a busy probe turned away measured.
TEST_F(DurationCacheTest, TheListenerHearsOfNewLengthsAndOfSongsTurnedAway) {
  std::vector<std::string> heard;
  std::vector<DurationCandidate> line = {{"song-a", "Pop/song.zip"}};
  cache_->on_learned([&](const std::vector<std::string>& learned) {
    std::string text;
    for (const std::string& id : learned) text += (text.empty() ? "" : " and ") + id;
    heard.push_back(text);
    request(line);
  });
  hold_probes_ = true;
  request(line);
  line.push_back({"song-b", "Pop/song.zip"});
  request(line);  // turned away: the first probe still runs
  hold_probes_ = false;
  held_[0]();
  // The first probe learned song-a; the one the listener asked for, song-b alone.
  EXPECT_EQ(heard, (std::vector<std::string>{"song-a", "song-b"}));
  EXPECT_EQ(probes_started_, 2);

  // Nothing new learned and nobody turned away: no word, so no loop of re-reads.
  request({{"video", "clip.mp4"}});
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(DurationCacheTest, ADatabaseThatCannotBeOpenedEndsTheProbeSilently) {
  cache_->request({{"song-a", "Pop/song.zip"}}, (db_.dir / "no/such/k.db").string(), lib_.path().string());
  EXPECT_FALSE(cache_->probe_in_flight());
  EXPECT_EQ(cache_->duration("song-a"), std::nullopt);
  request({{"song-a", "Pop/song.zip"}});  // not marked failed: the next request measures it
  EXPECT_EQ(cache_->duration("song-a"), 200.0);
}

TEST(DurationCacheThreads, TheDefaultProbeRunsOnItsOwnThread) {
  testing::TestCatalog db;
  TempDir lib;
  write_zip(lib / "a.zip", {{"a.mp3", "x"}, {"a.cdg", std::string(720'000, '\0')}});
  DurationCache cache;
  cache.request({{"a", "a.zip"}}, db.path, lib.path().string());
  for (int i = 0; i < 500 && cache.probe_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache.duration("a"), 100.0);
}

}  // namespace
}  // namespace tunevane::catalog
