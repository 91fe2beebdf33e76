// The snapshot phones get after every change, built while the show is locked: 50 singers
// with five songs each, a few group songs waiting, a turn in progress, the night's
// performances, and titles and lengths looked up per song.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "host-app/link/rotation_update.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::rotation;

// One UUID serves as both request id and song id, so each call gives a song distinct from the
// others in the line and in the index; n only labels the text.
LineSong fresh_song(int n) {
  Uuid u = uuid_v4();
  return LineSong{RequestId(u), SongId(u), "Artist " + std::to_string(n) + " - Title " + std::to_string(n)};
}

struct Show {
  LineShow show;
  std::map<std::string, SongInfo> index;
  std::mutex index_lock;
};

// The counter n runs on through all three loops: songs 1 to 250 are queued, 251 to 255 are group
// songs, and 256 to 455 are performed. Only the first 250 enter the index, so a title lookup for a
// later one gives nullopt.
void fill(Show& s) {
  std::vector<SingerId> singers;
  int n = 0;
  for (int i = 0; i < 50; ++i) {
    SingerId id = s.show.add_singer("Singer " + std::to_string(i)).singer;
    singers.push_back(id);
    for (int k = 0; k < 5; ++k) {
      LineSong song = fresh_song(++n);
      s.index[song.song_id.to_string()] = SongInfo{"Title " + std::to_string(n), "Artist " + std::to_string(n)};
      (void)s.show.line.queue_song(id, song);
    }
  }
  // Pairs neighbours without overlap: g = 0 takes singers 0 and 1, g = 4 takes 8 and 9.
  for (int g = 0; g < 5; ++g)
    (void)s.show.line.add_group_song({singers[g * 2], singers[g * 2 + 1]}, fresh_song(++n), std::nullopt);
  s.show.line.normalize();
  for (int p = 0; p < 200; ++p)
    s.show.performed_log.entries.push_back({fresh_song(++n).song_id, {singers[p % 50]}, utc_now(), 3});
  (void)s.show.line.start_turn();
}

void BM_RotationUpdateUnderTheShowLock(benchmark::State& state) {
  Show s;
  fill(s);
  std::mutex show_lock;
  app::RotationUpdateSources sources;
  // Returns a copy, so the result stays valid once index_lock is released.
  sources.titles = [&](const std::string& id) -> std::optional<SongInfo> {
    std::lock_guard lock(s.index_lock);
    auto it = s.index.find(id);
    return it == s.index.end() ? std::nullopt : std::optional<SongInfo>(it->second);
  };
  sources.durations = [](const std::string&) { return std::optional<double>(210.0); };
  sources.playback_secs = [] { return 42.0; };
  for (auto _ : state) {
    // Taken inside the timed loop with no other thread contending, so each iteration includes an
    // uncontended lock and unlock.
    std::lock_guard lock(show_lock);
    benchmark::DoNotOptimize(app::build_rotation_update(s.show, sources));
  }
}
BENCHMARK(BM_RotationUpdateUnderTheShowLock)->Unit(benchmark::kMicrosecond);

}  // namespace
