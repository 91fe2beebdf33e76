/*
 * Watches a folder tree through inotify on a background thread and hands over changed paths once
 * they have been quiet for the debounce time. start() sets the watches and then launches run(),
 * which polls, lets read_events() note paths in the Debouncer, and passes due batches to the
 * handler through deliver(). When the root folder disappears, the same loop checks for its return
 * and sets the watches anew. The destructor wakes the loop through stop_fd_ and joins it, so the
 * handler must not destroy its own watcher.
 */
#include "catalog/debounced_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log.hpp"

namespace tunevane::catalog {
namespace {

// Paths that settle within this much of each other are handed over in one batch: the
// files and the folder of one "rm -r" arrive within a few milliseconds, and the folder
// then removes its songs in one go.
constexpr std::chrono::milliseconds kBatchSlack{50};

// IN_ONLYDIR makes adding a watch on a plain file fail with ENOTDIR, which watch_tree() skips
// below the root. IN_EXCL_UNLINK silences files that were deleted but are still held open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path.push_back('/');
  path += name;
  return path;
}

// Some file systems leave d_type as DT_UNKNOWN, so the entry is then looked up. Links are not
// followed: a link to a folder does not count as one, which keeps link cycles out of the walk.
bool is_folder_entry(int dir_fd, const dirent* de) {
  if (de->d_type == DT_DIR) return true;
  if (de->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// For inotify ENOSPC means that the watches ran out, while strerror() speaks of disk space, hence
// the added hint.
std::string watch_failure(const std::string& folder, int error) {
  std::string text = fmt::format("cannot watch {}: {}", folder, std::strerror(error));
  if (error == ENOSPC) text += " (the system's limit of inotify watches, fs.inotify.max_user_watches, is reached)";
  return text;
}

}  // namespace

// A repeated change moves only `last`; `first` keeps the start of the burst, so that take_due()
// can tell a long burst from a quiet path.
void Debouncer::note(const std::string& path, WatchTime now) {
  auto [it, inserted] = pending_.try_emplace(path, Pending{now, now});
  if (!inserted) it->second.last = now;
}

// With a timeout of 2000 ms and a path changing every 500 ms from 0 to 3000, it is reported
// StillChanging at 2000 and 4000, then Settled at 5000 and dropped.
std::vector<PathChange> Debouncer::take_due(WatchTime now) {
  std::vector<PathChange> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Tested before the burst's age, so a path that is both old and quiet is reported once, as
    // Settled.
    if (now - it->second.last >= timeout_) {
      due.push_back(PathChange{it->first, ChangeKind::Settled});
      it = pending_.erase(it);
      continue;
    }
    if (now - it->second.first >= timeout_) {
      due.push_back(PathChange{it->first, ChangeKind::StillChanging});
      it->second.first = now;
    }
    ++it;
  }
  return due;
}

std::optional<WatchTime> Debouncer::next_due() const {
  std::optional<WatchTime> next;
  for (const auto& [path, p] : pending_) {
    // `first` can be later than `last` once a StillChanging report has restarted it. In the
    // example above they are 4000 and 3000, and the earlier one gives the right time, 5000.
    WatchTime due = std::min(p.first, p.last) + timeout_;
    if (!next || due < *next) next = due;
  }
  return next;
}

DebouncedWatcher::DebouncedWatcher(std::string root, std::chrono::milliseconds debounce, WatchHandler handler,
                                   WatchStartJob first, std::chrono::milliseconds return_check)
    : root_(std::move(root)),
      handler_(std::move(handler)),
      first_(std::move(first)),
      debouncer_(debounce),
      return_check_(return_check) {}

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::start(const std::string& folder,
                                                                  std::chrono::milliseconds debounce,
                                                                  WatchHandler handler, WatchStartJob first,
                                                                  std::chrono::milliseconds return_check) {
  // Trailing slashes go because watch_tree() recognises the root by comparing strings; "/" itself
  // is kept.
  std::string root = folder;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  std::unique_ptr<DebouncedWatcher> w(
      new DebouncedWatcher(root, debounce, std::move(handler), std::move(first), return_check));
  w->inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_fd_ < 0) return Error{fmt::format("cannot start inotify: {}", std::strerror(errno))};
  w->stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_fd_ < 0) return Error{fmt::format("cannot start the watcher: {}", std::strerror(errno))};
  // Done before the thread starts, so a failure reaches the caller as an error. Entries already in
  // the tree are not reported as changes.
  TRY(w->watch_tree(root, false, std::chrono::steady_clock::now()));
  try {
    // The raw pointer stays valid because the destructor joins the thread before the members go.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error{fmt::format("cannot start the watcher thread: {}", e.what())};
  }
  return w;
}

