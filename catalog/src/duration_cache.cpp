/*
 * Estimates how long songs play from the sizes of their files and remembers the results in memory
 * and in a SQLite table. request() picks the songs with no known length and starts at most one
 * probe at a time, by default on a detached thread. The probe looks in the table first, measures
 * the file otherwise, and records each song in memo or in failures before the listener is told.
 * This state lives in Shared, which the probe co-owns. duration() reads the memo alone and never
 * touches the disk.
 */
#include "catalog/duration_cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "catalog/library_paths.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/sqlite.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"

namespace tunevane::catalog {

// Held by shared_ptr because a detached probe may still be running when the DurationCache is gone;
// the last owner frees it.
struct DurationCache::Shared {
  std::function<SteadyTime()> now;
  mutable std::mutex memo_mutex;  // taken before failures_mutex
  std::unordered_map<std::string, double> memo;
  mutable std::mutex failures_mutex;
  // When each song last failed to be measured. A later success leaves the entry in place, which
  // does no harm because request() looks in memo first.
  std::unordered_map<std::string, SteadyTime> failures;
  // Set by the request() that wins the right to probe, cleared when that probe ends or could not
  // be started.
  std::atomic<bool> in_flight{false};
  // A request with songs to measure came while a probe ran and was not queued.
  std::atomic<bool> turned_away{false};
  std::mutex listener_mutex;
  std::function<void(const std::vector<std::string>&)> listener;
};

namespace {

// Both bounds are inclusive; a length outside them counts as no estimate at all rather than being
// clamped.
std::optional<double> in_range(double secs) {
  if (secs >= kMinEstimateSecs && secs <= kMaxEstimateSecs) return secs;
  return std::nullopt;
}

std::optional<double> cdg_estimate(uint64_t bytes) { return in_range(static_cast<double>(bytes) / kCdgBytesPerSecond); }
// Assumes one fixed bit rate over the whole file, so everything in it, tags included, counts as
// playing time.
std::optional<double> mp3_estimate(uint64_t bytes) {
  return in_range(static_cast<double>(bytes) * 8.0 / kMp3BitsPerSecond);
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// A .cdg entry with an out-of-range length ends in no estimate; the MP3 is not tried then, unlike
// in estimate_loose_mp3().
std::optional<double> estimate_zip(const std::string& path) {
  Result<std::vector<ZipEntryInfo>> entries = list_zip_entries(path);
  if (!entries.ok()) return std::nullopt;
  std::optional<uint64_t> cdg_bytes;
  std::optional<uint64_t> mp3_bytes;
  for (const ZipEntryInfo& entry : *entries) {
    // An entry that could not be read makes the whole archive unmeasurable.
    if (entry.encrypted) return std::nullopt;
    // Where an archive lists several entries of one kind, the last one counts.
    if (ends_with_ascii_ci(entry.name, ".cdg"))
      cdg_bytes = entry.size;
    else if (ends_with_ascii_ci(entry.name, ".mp3"))
      mp3_bytes = entry.size;
  }
  // The graphics decide when present: their length is the song's, where an MP3 may be
  // encoded at any rate.
  if (cdg_bytes) return cdg_estimate(*cdg_bytes);
  if (mp3_bytes) return mp3_estimate(*mp3_bytes);
  return std::nullopt;
}

std::optional<double> estimate_loose_mp3(const std::string& path) {
  // "song.mp3" becomes "song." plus "cdg". The caller has already matched a three-letter
  // extension, so the subtraction cannot go below zero.
  std::string graphics = path.substr(0, path.size() - 3) + "cdg";
  // Missing graphics and graphics of an implausible size both fall through to the MP3's own size.
  if (std::optional<uint64_t> bytes = file_size(graphics))
    if (std::optional<double> secs = cdg_estimate(*bytes)) return secs;
  std::optional<uint64_t> bytes = file_size(path);
  if (!bytes) return std::nullopt;
  return mp3_estimate(*bytes);
}

// A failed query looks the same as a missing row, so the caller simply measures the file again.
std::optional<double> stored_duration(Connection& conn, const std::string& filepath) {
  Result<CachedStatement> stmt = conn.cached("SELECT secs FROM song_durations WHERE filepath = ?1");
  if (!stmt.ok()) return std::nullopt;
  (*stmt)->bind(1, filepath);
  Result<bool> row = (*stmt)->step();
  if (!row.ok() || !*row) return std::nullopt;
  int type = (*stmt)->column_type(0);
  // SQLite would convert a text or blob to a number, often 0.0, and that would pass for a real
  // length.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return (*stmt)->column_double(0);
}

// Keyed by the stored file path, while the memo is keyed by song id. REPLACE lets a newer
// measurement overwrite the row of the same path.
void store_duration(Connection& conn, const std::string& filepath, double secs) {
  Result<CachedStatement> stmt = conn.cached("INSERT OR REPLACE INTO song_durations (filepath, secs) VALUES (?1, ?2)");
  if (!stmt.ok()) return;
  (*stmt)->bind(1, filepath).bind(2, secs);
  (void)(*stmt)->run();  // the memory still learns the length
}

}  // namespace

std::optional<double> estimate_song_duration(const std::string& path) {
  const std::optional<std::string> ext = file_extension(std::filesystem::path(path).filename().native());
  if (ext == "zip") return estimate_zip(path);
  if (ext == "mp3") return estimate_loose_mp3(path);
  return std::nullopt;
}

DurationCache::DurationCache(Options options)
    : shared_(std::make_shared<Shared>()), start_probe_(std::move(options.start_probe)) {
  shared_->now = options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
  // Nothing joins this thread, so the probe must not refer to the DurationCache itself.
  if (!start_probe_) start_probe_ = [](std::function<void()> probe) { std::thread(std::move(probe)).detach(); };
}

// Does not wait for a running probe, which finishes on its own share of the state.
DurationCache::~DurationCache() = default;

// Batches the songs that have a file path, are not in the memo and have no recent failure. Returns
// without waiting for any measurement unless start_probe_ itself runs the probe at once.
void DurationCache::request(const std::vector<DurationCandidate>& considered, const std::string& db_path,
                            const std::optional<std::string>& library_root) {
  DurationProbeJob job{db_path, {}, library_root};
  {
    // Both locks are held for the whole selection, so it sees one consistent state; run_probe()
    // takes them one at a time and cannot deadlock with it.
    std::lock_guard memo_lock(shared_->memo_mutex);
    std::lock_guard failures_lock(shared_->failures_mutex);
    const SteadyTime now = shared_->now();
    for (const DurationCandidate& song : considered) {
      if (shared_->memo.contains(song.song_id)) continue;
      if (auto failed = shared_->failures.find(song.song_id); failed != shared_->failures.end()) {
        // A song that failed exactly kDurationRetryAfter ago is tried again.
        if (now - failed->second < kDurationRetryAfter) continue;
      }
      if (!song.filepath) continue;
      job.batch.emplace_back(song.song_id, *song.filepath);
    }
  }
  // Returning before turned_away can be set matters: a listener that asks again once everything is
  // known causes no further call, so the exchange comes to rest.
  if (job.batch.empty()) return;
  bool idle = false;
  // Testing and claiming in one atomic step keeps two simultaneous requests from both starting a
  // probe.
  if (!shared_->in_flight.compare_exchange_strong(idle, true)) {
    shared_->turned_away.store(true);  // one probe at a time; not queued, but asked again after it
    return;
  }
  std::shared_ptr<Shared> shared = shared_;
  // Captures the shared state and the job by value, never `this`, so it stays valid after the
  // cache is destroyed.
  auto probe = [shared, job = std::move(job)]() {
    // Declared outside the inner block so that the list survives the release of in_flight.
    std::vector<std::string> learned;
    {
      // However the probe ends, the next request may start another.
      struct Release {
        Shared& shared;
        ~Release() { shared.in_flight.store(false); }
      } release{*shared};
      learned = run_probe(*shared, job);
    }
    // After the release, so that a listener that asks again can start the next probe.
    if (shared->turned_away.exchange(false) || !learned.empty()) tell_listener(*shared, learned);
  };
  try {
    start_probe_(std::move(probe));
  } catch (const std::exception&) {
    shared_->in_flight.store(false);  // no thread could be started; a later request tries again
  }
}

// Returns the ids whose length is now known. When the database cannot be opened or the table made,
// no song is marked as failed, so the next request may retry at once.
std::vector<std::string> DurationCache::run_probe(Shared& shared, const DurationProbeJob& job) {
  std::vector<std::string> learned;
  Result<Connection> conn = Connection::open(job.db_path);
  if (!conn.ok()) return learned;
  if (!conn->exec("CREATE TABLE IF NOT EXISTS song_durations (filepath TEXT PRIMARY KEY, secs REAL NOT NULL);").ok())
    return learned;
  for (const auto& [song_id, filepath] : job.batch) {
    std::optional<double> secs = stored_duration(*conn, filepath);
    if (!secs) {
      Result<std::string> path = resolve_song_path(filepath, job.library_root);
      if (path.ok()) secs = estimate_song_duration(*path);
      // Stored under the catalog's path rather than the resolved one, since stored_duration()
      // looks it up that way.
      if (secs) store_duration(*conn, filepath, *secs);
    }
    if (secs) {
      // Locked just for the map write, so duration() is not held up by file or database work.
      std::lock_guard lock(shared.memo_mutex);
      shared.memo[song_id] = *secs;
      learned.push_back(song_id);
    } else {
      std::lock_guard lock(shared.failures_mutex);
      shared.failures[song_id] = shared.now();
    }
  }
  return learned;
}

// Copies the listener under the lock and calls it outside, so that it may call on_learned() or
// request() without deadlock. A listener replaced at that moment can still get one last call.
void DurationCache::tell_listener(Shared& shared, const std::vector<std::string>& learned) {
  std::function<void(const std::vector<std::string>&)> listener;
  {
    std::lock_guard lock(shared.listener_mutex);
    listener = shared.listener;
  }
  // The list is empty when a turned-away request was the sole reason for the call.
  if (listener) listener(learned);
}

void DurationCache::on_learned(std::function<void(const std::vector<std::string>& learned)> listener) {
  std::lock_guard lock(shared_->listener_mutex);
  shared_->listener = std::move(listener);
}

// No value covers songs never asked for, still being measured and failed alike.
std::optional<double> DurationCache::duration(std::string_view song_id) const {
  std::lock_guard lock(shared_->memo_mutex);
  auto it = shared_->memo.find(std::string(song_id));
  if (it == shared_->memo.end()) return std::nullopt;
  return it->second;
}

// Makes failed songs eligible for the very next request instead of after the waiting time.
void DurationCache::forget_probe_failures() {
  std::lock_guard lock(shared_->failures_mutex);
  shared_->failures.clear();
}

bool DurationCache::probe_in_flight() const { return shared_->in_flight.load(); }

}  // namespace tunevane::catalog
