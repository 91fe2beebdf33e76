/*
 * Analyses tracks in the background, stores the results in the catalogue database and announces
 * them as events. spawn_analysis_worker queues a path and starts a worker thread if none is live;
 * the worker takes one path at a time, reuses a current row if there is one, and otherwise decodes
 * and analyses the file. An AnalysisClaim keeps two analyses of the same path from overlapping,
 * whether they come from the worker or from elsewhere. Finished rows go to the linked receivers
 * and then out as an event, with a manual beat grid taking precedence over the analysed one. Where
 * several queue locks are needed, the order is worker, queue, current.
 */
#include "host-app/dj/library/analysis_cache.hpp"

#include <pthread.h>

#include <cmath>
#include <exception>
#include <utility>

#include "catalog/schema.hpp"
#include "common/exit_wait.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"

namespace tunevane::app {
namespace {

static_assert(catalog::kCurrentAnalysisVersion == dj::ANALYSIS_VERSION,
              "rows written by this analysis must read as current, and earlier ones as stale");

constexpr std::string_view kAnalysisReadyEvent = "dj-analysis-ready";
constexpr std::string_view kAnalysisFailedEvent = "dj-analysis-failed";

std::optional<float> narrow(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// NaN and infinity have no form in JSON, so they are written as null, just like a missing value.
void write_optional(JsonWriter& w, const std::optional<float>& v) {
  if (v && std::isfinite(*v)) {
    w.float_value(*v);
  } else {
    w.null_value();
  }
}

void write_optional(JsonWriter& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.double_value(*v);
  } else {
    w.null_value();
  }
}

void emit_failed(EventSink& events, const std::string& path, const std::string& message) {
  JsonWriter w;
  w.begin_object().key("filepath").string_value(path).key("message").string_value(message).end_object();
  events.deliver(kAnalysisFailedEvent, w.text());
}

// The workers still running: the analysis's thread pool is torn down after `main`
// returns, so a normal exit waits for the track under way.
ExitWait& analysis_workers() {
  static ExitWait workers(std::chrono::seconds(30));
  return workers;
}

// Takes the front of the queue into analysis_current; none when the queue is empty.
std::optional<std::string> take_next(DjLibraryState& library) {
  // Both locks are held while the path moves from the queue to analysis_current, so
  // analysis_pending cannot look in between and find it in neither place.
  std::lock_guard queue_lock(library.analysis_queue_mutex);
  std::optional<std::string> next;
  if (!library.analysis_queue.empty()) {
    next = std::move(library.analysis_queue.front());
    library.analysis_queue.pop_front();
  }
  std::lock_guard current_lock(library.analysis_current_mutex);
  library.analysis_current = next;
  return next;
}

// True when the worker may end: the queue is still empty, and its own handle has left
// the slot. Holding analysis_worker here is what lets a request see either a live worker
// or an empty slot, never a worker about to end.
bool leave_if_idle(DjLibraryState& library) {
  std::lock_guard worker_lock(library.analysis_worker_mutex);
  std::lock_guard queue_lock(library.analysis_queue_mutex);
  // Requests push while holding the worker mutex, so a path added after take_next came back empty
  // is seen here and keeps the worker going.
  if (!library.analysis_queue.empty()) return false;
  if (library.analysis_worker) {
    // The worker is running this itself and cannot join its own thread; destroying the handle
    // while still joinable would terminate the process.
    if (library.analysis_worker->thread.joinable()) library.analysis_worker->thread.detach();
    library.analysis_worker.reset();
  }
  return true;
}

Status analyse_one(EventSink& events, DjLibraryState& library, const std::string& db_path, const std::string& path) {
  // A command analysing the file now is waited for; its row is then current here.
  AnalysisClaim claim(library, path);
  // The stamp is taken before decoding. If the file is rewritten meanwhile, the result is stored
  // under the earlier stamp and not passed off as an analysis of the new content.
  TRY_ASSIGN(catalog::FileStamp stamp, catalog::stat_file_stamp(path));
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::optional<catalog::TrackAnalysis> row, catalog::get_track_analysis(conn, path, stamp));
  // A current row is still applied and announced, so whoever asked gets the ready event without a
  // second decode.
  if (row) {
    apply_track_analysis(events, library, path, *row);
    return ok_status();
  }
  TRY_ASSIGN(dj::TrackAnalysisResult result, decode_and_analyze(library, path));
  return store_and_apply_analysis(events, library, conn, path, stamp, result);
}

void worker_loop(const std::shared_ptr<EventSink>& events, const std::shared_ptr<DjLibraryState>& library,
                 const std::string& db_path) {
  // Done once for each worker, ahead of its first track. If the database cannot be opened here,
  // the cleanup is skipped and the queue is still worked through.
  if (Result<catalog::Connection> conn = catalog::open_catalog_db(db_path); conn.ok()) forget_vanished_files(*conn);
  for (;;) {
    // An exit under way waits for the track in hand only.
    if (analysis_workers().exiting()) return;
    std::optional<std::string> path = take_next(*library);
    if (!path) {
      // A refusal means that a path arrived after the queue was found empty, so the loop goes back
      // to take it.
      if (leave_if_idle(*library)) return;
      continue;
    }
    // Starts as a failure and is replaced by the actual result or by the text of the exception.
    // Either way the loop goes on, so one bad track does not hold up those behind it.
    Status outcome = make_error("analysis stopped unexpectedly");
    try {
      outcome = analyse_one(*events, *library, db_path, *path);
    } catch (const std::exception& e) {
      outcome = make_error(e.what());
    }
    if (!outcome.ok()) {
      log("dj-analysis: {}: {}", *path, outcome.error());
      emit_failed(*events, *path, outcome.error());
    }
    // Cleared only after the outcome has been announced. Until then a new request for the same
    // path counts as pending and is not queued a second time.
    std::lock_guard queue_lock(library->analysis_queue_mutex);
    std::lock_guard current_lock(library->analysis_current_mutex);
    library->analysis_current.reset();
  }
}

}  // namespace

