// A rename sent while a scan runs (the watcher's rescan at start, say) after the scan
// read the folder and before it wrote the catalog: the scan must not bring the old name
// back as a new song and prune the renamed one.
#include "catalog/library_turn.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "catalog/library_scan.hpp"
#include "catalog/near_duplicates.hpp"
#include "catalog/song_rename.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;

using Rename = std::function<Status(const std::string& db_path, int64_t id, const std::string& root)>;

// Renames by the artist and title in the row, so the test must set both before it runs. TRY and
// TRY_ASSIGN return early with the error.
Status convention(const std::string& db_path, int64_t id, const std::string& root) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY(rename_song_file(conn, id, root));
  return ok_status();
}
// The typed name has no extension. The test expects both files to take it as their stem and the
// title to become "Under Pressure (Live)".
Status typed(const std::string& db_path, int64_t id, const std::string& root) {
  TRY(rename_song_file_to(db_path, root, id, "Queen - Under Pressure (Live)"));
  return ok_status();
}
// Works by artist name and ignores the id; the test gives only one song the artist Queen. Files
// that could not be renamed are listed in the report of a successful call, so the first of them is
// turned into an error here.
Status artist(const std::string& db_path, int64_t, const std::string& root) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY_ASSIGN(RetitleReport report, rename_artist(conn, "Queen", "Queen & Bowie", true, root));
  if (!report.rename_errors.empty()) return make_error(report.rename_errors[0]);
  return ok_status();
}

TEST(LibraryTurn, ARenameIsNeverUndoneByAScanThatReadTheFolderBefore) {
  struct Case {
    const char* what;
    Rename rename;
    std::string renamed;  // the song's row afterwards: filepath, cdg_path, artist, title
  };
  const Case cases[] = {
      {"to the convention", convention,
       "Queen - Under Pressure.mp3|Queen - Under Pressure.cdg|Queen|Under Pressure"},
      {"to a typed name", typed,
       "Queen - Under Pressure (Live).mp3|Queen - Under Pressure (Live).cdg|Queen|Under Pressure (Live)"},
      {"of the artist", artist,
       "Queen & Bowie - Under Pressure.mp3|Queen & Bowie - Under Pressure.cdg|Queen & Bowie|Under Pressure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestCatalog db;
    // The old file name has no " - " between artist and title, so the new name has to come from
    // the row or from what was typed.
    const fs::path lib = db.dir / "lib";
    write_file(lib / "queen_pressure.mp3", "audio");
    write_file(lib / "queen_pressure.cdg", "graphics");
    for (int i = 0; i < 3; ++i) write_file(lib / fmt::format("Other {0} - Song {0}.mp4", i), "video");
    ASSERT_TRUE(scan_library(db.path, lib.string(), {}).ok());
    const int64_t id = query_int(db.conn, "SELECT id FROM songs WHERE filepath = 'queen_pressure.mp3'");
    exec_or_die(db.conn, "UPDATE songs SET artist = 'Queen', title = 'Under Pressure', is_manual_meta = 1 WHERE id = " +
                             std::to_string(id));

    // Once the scan has read the folder, the rename is sent and given a second to end
    // before the scan goes on.
    std::mutex mutex;
    // Together with mutex and ended this tells the waiting callback that the rename is over.
    std::condition_variable cv;
    bool ended = false;
    Status renamed = ok_status();
    std::thread renamer;
    ScanCallbacks callbacks;
    callbacks.diagnostic = [](std::string_view) {};
    callbacks.progress = [&](const ScanProgress& p) {
      // joinable() becomes true once the thread has started, so later events at 0 do not start a
      // second rename.
      if (p.phase != kScanPhaseScanning || p.done != 0 || renamer.joinable()) return;
      renamer = std::thread([&] {
        // The rename runs without the mutex; the lock covers only the handover of its result.
        Status st = c.rename(db.path, id, lib.string());
        std::lock_guard lock(mutex);
        renamed = std::move(st);
        ended = true;
        cv.notify_all();
      });
      std::unique_lock lock(mutex);
      // The wait is limited because a rename may itself be waiting for the scan, which cannot go
      // on until this callback returns. The predicate also covers a rename that ended before the
      // wait began.
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return ended; });
    };
    Result<ScanOutcome> scanned = scan_library(db.path, lib.string(), callbacks);
    ASSERT_TRUE(renamer.joinable());
    // Joined before the checks that can leave the test, as destroying a joinable thread ends the
    // program. After the join, renamed can be read without the lock.
    renamer.join();
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    ASSERT_TRUE(renamed.ok()) << renamed.error();

    // Looked up by the old id, so a row pruned and added again under a new id would fail.
    EXPECT_EQ(query_texts(db.conn, "SELECT filepath || '|' || ifnull(cdg_path, '-') || '|' || artist || '|' || title "
                                   "FROM songs WHERE id = " + std::to_string(id)),
              std::vector<std::string>{c.renamed});
    // The renamed song and the three others; a fifth row would be the old name brought back.
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 4);
    EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs WHERE filepath LIKE 'queen_pressure%'"), 0);
    // Cuts the row at ".mp3", giving for example "Queen & Bowie - Under Pressure", to check that
    // the files on disk were renamed along with the row.
    const std::string stem = c.renamed.substr(0, c.renamed.find(".mp3"));
    EXPECT_TRUE(fs::exists(lib / (stem + ".mp3")));
    EXPECT_TRUE(fs::exists(lib / (stem + ".cdg")));
  }
}

}  // namespace
}  // namespace tunevane::catalog
