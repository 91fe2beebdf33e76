// A recursive file-system watcher over inotify with debouncing. It watches a folder and
// every folder below it, following folders made or moved in later (whose contents are
// reported as changed, since they may have filled before the watch was set). A changed
// path is reported once it has been quiet for the debounce time, or as still changing
// while changes go on for longer. All paths due at one moment arrive in one batch,
// parents before their children; an overflowed event queue arrives as an error.
// When the watched folder itself goes (deleted, moved away, its drive unplugged) the
// watching stops with an error, and the watcher looks for the folder's return every
// little while; once it is back, watching starts again, with its start job.
//
// The handler runs on the watcher's own thread, one delivery at a time; dropping the
// watcher stops the thread and waits for a delivery in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tunevane::catalog {

using WatchTime = std::chrono::steady_clock::time_point;

enum class ChangeKind { Settled, StillChanging };

struct PathChange {
  std::string path;  // absolute when the watched folder was given absolute
  ChangeKind kind = ChangeKind::Settled;

  bool operator==(const PathChange&) const = default;
};

struct WatchError {
  std::string text;  // names the kind of failure and the paths involved
  bool stopped = false;  // the watched folder went: nothing is watched until it returns
};

// The watched folder came back and is watched again; the start job runs next.
struct WatchResumed {};

using WatchDelivery = std::variant<std::vector<PathChange>, WatchError, WatchResumed>;
using WatchHandler = std::function<void(const WatchDelivery&)>;
// Work the watcher's thread does each time watching starts, before anything is
// delivered: once at the start, and again after the watched folder returned. It may ask
// whether the watcher is being dropped, and should end early then.
using WatchStartJob = std::function<void(const std::function<bool()>& stopping)>;

// The timing of the watcher: which noted paths are due when. Pure logic on the caller's
// clock; one thread.
class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void note(const std::string& path, WatchTime now);
  // Paths quiet for the timeout (settled, then forgotten) and paths noted for longer
  // than it that changed within it (still changing, counted afresh), in path order.
  std::vector<PathChange> take_due(WatchTime now);
  // When take_due has something next; none when nothing is pending.
  std::optional<WatchTime> next_due() const;
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    WatchTime first;
    WatchTime last;
  };
  std::chrono::milliseconds timeout_;
  std::map<std::string, Pending> pending_;
};

class DebouncedWatcher {
 public:
  // Watches `folder` (links followed for the folder itself only) and everything below
  // it. Fails with the system's text when inotify cannot be set up or a folder cannot
  // be watched (the watch limit, say). `first`, when given, runs on the watcher's thread
  // once the watches are set, before anything is delivered. A folder that went is
  // looked for every `return_check`.
  static Result<std::unique_ptr<DebouncedWatcher>> start(const std::string& folder, std::chrono::milliseconds debounce,
                                                         WatchHandler handler, WatchStartJob first = {},
                                                         std::chrono::milliseconds return_check = kReturnCheck);
  ~DebouncedWatcher();

  static constexpr std::chrono::milliseconds kReturnCheck{2000};

  // False while the watched folder is gone. Any thread.
  bool watching() const { return watching_.load(); }
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

 private:
  DebouncedWatcher(std::string root, std::chrono::milliseconds debounce, WatchHandler handler, WatchStartJob first,
                   std::chrono::milliseconds return_check);
  bool stop_requested() const;
  void run_start_job();
  void look_for_return();
  int poll_timeout_ms() const;
  Status watch_tree(const std::string& folder, bool report_contents, WatchTime now);
  void forget_tree(const std::string& folder);
  void run();
  void read_events(WatchTime now);
  void deliver(const WatchDelivery& delivery);

  std::string root_;
  WatchHandler handler_;
  WatchStartJob first_;
  Debouncer debouncer_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  int root_wd_ = -1;
  std::chrono::milliseconds return_check_;
  WatchTime next_return_check_{};
  std::atomic<bool> watching_{true};
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder path
  std::thread thread_;
};

}  // namespace tunevane::catalog