// Tempo and key fields stay empty when the analysis found none, which keeps "not found" apart from
// a value of zero. The manual grid fields are not filled in here.
catalog::TrackAnalysis build_analysis_row(const std::string& path, catalog::FileStamp stamp,
                                          const dj::TrackAnalysisResult& result) {
  catalog::TrackAnalysis row;
  row.filepath = path;
  row.file_size = stamp.file_size;
  row.mtime = stamp.mtime;
  row.analysis_version = dj::ANALYSIS_VERSION;
  row.duration_secs = result.duration_secs;
  if (result.tempo) {
    row.bpm = static_cast<double>(result.tempo->bpm);
    row.bpm_confidence = static_cast<double>(result.tempo->bpm_confidence);
    row.beat_anchor_secs = result.tempo->beat_anchor_secs;
    row.beat_interval_secs = result.tempo->beat_interval_secs;
  }
  if (result.key) {
    row.key_camelot = result.key->key_camelot;
    row.key_confidence = static_cast<double>(result.key->key_confidence);
  }
  row.waveform_bins_per_sec = result.waveform.bins_per_sec;
  row.waveform_blob = result.waveform.to_blob();
  return row;
}

AnalysisReady effective_analysis(const catalog::TrackAnalysis& row) {
  AnalysisReady ready;
  ready.filepath = row.filepath;
  ready.duration_secs = row.duration_secs;
  ready.key_camelot = row.key_camelot;
  // A positive manual interval replaces the whole analysed grid: 0.5 s gives 60 / 0.5 = 120 BPM
  // with confidence 1, and a missing anchor becomes 0. A zero or negative interval is ignored,
  // which also rules out a division by zero.
  if (row.manual_interval_secs && *row.manual_interval_secs > 0) {
    ready.bpm = static_cast<float>(60.0 / *row.manual_interval_secs);
    ready.bpm_confidence = 1.0f;
    ready.beat_anchor_secs = row.manual_anchor_secs.value_or(0.0);
    ready.beat_interval_secs = row.manual_interval_secs;
    ready.grid_manual = true;
  } else {
    ready.bpm = narrow(row.bpm);
    ready.bpm_confidence = narrow(row.bpm_confidence);
    ready.beat_anchor_secs = row.beat_anchor_secs;
    ready.beat_interval_secs = row.beat_interval_secs;
  }
  return ready;
}

