// The singer line at the size of a busy show: 200 singers with three songs each and 20
// group songs of two to four members. Measures the settling pass and a full turn cycle.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::rotation;

constexpr int kSingers = 200;
constexpr int kGroups = 20;

uint32_t next_song = 0;

LineSong fresh_song() {
  ++next_song;
  Uuid u = uuid_v4();
  return LineSong{RequestId(u), SongId(u), "song " + std::to_string(next_song)};
}

struct BusyShow {
  LineShow show;
  std::vector<SingerId> singers;
};

BusyShow busy_show() {
  BusyShow b;
  for (int i = 0; i < kSingers; ++i) {
    SingerId id = b.show.add_singer("Singer " + std::to_string(i)).singer;
    b.singers.push_back(id);
    for (int s = 0; s < 3; ++s) (void)b.show.line.queue_song(id, fresh_song());
  }
  for (int g = 0; g < kGroups; ++g) {
    std::vector<SingerId> members;
    const int size = 2 + g % 3;
    for (int m = 0; m < size; ++m) members.push_back(b.singers[(g * 7 + m * 31) % kSingers]);
    (void)b.show.line.add_group_song(members, fresh_song(), std::nullopt);
  }
  return b;
}

void BM_Settle(benchmark::State& state) {
  BusyShow b = busy_show();
  for (auto _ : state) {
    b.show.line.normalize();
    benchmark::DoNotOptimize(b.show.line.slots.data());
  }
}
BENCHMARK(BM_Settle);

// One turn start and completion, then the performers queue a new song (a group queues its
// song again) so the show keeps its size.
void BM_StartAndCompleteTurn(benchmark::State& state) {
  BusyShow b = busy_show();
  Line& line = b.show.line;
  for (auto _ : state) {
    auto start = line.start_turn();
    if (!start.ok() || !start->turn) {
      state.SkipWithError("nobody could sing");
      break;
    }
    auto done = line.complete_turn();
    benchmark::DoNotOptimize(done.ok());
    if (done->kind.is_group())
      (void)line.add_group_song(done->performers, fresh_song(), std::nullopt);
    else
      (void)line.queue_song(done->performers.front(), fresh_song());
  }
}
BENCHMARK(BM_StartAndCompleteTurn);

void BM_StartAndCancelTurn(benchmark::State& state) {
  BusyShow b = busy_show();
  Line& line = b.show.line;
  for (auto _ : state) {
    auto start = line.start_turn();
    benchmark::DoNotOptimize(start.ok());
    (void)line.cancel_turn();
  }
}
BENCHMARK(BM_StartAndCancelTurn);

void BM_NextUp(benchmark::State& state) {
  BusyShow b = busy_show();
  for (auto _ : state) benchmark::DoNotOptimize(b.show.line.next_up());
}
BENCHMARK(BM_NextUp);

}  // namespace
