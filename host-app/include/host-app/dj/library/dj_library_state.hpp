// The DJ library's part of DjHostState: the background analysis queue, the tap
// bookkeeping of each deck, the per-deck playlist guards and the links through which the
// library reaches the engine side. Each field has its own lock; lock order for the queue
// is analysis_worker, then analysis_queue, then analysis_current. The lock of the files
// under analysis is taken alone.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "common/result.hpp"
#include "dj-engine/analysis/track_analysis.hpp"

namespace tunevane::app {

// A whole decoded file: interleaved stereo floats at the file's own rate, or the
// analysis the decoder made as it went, which leaves no samples to keep.
struct DecodedAudio {
  DecodedAudio() = default;
  DecodedAudio(std::shared_ptr<const std::vector<float>> s, uint32_t rate) : samples(std::move(s)), sample_rate(rate) {}
  explicit DecodedAudio(dj::TrackAnalysisResult made) : analysis(std::move(made)) {}

  std::shared_ptr<const std::vector<float>> samples;
  uint32_t sample_rate = 0;
  std::optional<dj::TrackAnalysisResult> analysis;
};

// What a deck shows of its track to the library.
struct DeckPlayhead {
  std::string path;  // the track's source key
  double position_secs = 0;
  bool playing = false;
  double duration_secs = 0;
};

// How the library reaches the engine side; set once by setup before any command runs,
// read without a lock afterwards. An unset link behaves as "no engine": no playhead, no
// decks to update.
struct DjLibraryLinks {
  // Decodes a whole file for its analysis (refusing tracks over 20 minutes); error: the
  // decoder's text.
  std::function<Result<DecodedAudio>(const std::string& path)> decode;
  // The deck's track, or none when the deck is empty; error: no engine running.
  std::function<Result<std::optional<DeckPlayhead>>(uint8_t deck)> playhead;
  // Hands a stored row (or none, for a cleared grid without a row) to every deck that
  // holds `path`; `duration_secs` is used when there is no row.
  std::function<void(const std::string& path, const catalog::TrackAnalysis* row, double duration_secs)>
      push_analysis;
  // Hands a fresh analysis of `path` to a running break set (its order and what its
  // status shows); nothing happens when no set runs.
  std::function<void(const std::string& path, const catalog::TrackAnalysis& row)> automix_analysis;
  // Puts a tapped grid on every deck that holds `path`.
  std::function<void(const std::string& path, double anchor_secs, double interval_secs)> push_manual_grid;
  std::function<Status(uint8_t deck, double position_secs)> seek;
  std::function<bool()> engine_running;
  // Stops the engine and starts it again on the stored devices; error: the start's text.
  std::function<Status()> restart_engine;
};

// The series of taps on one deck.
struct TapTracker {
  std::string track_path;
  std::optional<std::chrono::steady_clock::time_point> last_tap;
  uint64_t tap_count = 0;  // only grows
  std::vector<double> taps;  // the newest 16 playhead positions
};

struct ManualGridGuard {
  std::mutex mutex;
  uint64_t last_applied = 0;
};

// A worker thread and the mark its body sets when it has returned.
struct AnalysisWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

struct DjLibraryState {
  DjLibraryLinks links;
  // The monotonic clock of the taps; tests give their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  std::mutex analysis_worker_mutex;
  std::optional<AnalysisWorker> analysis_worker;
  std::mutex analysis_queue_mutex;
  std::deque<std::string> analysis_queue;
  std::mutex analysis_current_mutex;
  std::optional<std::string> analysis_current;

  // The files under analysis now, by the worker or a command (AnalysisClaim): a file is
  // decoded for one analysis at a time.
  std::mutex analysing_mutex;
  std::condition_variable analysing_ended;
  std::set<std::string> analysing;

  std::mutex tap_mutex;
  std::array<TapTracker, 2> taps;
  std::array<ManualGridGuard, 2> grid_guards;

  // At most two whole-file decodes for analysis at once: a 20-minute track is ~460 MB.
  std::counting_semaphore<2> decode_slots{2};

  ~DjLibraryState() {
    std::lock_guard lock(analysis_worker_mutex);
    if (analysis_worker && analysis_worker->thread.joinable()) analysis_worker->thread.detach();
  }
};

}  // namespace tunevane::app