std::string analysis_ready_json(const AnalysisReady& r) {
  JsonWriter w;
  w.begin_object().key("filepath").string_value(r.filepath).key("duration_secs").double_value(r.duration_secs);
  w.key("bpm");
  write_optional(w, r.bpm);
  w.key("bpm_confidence");
  write_optional(w, r.bpm_confidence);
  w.key("beat_anchor_secs");
  write_optional(w, r.beat_anchor_secs);
  w.key("beat_interval_secs");
  write_optional(w, r.beat_interval_secs);
  w.key("grid_manual").bool_value(r.grid_manual).key("key_camelot");
  if (r.key_camelot) {
    w.string_value(*r.key_camelot);
  } else {
    w.null_value();
  }
  w.end_object();
  return w.take();
}

void emit_analysis_ready(EventSink& events, const AnalysisReady& ready) {
  events.deliver(kAnalysisReadyEvent, analysis_ready_json(ready));
}

void apply_track_analysis(EventSink& events, DjLibraryState& library, const std::string& path,
                          const catalog::TrackAnalysis& row) {
  // Receivers get a pointer to the caller's row, so one that needs it after the call must copy it.
  // Both links are optional, and both are told before the event goes out.
  if (library.links.push_analysis) library.links.push_analysis(path, &row, row.duration_secs);
  if (library.links.automix_analysis) library.links.automix_analysis(path, row);
  AnalysisReady ready = effective_analysis(row);
  // The event names the path as it was asked for, whatever the row holds, so that listeners can
  // match it to their request.
  ready.filepath = path;
  emit_analysis_ready(events, ready);
}

Status store_and_apply_analysis(EventSink& events, DjLibraryState& library, catalog::Connection& conn,
                                const std::string& path, catalog::FileStamp stamp,
                                const dj::TrackAnalysisResult& result) {
  catalog::TrackAnalysis row = build_analysis_row(path, stamp, result);
  // A failed save returns here, before any receiver or listener has heard of the result.
  TRY(catalog::save_track_analysis(conn, row));
  // Read back because the fresh row has no manual grid, while the stored one may carry it. If no
  // row is found for this stamp, the fresh one is used.
  TRY_ASSIGN(std::optional<catalog::TrackAnalysis> stored, catalog::get_track_analysis(conn, path, stamp));
  apply_track_analysis(events, library, path, stored ? *stored : row);
  return ok_status();
}

// For try_take, which has already entered the path in the set: this constructor neither locks nor
// inserts, as its caller still holds the mutex.
AnalysisClaim::AnalysisClaim(DjLibraryState& library, std::string path, Taken)
    : library_(&library), path_(std::move(path)) {}

// Blocks until nobody else holds the path. The check and the insertion happen under the same lock,
// so of two waiters only one gets through and the other goes on waiting. A thread that already
// holds a claim on the path would wait for itself.
AnalysisClaim::AnalysisClaim(DjLibraryState& library, std::string path) : library_(&library), path_(std::move(path)) {
  std::unique_lock lock(library.analysing_mutex);
  library.analysing_ended.wait(lock, [&] { return !library.analysing.contains(path_); });
  library.analysing.insert(path_);
}

std::optional<AnalysisClaim> AnalysisClaim::try_take(DjLibraryState& library, std::string path) {
  std::lock_guard lock(library.analysing_mutex);
  // A failed insertion means that another claim holds the path, and the caller gets nothing
  // instead of waiting. The set keeps its own copy, as the string is moved into the claim
  // afterwards.
  if (!library.analysing.insert(path).second) return std::nullopt;
  return AnalysisClaim(library, std::move(path), Taken{});
}

// The source is left without a library, so its destructor releases nothing and the path is given
// up exactly once.
AnalysisClaim::AnalysisClaim(AnalysisClaim&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)), path_(std::move(other.path_)) {}

AnalysisClaim::~AnalysisClaim() {
  if (!library_) return;
  {
    std::lock_guard lock(library_->analysing_mutex);
    library_->analysing.erase(path_);
  }
  // Waiters for different paths share this one condition variable. Waking a single one might pick
  // a thread whose path is still taken, while the one that could go on keeps sleeping.
  library_->analysing_ended.notify_all();
}

