// Makes the data folder of a busy night for the desktop start-up benchmark: a catalog of
// `songs` rows written as a scan writes them, and a saved show of `singers` singers, each
// with songs of that catalog queued, some already sung. The folder is the one the program
// finds under $XDG_DATA_HOME; it must not exist yet.
//
//   desktop_data_folder DIR [SONGS [SINGERS]]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/library_paths.hpp"
#include "catalog/schema.hpp"
#include "common/atomic_file.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "search_catalog.hpp"

namespace {

using namespace tunevane;
namespace fs = std::filesystem;

// With the defaults of 200 singers each takes four songs: singers 0 to 99 get one sung and three
// queued, singers 100 to 199 get all four queued, so the show holds 100 performances and 700
// requests.
constexpr int kQueuedPerSinger = 3;
constexpr int kSungPerSinger = 1;

struct CatalogSong {
  std::string artist;
  std::string title;
  std::string filepath;
};

// Songs spread over the whole catalog, so the show's songs are not all in its first pages.
std::vector<CatalogSong> pick_songs(catalog::Connection& conn, int count) {
  std::vector<CatalogSong> out;
  // Every 97th id, in id order: 800 songs reach id 77,600 when ids run from 1 without gaps. A
  // small catalog yields fewer rows than asked for.
  auto stmt = conn.prepare("SELECT artist, title, filepath FROM songs WHERE id % 97 = 0 ORDER BY id LIMIT ?1");
  if (!stmt.ok()) return out;
  stmt->bind(1, static_cast<int64_t>(count));
  while (true) {
    Result<bool> row = stmt->step();
    // A failed step ends the loop just as the last row does, so the caller gets the songs read so
    // far; main stops only when there are none.
    if (!row.ok() || !*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
  }
  return out;
}

app::persistence::PersistedShowState busy_show(const std::vector<CatalogSong>& songs, int singers) {
  app::persistence::PersistedShowState s;
  rotation::LineShow& show = s.show;
  const UtcTime start = utc_now() - std::chrono::hours(3);
  // Runs on across singers, so neighbours get different songs until the list is used up; the
  // modulo below then starts it again. The empty check in the loop condition keeps that modulo
  // from dividing by zero.
  size_t next = 0;
  for (int i = 0; i < singers; ++i) {
    rotation::LineEntry e;
    e.singer = rotation::SingerId::random();
    e.name = "Singer " + std::to_string(i + 1);
    for (int k = 0; k < kQueuedPerSinger + kSungPerSinger && !songs.empty(); ++k, ++next) {
      const CatalogSong& song = songs[next % songs.size()];
      // The song id is derived from artist and title, so a song picked twice keeps one id, while
      // each request gets a random id of its own.
      rotation::LineSong ls{rotation::RequestId::random(), rotation::SongId(catalog::song_key_uuid(song.artist, song.title)),
                            song.artist + " - " + song.title};
      app::SongFileInfo file{song.filepath, song.title, song.artist};
      // Filed by song id for sung and queued songs alike; request_files below gets an entry only
      // for songs still in a pocket.
      s.song_files[ls.song_id.to_string()] = file;
      if (k < kSungPerSinger && i < singers / 2) {
        rotation::PerformedSong done;
        done.song_id = ls.song_id;
        done.singer_ids = {e.singer};
        done.performed_at = start + std::chrono::minutes(i);
        show.performed_log.entries.push_back(std::move(done));
        // The turn is kept both on the entry and in the line's map, and the two must agree.
        e.last_performed_turn = static_cast<uint64_t>(i);
        show.line.performed_turns[e.singer] = static_cast<uint64_t>(i);
        continue;
      }
      // Must come before the move below, which hands `ls` to the pocket.
      s.request_files[ls.request_id.to_string()] = file;
      e.pocket.push_back(std::move(ls));
    }
    show.line.slots.push_back(rotation::Slot::seat(std::move(e)));
  }
  return s;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "desktop_data_folder: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return fail("usage: desktop_data_folder DIR [SONGS [SINGERS]]");
  const fs::path dir = argv[1];
  // atoi gives 0 for text that is not a number, which the check below turns away.
  const int songs = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int singers = argc > 3 ? std::atoi(argv[3]) : 200;
  if (songs <= 0 || singers <= 0) return fail("SONGS and SINGERS are positive numbers");
  std::error_code ec;
  // Checked first because create_directories does not report an existing folder as an error.
  if (fs::exists(dir, ec)) return fail(dir.string() + " exists already");
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return fail("could not create " + dir.string());

  Result<catalog::Connection> conn = catalog::open_catalog_db((dir / catalog::kCatalogFileName).string());
  if (!conn.ok()) return fail("the catalog could not be opened: " + conn.error());
  bench::fill_search_catalog(*conn, songs);
  std::vector<CatalogSong> picked = pick_songs(*conn, singers * (kQueuedPerSinger + kSungPerSinger));
  if (picked.empty()) return fail("the catalog has no songs to queue");
  // Moves the write-ahead log into the database file and empties the log, so the rows are in the
  // main file.
  if (Status closed = conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !closed.ok()) return fail(closed.error());

  const std::string text = app::persistence::encode_session(busy_show(picked, singers));
  if (Status saved = write_file_atomically(dir / app::persistence::kSessionFileName, text); !saved.ok())
    return fail("the show could not be saved: " + saved.error());
  std::printf("%s: %d songs, %d singers\n", dir.c_str(), songs, singers);
  return 0;
}
