// How long the songs of the line are, for the host's wait estimates. Lengths are
// estimated from file sizes (CD+G data at 7200 bytes a second, else MP3 at 128 kbit/s),
// never by decoding, kept across runs in the song_durations table and in memory by song
// id. The line view and the phones' snapshot hand their unknown songs to `request`,
// which starts at most one probe thread at a time; the wait estimate reads the memory
// through `duration`, and `on_learned` tells the views to read their waits again.
//
// Any thread. Lock order: the memory of lengths, then the memory of failures; neither is
// held during file or database work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunevane::catalog {

using SteadyTime = std::chrono::steady_clock::time_point;

// A song whose probe found no length is asked about again after this long.
inline constexpr std::chrono::seconds kDurationRetryAfter{60};
inline constexpr double kCdgBytesPerSecond = 7200.0;  // 300 packets of 24 bytes
inline constexpr double kMp3BitsPerSecond = 128000.0;
// A size that gives less than a second (an empty or stub file) or more than an hour is
// no song's: such an estimate is no length. Every length in between is the song's,
// however short the song.
inline constexpr double kMinEstimateSecs = 1.0;
inline constexpr double kMaxEstimateSecs = 3600.0;

// One song the line shows: its song id text and, when the show's song-file index holds
// it, the stored path of its file.
struct DurationCandidate {
  std::string song_id;
  std::optional<std::string> filepath;
};

// What one probe thread owns: the catalog file, the songs to measure as (song id,
// stored path) in the order collected, and the library root for relative paths.
struct DurationProbeJob {
  std::string db_path;
  std::vector<std::pair<std::string, std::string>> batch;
  std::optional<std::string> library_root;
};

// The size-based length of the song file at `path` (an existing file): a zip by its
// .cdg entry, else its .mp3 entry; a loose MP3 by its .cdg sibling, else its own size.
// None for other kinds, unreadable files and estimates outside 1 to 3600 s.
std::optional<double> estimate_song_duration(const std::string& path);

class DurationCache {
 public:
  struct Options {
    // The monotonic clock; steady_clock when empty.
    std::function<SteadyTime()> now;
    // Runs a probe; empty: on a new detached thread.
    std::function<void(std::function<void()> probe)> start_probe;
  };

  DurationCache() : DurationCache(Options{}) {}
  explicit DurationCache(Options options);
  ~DurationCache();
  DurationCache(const DurationCache&) = delete;
  DurationCache& operator=(const DurationCache&) = delete;

  // Collects the candidates whose length is neither known nor failed less than a
  // minute ago and that have a stored path (a song listed twice is collected twice),
  // and hands them to a probe unless one is running already. Works in memory only and
  // never waits for the probe.
  void request(const std::vector<DurationCandidate>& considered, const std::string& db_path,
               const std::optional<std::string>& library_root);

  // The known length of a song, by song id text.
  std::optional<double> duration(std::string_view song_id) const;

  // Songs that failed are asked about again at the next request (a file was added, a
  // scan ran).
  void forget_probe_failures();

  bool probe_in_flight() const;

  // Any thread. `listener` runs on the probe's thread once a probe has ended, with no
  // lock of the cache held, when it learned a length or a request was turned away while
  // it ran: the waits shown so far were made without those lengths. It hears the song
  // ids whose lengths this probe learned (none when it only turned a request away), and
  // may call `request` again.
  void on_learned(std::function<void(const std::vector<std::string>& learned)> listener);

 private:
  struct Shared;
  // The song ids whose lengths it learned.
  static std::vector<std::string> run_probe(Shared& shared, const DurationProbeJob& job);
  static void tell_listener(Shared& shared, const std::vector<std::string>& learned);

  std::shared_ptr<Shared> shared_;
  std::function<void(std::function<void()>)> start_probe_;
};

}  // namespace tunevane::catalog
