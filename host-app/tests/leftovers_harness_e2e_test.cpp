// What a killed run leaves, met by the next start of the real tunevane-harness program:
// the temporaries of its writers in every folder it writes to are swept, and nothing
// else; a retitle's file renames cut by the kill are finished.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "catalog/sqlite.hpp"
#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Harness = testing::HarnessClient;

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A program counts what changed before its start as left by an earlier run, with a
// margin for the file system's coarse clock; the files laid out here must be past it.
void wait_until_older_than_a_new_start(const std::vector<fs::path>& files) {
  int64_t newest = 0;
  for (const fs::path& f : files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0) newest = std::max(newest, nanos(st.st_ctim));
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (nanos(now) > newest + 200000000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool gone_within(const std::vector<fs::path>& files, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all_gone = true;
    for (const fs::path& f : files) all_gone = all_gone && !fs::exists(fs::symlink_status(f));
    if (all_gone) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LeftoversHarness, AStartSweepsWhatAKilledRunLeftAndNothingElse) {
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  const fs::path data = dir / "data";
  testing::write_song_zip(lib / "Pop/ABBA - Waterloo.zip");
  {
    Harness first(data);
    first.call("scan_library_cmd", {{"libraryPath", lib.string()}});
    EXPECT_EQ(first.finish(), 0);
  }
  const fs::path quarantine = dir / "Karaoke - Quarantine";
  const fs::path exports = dir / "exports";
  const fs::path automatic = dir / "automatic";
  std::vector<fs::path> stale = {
      data / ".qb_upload_queue.json.tmp-aB12cD",
      data / ".pending_renames.json.tmp-Q1w2E3",
      data / "session_state.json.tmp",
      data / "..window-state.json.tmp-zz00zz",
      data / ".karaoke_catalog.db.restore.tmp-r0r0r0",
      data / "Quillbox Pending" / ".out.zip.tmp-pp11pp",
      data / "Quillbox Stems" / ".6ba7b812-vocals.mp3.tmp-ss55ss",
      lib / "Quillbox" / ".0001 - ABBA - Waterloo.zip.tmp-kk22kk",
      quarantine / "corrupt" / "Pop" / ".ABBA - Waterloo.zip.tmp-cc33cc",
      quarantine / "no-cdg" / ".Lone.mp3.tmp-nn44nn",
  };
  for (const fs::path& f : stale) testing::write_file(f, std::string(4096, 'p'));
  // A snapshot the restore was cut in holds the catalog copy and no manifest.
  testing::write_file(data / "pre-restore" / "tunevane-backup-1700000000" / "karaoke_catalog.db", "half a copy");
  stale.push_back(data / "pre-restore" / "tunevane-backup-1700000000");
  // Names the program does not make, a whole snapshot, and no plain files.
  const fs::path outside = dir / "the host's own.txt";
  testing::write_file(outside, "keep me");
  const std::vector<fs::path> kept = {
      data / "notes.tmp",
      data / ".qb_upload_queue.json.tmp-aB12c",
      data / "qb_upload_queue.json.tmp-aB12cD",
      data / "pre-restore" / "tunevane-backup-1700000001" / "manifest.json",
      data / ".folder.tmp-ab12cd" / "inside",
      lib / "Quillbox" / "0001 - ABBA - Waterloo.zip",
      quarantine / "corrupt" / "Pop" / "Kept.zip",
  };
  for (const fs::path& f : kept) testing::write_file(f, "mine");
  std::ofstream(data / "pre-restore" / "tunevane-backup-1700000001" / "manifest.json")
      << R"({"format_version": 2, "app_version": "1", "created_at": 1700000001, "files": []})";
  fs::create_symlink(outside, data / ".link.tmp-li55li");
  // An export's and an automatic backup's leftovers, swept when they next write there.
  const fs::path stale_export = exports / ".report.csv.tmp-ee00ee";
  const fs::path claimed = automatic / ".pruning-99999-tunevane-backup-1700000000";
  testing::write_file(stale_export, "half a report");
  testing::write_file(claimed / "karaoke_catalog.db", "half deleted");
  testing::write_file(automatic / ".pruning-notes", "not a claim");
  std::vector<fs::path> laid_out = stale;
  laid_out.insert(laid_out.end(), {stale_export, claimed, claimed / "karaoke_catalog.db"});
  wait_until_older_than_a_new_start(laid_out);

  Harness h(data);
  h.call("get_song_count_cmd");
  EXPECT_TRUE(gone_within(stale, std::chrono::seconds(20)));
  for (const fs::path& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_symlink(data / ".link.tmp-li55li"));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE(fs::exists(stale_export)) << "no start-up sweep reaches a place only an export named";

  // A writer of this run makes its temporary after the start: the export's sweep of its
  // own target keeps that one and takes the old one.
  const fs::path fresh_export = exports / ".report.csv.tmp-ff11ff";
  testing::write_file(fresh_export, "being written");
  h.call("export_history_csv", {{"destPath", (exports / "report.csv").string()}});
  EXPECT_FALSE(fs::exists(stale_export));
  EXPECT_TRUE(fs::exists(fresh_export));
  EXPECT_TRUE(fs::exists(exports / "report.csv"));

  h.call("run_automatic_backup", {{"destDir", automatic.string()},
                                  {"intervalHours", 24},
                                  {"retention", 3},
                                  {"frontendPreferences", json::object()}});
  EXPECT_FALSE(fs::exists(claimed));
  EXPECT_TRUE(fs::exists(automatic / ".pruning-notes"));
  EXPECT_EQ(h.finish(), 0);
}

// The program killed while it renames the files of an artist it has just renamed: the
// rows carry the new artist, some files still the old one. The next start renames the
// rest, so every file carries the new name and its row names it.
TEST(LeftoversHarness, AKilledArtistRenameFinishesItsFilesAtTheNextStart) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kSongs = 120;
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  const fs::path data = dir / "data";
  for (int i = 0; i < kSongs; ++i)
    testing::write_file(lib / fmt::format("Old Band - Song {:03}.mp4", i), fmt::format("video {}", i));
  {
    Harness first(data);
    first.call("scan_library_cmd", {{"libraryPath", lib.string()}});
    EXPECT_EQ(first.finish(), 0);
  }
  auto old_names = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(lib)) n += entry.path().filename().string().starts_with("Old Band");
    return n;
  };
  // The kill comes as the first file has its new name; should every rename have been
  // quicker than that, the round is run again.
  int left_by_the_kill = 0;
  for (int attempt = 0; attempt < 5 && left_by_the_kill == 0; ++attempt) {
    if (attempt > 0) {
      Harness back(data);
      back.call("rename_artist_cmd", {{"fromArtist", "New Band"}, {"toArtist", "Old Band"}, {"renameFiles", true}});
      ASSERT_EQ(old_names(), kSongs);
      EXPECT_EQ(back.finish(), 0);
    }
    Harness h(data);
    h.call("get_song_count_cmd");
    h.send("rename_artist_cmd", {{"fromArtist", "Old Band"}, {"toArtist", "New Band"}, {"renameFiles", true}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (old_names() == kSongs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    h.kill();
    left_by_the_kill = old_names();
  }
  ASSERT_GT(left_by_the_kill, 0) << "every rename finished before the kill";

  Harness next(data);
  EXPECT_EQ(next.call("get_song_count_cmd"), kSongs);
  EXPECT_EQ(old_names(), 0);
  catalog::Connection conn = std::move(catalog::Connection::open((data / "karaoke_catalog.db").string()).value());
  auto rows = conn.prepare("SELECT artist, title, filepath FROM songs ORDER BY title");
  std::set<std::string> named;
  while (rows->step().value()) {
    EXPECT_EQ(rows->column_text(0), "New Band");
    const std::string file = rows->column_text(2);
    EXPECT_EQ(file, fmt::format("New Band - {}.mp4", rows->column_text(1)));
    EXPECT_TRUE(fs::exists(lib / file)) << file;
    named.insert(file);
  }
  EXPECT_EQ(named.size(), static_cast<size_t>(kSongs));
  EXPECT_FALSE(fs::exists(data / "pending_renames.json"));
  // Asked again, the rename has nothing left to do.
  EXPECT_EQ(next.call("rename_artist_cmd", {{"fromArtist", "Old Band"}, {"toArtist", "New Band"}, {"renameFiles", true}}),
            (json{{"retitled", 0}, {"renamed", 0}, {"rename_errors", json::array()}}));
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace tunevane::app