Result<dj::TrackAnalysisResult> decode_and_analyze(DjLibraryState& library, const std::string& path) {
  if (!library.links.decode) return Error{"No audio decoder in this build"};
  library.decode_slots.acquire();
  // Returns the slot on each way out, including a failed decode and an exception. It lives to the
  // end of the function, so the slot covers the analysis as well as the decoding.
  struct Release {
    DjLibraryState& library;
    ~Release() { library.decode_slots.release(); }
  } release{library};
  TRY_ASSIGN(DecodedAudio audio, library.links.decode(path));
  // A decoder may deliver a finished analysis, which is then used as it is. Without one the
  // samples are analysed here, and missing samples count as an empty track.
  if (audio.analysis) return std::move(*audio.analysis);
  if (!audio.samples) return dj::analyze_track({}, audio.sample_rate);
  return dj::analyze_track(*audio.samples, audio.sample_rate);
}

void spawn_analysis_worker(std::shared_ptr<EventSink> events, std::shared_ptr<DjLibraryState> library,
                           std::string db_path, std::string path) {
  // Held to the end, which pairs with leave_if_idle: either the live worker sees the new path
  // before it may leave, or the slot is already empty and a new worker starts below.
  std::lock_guard worker_lock(library->analysis_worker_mutex);
  {
    std::lock_guard queue_lock(library->analysis_queue_mutex);
    std::lock_guard current_lock(library->analysis_current_mutex);
    // A path that is queued or under way is not added again, so repeated requests cost one
    // analysis.
    bool pending = library->analysis_current == path;
    for (const std::string& queued : library->analysis_queue) pending = pending || queued == path;
    if (!pending) library->analysis_queue.push_back(std::move(path));
  }
  auto& slot = library->analysis_worker;
  // A live worker will reach the new path by itself. A filled slot with the flag raised belongs to
  // a worker that ended without clearing it, as happens during an exit.
  if (slot && !slot->finished->load()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ExitWait& live = analysis_workers();
  // Counted before the thread exists, so an exit beginning at this moment already knows of it. The
  // catch block takes the count back if the thread cannot be created.
  live.started();
  try {
    std::thread thread([events, library, db_path = std::move(db_path), finished, &live]() mutable {
      pthread_setname_np(pthread_self(), "dj-analysis");
      worker_loop(events, library, db_path);
      finished->store(true);
      // What the worker holds goes before it counts itself out.
      events.reset();
      library.reset();
      live.ended();
    });
    // The old worker has finished, but its handle may still be joinable, and assigning over a
    // joinable thread would terminate the process.
    if (slot && slot->thread.joinable()) slot->thread.detach();
    slot = AnalysisWorker{std::move(thread), finished};
  } catch (const std::system_error& e) {
    live.ended();
    // The path stays in the queue, so the next request that manages to start a worker gets it done
    // as well.
    log("dj: failed to spawn analysis worker: {}", e.what());
  }
}

void queue_missing_analysis(std::shared_ptr<EventSink> events, std::shared_ptr<DjLibraryState> library,
                            const std::string& db_path, const std::vector<std::string>& paths) {
  if (!library) return;
  Result<catalog::Connection> conn = catalog::open_catalog_db(db_path);
  if (!conn.ok()) return;
  for (const std::string& path : paths) {
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(path);
    // A file whose stamp cannot be read is passed over without an event, and the remaining paths
    // are still looked at.
    if (!stamp.ok()) continue;
    Result<std::optional<catalog::TrackAnalysis>> row = catalog::get_track_analysis(*conn, path, *stamp);
    // Only a current row spares the file. A lookup that fails is treated like a missing row, and
    // the path is queued.
    if (row.ok() && row->has_value()) continue;
    spawn_analysis_worker(events, library, db_path, path);
  }
}

void forget_vanished_files(catalog::Connection& conn) {
  Result<std::vector<std::string>> gone = catalog::prune_vanished_analyses(conn);
  // A failure is only logged, so the worker that called this carries on with its queue.
  if (!gone.ok()) return log("dj-analysis: could not drop the analyses of vanished files: {}", gone.error());
  for (const std::string& path : *gone) log("dj-analysis: {} is gone; its analysis is dropped", path);
}

// Both locks are held together, in the same order as in take_next, to get one consistent view. The
// answer can be out of date as soon as they are released.
bool analysis_pending(DjLibraryState& library, const std::string& path) {
  std::lock_guard queue_lock(library.analysis_queue_mutex);
  std::lock_guard current_lock(library.analysis_current_mutex);
  if (library.analysis_current == path) return true;
  for (const std::string& queued : library.analysis_queue)
    if (queued == path) return true;
  return false;
}

}  // namespace tunevane::app
