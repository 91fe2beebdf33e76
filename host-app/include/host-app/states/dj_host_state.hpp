// The DJ side as a managed state. Each part has its own guard; no operation holds two of
// these locks except in this order: `engine_mutex`, then `state_forwarder_mutex`. The
// flags and the fade generations are atomics read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dj-engine/audio_stream.hpp"
#include "dj-engine/aux_resampler.hpp"
#include "dj-engine/engine.hpp"
#include "host-app/dj/library/dj_library_state.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

using dj::DjEngineHandle;
struct AutomixRunner;

// The DJ host's sense of time: the forwarder's idle release and the fade steps.
struct DjClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  static DjClock system();
};

// The running state forwarder: its stop flag and thread.
struct DjForwarder {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// What the DJ library stores of a track's analysis, as the decks need it.
struct StoredAnalysis {
  std::optional<double> bpm;
  std::optional<double> bpm_confidence;
  std::optional<double> beat_anchor_secs;
  std::optional<double> beat_interval_secs;
  std::optional<std::string> key_camelot;
  std::optional<double> manual_anchor_secs;
  std::optional<double> manual_interval_secs;
};

// How the track load reaches the DJ library's analysis cache; unset, a load finds no
// stored analysis and asks for none.
struct DjAnalysisHooks {
  // The current stored analysis of `path` with this size and modification time, or
  // none; an error is the cache's text.
  std::function<Result<std::optional<StoredAnalysis>>(const std::string& db_path, const std::string& path,
                                                       std::uint64_t size, std::int64_t mtime)>
      cached;
  // Asks the background analysis for `path`.
  std::function<void(const std::string& db_path, const std::string& path)> request;
};

// The fade and sweep threads, kept so that a stop can wait for them: one left running
// past the engine's stop would go on stepping a clock or an engine that is gone.
class DjFadeThreads {
 public:
  DjFadeThreads() = default;
  DjFadeThreads(const DjFadeThreads&) = delete;
  DjFadeThreads& operator=(const DjFadeThreads&) = delete;
  // Joins what is left; a thread that drops the last reference to its state detaches.
  ~DjFadeThreads();
  // Any thread. Runs `body` on a thread of its own; throws std::system_error as
  // std::thread does. Threads that have ended are joined first.
  void spawn(std::function<void()> body);
  // Any thread, holding no DJ lock (the threads take them). Waits for every thread
  // started before the call.
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static void join(std::vector<Entry>& entries);
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Where a stopped set's interrupted track stood: the file, the deck that held it (none
// once the show came back from its file) and its position on that deck.
struct AutomixPlace {
  std::string path;
  std::optional<std::uint8_t> deck;
  double position_secs = 0;
  bool operator==(const AutomixPlace&) const = default;
};

struct DjHostState {
  // Set when the DJ side is put to use (a track load, dj_start); cleared by dj_stop and
  // dj_release_if_idle. While set the forwarder never releases the engine for idleness.
  std::atomic<bool> engine_wanted{false};

  std::mutex engine_mutex;
  std::shared_ptr<DjEngineHandle> engine;  // empty until the engine is started

  std::mutex state_forwarder_mutex;
  std::optional<DjForwarder> state_forwarder;

  std::atomic<std::uint64_t> crossfader_fade_generation{0};
  std::atomic<std::uint64_t> master_fade_generation{0};
  DjFadeThreads fade_threads;

  // The file loaded into each deck; the autosave keeps them with the show.
  std::mutex deck_paths_mutex;
  std::array<std::optional<std::string>, 2> deck_paths;

  // The deck paths of the show restored at start-up, until the DJ side takes them once.
  std::mutex restored_deck_paths_mutex;
  std::array<std::optional<std::string>, 2> restored_deck_paths;

  std::mutex aux_resampler_master_mutex;
  dj::AuxResampler aux_resampler_master;
  std::mutex aux_resampler_cue_mutex;
  dj::AuxResampler aux_resampler_cue;

  // Seams, set by setup before the first command and never changed afterwards.
  std::shared_ptr<dj::AudioLayer> audio_layer = dj::alsa_audio_layer();
  DjClock clock = DjClock::system();
  DjAnalysisHooks analysis;
  // Told when the break track the room hears changes or the break music stops, with no
  // DJ lock held (the phones' snapshot reads the set again).
  std::function<void()> break_track_changed;
  // The DJ library's queue, taps and engine links; shared with the analysis worker.
  std::shared_ptr<DjLibraryState> library = std::make_shared<DjLibraryState>();

  // Automix. The runner slot comes before a runner's own session lock; the others are
  // locked alone.
  std::mutex automix_runner_mutex;
  std::shared_ptr<AutomixRunner> automix_runner;
  // While a runner is being started, so that a second start is refused before it plans.
  bool automix_runner_starting = false;
  // A stop that came while a start was under way: that start ends its set at once.
  bool automix_runner_start_cancelled = false;
  // What a stopped set left: the tracks to resume (interrupted one first) and those played.
  // The place goes with the resume point and is kept and cleared with it, so a resumed
  // set plays the interrupted track on from there.
  std::mutex automix_resume_mutex;
  std::optional<std::vector<std::string>> automix_resume;
  std::optional<AutomixPlace> automix_resume_place;
  std::mutex automix_tracks_mutex;
  std::vector<std::string> automix_tracks;
  // Deck 0's order before the last plan, for one undo; emptied by an undo, a runner
  // start and every playlist edit. Not kept across restarts.
  std::mutex automix_undo_plan_mutex;
  std::optional<std::vector<std::string>> automix_undo_plan;
  // The master gain the running fade-out will put back; none while no fade-out runs.
  // Taken with `master_fade_generation`, so a start of music and a fade's end never cross.
  std::mutex master_fade_mutex;
  std::optional<float> master_fade_saved_gain;
};

template <>
struct ManagedState<DjHostState> {
  static constexpr StateKind kind = StateKind::DjHostState;
};

}  // namespace tunevane::app
