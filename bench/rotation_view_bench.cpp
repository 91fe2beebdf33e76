// The host's line view, the wait estimate, the restore of a stored line and the presence
// pass at the size of a busy show: 200 singers with three songs each, 20 group songs of
// two to four members, 2,000 performed songs, a turn in progress.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/line_views.hpp"
#include "rotation-engine/presence_watch.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::rotation;

// Times four jobs over one kind of show, which `busy_show` builds afresh for each benchmark before
// its timed loop. The builder also fills two maps keyed by song id, one for titles and one for
// durations, and the benchmarks wrap these in look-up functions for the engine. The timed loops
// leave the show's line as built, so each pass meets the same line.
constexpr int kSingers = 200;
constexpr int kGroups = 20;
constexpr int kPerformed = 2000;

// One UUID serves as both request id and song id; `n` only shapes the label.
LineSong fresh_song(int n) {
  Uuid u = uuid_v4();
  return LineSong{RequestId(u), SongId(u), "song " + std::to_string(n)};
}

struct BusyShow {
  LineShow show;
  std::map<std::string, SongInfo> index;
  std::map<std::string, double> durations;
};

BusyShow busy_show() {
  BusyShow b;
  std::vector<SingerId> singers;
  int n = 0;
  // Numbers the solo songs 1 to 600 and indexes each one. Only odd numbers get a duration, between
  // 181 and 239 seconds: song 61 gets 181, song 62 none, so the estimate also meets songs of
  // unknown length.
  auto queue = [&](const SingerId& singer) {
    LineSong song = fresh_song(++n);
    b.index[song.song_id.to_string()] = SongInfo{song.label, "Artist"};
    if (n % 2) b.durations[song.song_id.to_string()] = 180 + n % 60;
    (void)b.show.line.queue_song(singer, song);
  };
  for (int i = 0; i < kSingers; ++i) {
    singers.push_back(b.show.add_singer("Singer " + std::to_string(i)).singer);
    for (int s = 0; s < 3; ++s) queue(singers.back());
  }
  for (int g = 0; g < kGroups; ++g) {
    std::vector<SingerId> members;
    // Group 17 has 2 + 17 % 3 = 4 members: singers 119, 150, 181 and, wrapped round, 12. Steps of
    // 31 never reach 200 within a group, so no singer is in it twice.
    for (int m = 0; m < 2 + g % 3; ++m) members.push_back(singers[(g * 7 + m * 31) % kSingers]);
    (void)b.show.line.add_group_song(members, fresh_song(++n), std::nullopt);
  }
  // Goes straight into the log, ten entries per singer. The song ids are new, so none of them is
  // in `index`.
  for (int p = 0; p < kPerformed; ++p)
    b.show.performed_log.entries.push_back(
        PerformedSong{fresh_song(p).song_id, {singers[p % kSingers]}, UtcTime{}, static_cast<uint32_t>(p % 5)});
  for (int i = 0; i < kSingers; i += 4) b.show.account_ids[singers[i]] = "account " + std::to_string(i);
  (void)b.show.line.start_turn();
  return b;
}

void BM_LineViewRows(benchmark::State& state) {
  BusyShow b = busy_show();
  // Group songs were never indexed, so their ids take the empty branch.
  SongInfoLookup lookup = [&b](const std::string& id) -> std::optional<SongInfo> {
    auto it = b.index.find(id);
    return it == b.index.end() ? std::nullopt : std::optional<SongInfo>(it->second);
  };
  SongDurationLookup duration = [&b](const std::string& id) -> std::optional<double> {
    auto it = b.durations.find(id);
    return it == b.durations.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const Line& line = b.show.line;
  for (auto _ : state) {
    const WaitEstimate waits = estimate_wait_secs(line, duration, 30);
    const LineViewContext rows(b.show, lookup);
    std::vector<LineSlotView> out;
    const auto views = line_view(line);
    for (size_t i = 0; i < views.size(); ++i) {
      // Views, slots and waits are read by the same index, so all three must keep the line's
      // order. The pointer is set only for the slot singing the current turn and stays valid
      // because the loop never changes the line.
      const Turn* current = line.in_progress && sings_turn(line.slots[i], *line.in_progress) ? &*line.in_progress : nullptr;
      out.push_back(rows.build(views[i], current, waits.waits[i]));
    }
    // Paused entries have no place in the line, so they get neither a current turn nor a wait.
    for (const auto& view : slot_view_list(line.pause_queue)) out.push_back(rows.build(view, nullptr, std::nullopt));
    JsonWriter w(1 << 16);
    w.begin_object();
    serialize_line_slot_view(w, "slots", out);
    w.end_object();
    benchmark::DoNotOptimize(w.text().data());
  }
}
BENCHMARK(BM_LineViewRows);

void BM_WaitEstimate(benchmark::State& state) {
  BusyShow b = busy_show();
  SongDurationLookup duration = [&b](const std::string& id) -> std::optional<double> {
    auto it = b.durations.find(id);
    return it == b.durations.end() ? std::nullopt : std::optional<double>(it->second);
  };
  for (auto _ : state) benchmark::DoNotOptimize(estimate_wait_secs(b.show.line, duration, 30).total_secs);
}
BENCHMARK(BM_WaitEstimate);

void BM_RestoreStoredLine(benchmark::State& state) {
  BusyShow b = busy_show();
  for (auto _ : state) {
    // `from_snapshot` is handed the snapshot by move, so each pass needs a new one, and the time
    // includes making it.
    LineSnapshot stored = b.show.line;
    benchmark::DoNotOptimize(Line::from_snapshot(std::move(stored)).slots.data());
  }
}
BENCHMARK(BM_RestoreStoredLine);

void BM_PresencePass(benchmark::State& state) {
  BusyShow b = busy_show();
  for (const auto& row : b.show.line.singer_rows()) {
    // The pass below is given `UtcTime{}` as its time, an hour before each of these deadlines, so
    // none has run out.
    b.show.pause_deadlines[row.id] = UtcTime{} + std::chrono::hours(1);
    b.show.presence[row.id] = PresenceRecord{"within", UtcTime{}, false};
  }
  const UtcTime before_any = UtcTime{};
  for (auto _ : state) benchmark::DoNotOptimize(watch_presence(b.show, before_any).empty());
}
BENCHMARK(BM_PresencePass);

}  // namespace
