// `automix_plan` through the dispatcher over a break playlist of 500 tracks whose
// analyses (tempo, grid, key, a 200 s waveform) sit in a real catalog file: the playlist
// read, the candidate loading with its file stamps, the planner and the write-back, as
// the host waits for them. Goal: under 1 s per plan.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;

// Fills a catalog with made-up but repeatable tracks, then asks a real app for plans, one at a
// time. The app is set up on a data folder first; the tracks are then written through a separate
// connection to the catalog file in that folder. Each plan goes through the dispatcher, and
// plan_once turns its reply callback into a blocking call whose result is the size of the answer.
constexpr const char* kKeys[] = {"1A", "2A", "3B", "4A", "5B", "6A", "7B", "8A", "8B", "9A", "10B", "11A", "12B"};

// A break playlist of `count` tracks by count / 4 artists, each with a fresh analysis.
bool fill_break_playlist(const TempDir& dir, size_t count) {
  auto conn = catalog::open_catalog_db((dir.path() / "data/karaoke_catalog.db").string());
  if (!conn.ok()) return false;
  // A fixed seed gives the same catalog on every run, so timings can be compared.
  uint64_t lcg = 12345;
  auto next = [&] {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits, since the low bits of a generator modulo 2^64 repeat after short
    // periods.
    return lcg >> 33;
  };
  std::vector<catalog::DeckTrack> rows;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = (dir.path() / ("track" + std::to_string(i) + ".mp3")).string();
    // The temporary stream closes at the end of this statement, so size and modification time are
    // settled before the stamp is taken. The stamp goes into the analysis row and so agrees with
    // the file on disk.
    std::ofstream(path) << i;
    auto stamp = catalog::stat_file_stamp(path);
    if (!stamp.ok()) return false;
    catalog::TrackAnalysis row;
    row.filepath = path;
    row.file_size = stamp->file_size;
    row.mtime = stamp->mtime;
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.duration_secs = 200;
    // Tempos run from 90.0 to 149.9 in steps of 0.1. A draw of 300 gives 120.0 BPM and, below, a
    // beat interval of 0.5 s.
    const double bpm = 90.0 + static_cast<double>(next() % 600) / 10.0;
    row.bpm = bpm;
    row.bpm_confidence = 0.5 + static_cast<double>(next() % 50) / 100.0;
    row.beat_anchor_secs = static_cast<double>(next() % 500) / 1000.0;
    row.beat_interval_secs = 60.0 / bpm;
    dj::WaveformStrip strip;
    for (size_t b = 0; b < 200 * dj::kWaveformBinsPerSec; ++b) {
      // Levels lie between 40 and 239, so they fit a byte; the RMS value is half of that, 20 to
      // 119.
      const auto level = static_cast<uint8_t>(40 + next() % 200);
      strip.peaks.push_back(level);
      strip.rms.push_back(static_cast<uint8_t>(level / 2));
    }
    row.waveform_blob = strip.to_blob();
    row.key_camelot = kKeys[next() % std::size(kKeys)];
    if (!catalog::save_track_analysis(*conn, row).ok()) return false;
    // With 500 tracks the draw is modulo 126, about four tracks to an artist, so the ban on
    // repeated artists has something to act on. The + 1 keeps the divisor above zero for fewer
    // than four tracks.
    rows.push_back(catalog::DeckTrack{path, "Artist " + std::to_string(next() % (count / 4 + 1)),
                                      "Title " + std::to_string(i), "mp3"});
  }
  return catalog::replace_deck_playlist(*conn, 0, rows).ok();
}

// One plan in flight; the answer's size, or 0 for an error.
size_t plan_once(App& app, const nlohmann::json& args) {
  // Shared between the waiting caller and the reply, which may run on another thread; size and
  // done are touched only under the mutex.
  struct Answer {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    size_t size = 0;
  };
  // The reply holds its own reference, so the answer outlives plan_once if the callback is
  // released later.
  auto answer = std::make_shared<Answer>();
  ReplyFunction reply = [answer](const WebViewRef&, std::string_view, InvokeResponse r, uint32_t, uint32_t) {
    std::lock_guard lock(answer->mutex);
    answer->size = r.ok ? r.json_text().size() : 0;
    answer->done = true;
    answer->wake.notify_all();
  };
  // A false return counts as a failure at once, without waiting for a reply.
  if (!invoke_handler(app, make_invocation(WebViewRef{"main", nullptr}, "automix_plan", args, 1, 2, reply))) return 0;
  std::unique_lock lock(answer->mutex);
  // The predicate covers a reply that came before the wait began, as well as spurious wake-ups.
  answer->wake.wait(lock, [&] { return answer->done; });
  return answer->size;
}

void automix_plan(benchmark::State& state) {
  TempDir dir;
  auto app = App::create({nullptr, make_memory_secret_store()});
  if (!setup(*app, SetupOptions{dir.path() / "data"}).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  if (!fill_break_playlist(dir, static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("could not fill the break playlist");
    return;
  }
  // The same seed and options go into every pass, so the iterations all ask for the same plan.
  const nlohmann::json args = {{"seed", "42"}, {"allowSameArtist", false}};
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t size = plan_once(*app, args);
    if (size == 0) {
      state.SkipWithError("automix_plan failed");
      return;
    }
    bytes += size;
  }
  benchmark::DoNotOptimize(bytes);
  // Items are tracks, not plans: one pass over 500 tracks counts as 500.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall time is what counts here, because the calling thread may sleep while the plan is made and
// its CPU time would miss that.
BENCHMARK(automix_plan)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