DebouncedWatcher::~DebouncedWatcher() {
  if (thread_.joinable()) {
    assert(thread_.get_id() != std::this_thread::get_id() && "a watcher is dropped from its own handler");
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The descriptors may be closed only after this, since the loop still polls them until it
    // ends.
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Watches `folder` and every folder below it; with `report_contents`, every entry found
// counts as changed.
Status DebouncedWatcher::watch_tree(const std::string& folder, bool report_contents, WatchTime now) {
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Only the watched folder itself may be reached through a link.
    uint32_t mask = kWatchMask | (dir == root_ ? 0 : IN_DONT_FOLLOW);
    // The watch is set before the folder is listed: an entry created in between is then listed,
    // reported by an event, or both, but not lost. Seeing it twice is harmless, as the Debouncer
    // keeps one record per path.
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
    if (wd < 0) {
      // A folder that went away (or turned out no folder) meanwhile has its own event.
      if (dir != root_ && (errno == ENOENT || errno == ENOTDIR)) continue;
      return Error{watch_failure(dir, errno)};
    }
    if (dir == root_) root_wd_ = wd;
    folders_[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // unreadable: watched, but nothing below it can be
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string path = join(dir, name);
      if (report_contents) debouncer_.note(path, now);
      // This moves `path` away, so it has to come after the note above.
      if (is_folder_entry(::dirfd(d), de)) stack.push_back(std::move(path));
    }
    ::closedir(d);
  }
  return ok_status();
}

// Drops the watches of a folder that left the tree, so that events from its new place
// are not reported under the old paths.
void DebouncedWatcher::forget_tree(const std::string& folder) {
  // The slash keeps siblings apart: forgetting /m/rock must leave /m/rock2 watched.
  const std::string prefix = folder + "/";
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second == folder || it->second.starts_with(prefix)) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      // Events still queued for this descriptor no longer find a folder and are skipped by
      // read_events().
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void DebouncedWatcher::read_events(WatchTime now) {
  // Aligned because the events are read in place through an inotify_event pointer.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: all read
    for (ssize_t offset = 0; offset < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Advanced before any `continue` below, or the loop would stay on the same event. `len`
      // covers the name with its padding.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow event carries descriptor -1, so it must be caught before the folder lookup,
      // which would drop it silently.
      if (ev->mask & IN_Q_OVERFLOW) {
        deliver(WatchError{fmt::format("inotify event queue overflowed while watching {}: changes were missed; "
                                       "scan the library again",
                                       root_)});
        continue;
      }
      // The kernel has already removed this watch, and its descriptor means nothing any more.
      if (ev->mask & IN_IGNORED) {
        folders_.erase(ev->wd);
        continue;
      }
      auto it = folders_.find(ev->wd);
      if (it == folders_.end()) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // A folder below the root is reported by its parent; the root has no parent here.
        if (ev->wd != root_wd_) continue;
        // The state is set before the delivery, so the handler already finds the watcher stopped.
        // A root_wd_ of -1 is what makes look_for_return() start checking.
        forget_tree(root_);
        root_wd_ = -1;
        watching_ = false;
        next_return_check_ = now + return_check_;
        deliver(WatchError{
            fmt::format("the watched folder {} was moved or deleted; watching stops until it is back", root_), true});
        continue;
      }
      // An event about the watched folder itself has no name, so the folder's own path is used.
      const std::string path = ev->len > 0 ? join(it->second, ev->name) : it->second;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) forget_tree(path);
        // Files put into a new folder before its watch existed raise no events of their own, so
        // its contents are reported from the listing.
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (Status st = watch_tree(path, true, now); !st.ok()) deliver(WatchError{st.error()});
        }
      }
      debouncer_.note(path, now);
    }
  }
}

// An exception leaving the thread function would end the process, so a failed delivery is logged
// and the loop goes on.
void DebouncedWatcher::deliver(const WatchDelivery& delivery) {
  try {
    handler_(delivery);
  } catch (const std::exception& e) {
    log("library watcher: a delivery failed: {}", e.what());
  } catch (...) {
    log_line("library watcher: a delivery failed");
  }
}

// Looks without waiting and without reading the eventfd, so the signal stays up for the loop in
// run() too.
bool DebouncedWatcher::stop_requested() const {
  pollfd fd{stop_fd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

// Runs on the watcher thread, so no deliveries happen until it returns and the destructor waits
// for it. A long job should therefore ask the callable it is given whether to stop.
void DebouncedWatcher::run_start_job() {
  if (!first_) return;
  // Changes made meanwhile wait in the kernel's queue: the watches are set already.
  try {
    first_([this] { return stop_requested(); });
  } catch (const std::exception& e) {
    log("library watcher: the start job failed: {}", e.what());
  }
}

// The folder is watched again from the moment it stands as a folder once more; what
// changed in it meanwhile is the start job's to find.
void DebouncedWatcher::look_for_return() {
  const WatchTime now = std::chrono::steady_clock::now();
  if (root_wd_ >= 0 || now < next_return_check_) return;
  // Set before the attempt, so a failed one also waits a full interval.
  next_return_check_ = now + return_check_;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (Status watched = watch_tree(root_, false, now); !watched.ok()) {
    // watch_tree() may have set root_wd_ and some watches before it failed; they are undone so
    // that the next check starts afresh.
    forget_tree(root_);
    root_wd_ = -1;
    return;
  }
  watching_ = true;
  deliver(WatchResumed{});
  run_start_job();
}

// Returns -1, wait without limit, when no path is pending and the root is watched.
int DebouncedWatcher::poll_timeout_ms() const {
  std::optional<WatchTime> wake = debouncer_.next_due();
  if (wake) *wake += kBatchSlack;
  if (root_wd_ < 0 && (!wake || next_return_check_ < *wake)) wake = next_return_check_;
  if (!wake) return -1;
  auto wait = *wake - std::chrono::steady_clock::now();
  // Rounded up, since rounding down would wake the loop just too early and make it spin. Overdue
  // times become 0, because a negative timeout would make poll() wait forever.
  return static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
}

void DebouncedWatcher::run() {
  run_start_job();
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      log("library watcher: poll failed: {}", std::strerror(errno));
      return;
    }
    // Checked first: on stopping, paths still pending are dropped without a delivery.
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & POLLIN) read_events(std::chrono::steady_clock::now());
    std::optional<WatchTime> due = debouncer_.next_due();
    const WatchTime now = std::chrono::steady_clock::now();
    // With a timeout of 2000 ms and changes at 0 and 30, the first path is due at 2000 but the
    // batch is taken at 2050, when both have settled.
    if (due && now >= *due + kBatchSlack) {
      std::vector<PathChange> batch = debouncer_.take_due(now);
      if (!batch.empty()) deliver(batch);
    }
    look_for_return();
  }
}

}  // namespace tunevane::catalog
