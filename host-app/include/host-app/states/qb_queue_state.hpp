// The cloud upload queue as a managed state: the queue file's path, the items, the
// worker's status and the sending end of the worker's wake channel.
#pragma once

#include <filesystem>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct QueueItem {
  std::string id;
  std::string path;
  std::string artist;
  std::string title;
  bool harmony = false;
  bool hq = false;
  bool online_lyrics = false;
  std::string title_screen;

  bool operator==(const QueueItem&) const = default;
};

// Wakes the upload worker between its steps.
struct UploadWake {};

struct UploadQueue {
  std::filesystem::path path;   // the queue file, fixed for the run
  std::vector<QueueItem> items;  // in the order added
  uint64_t counter = 0;          // items added since start-up; never saved
};

struct WorkerStatus {
  std::optional<std::string> uploading;   // the id of the item being uploaded
  std::optional<std::string> last_error;  // the worker's last trouble
};

// Three parts, each behind its own lock; no code holds two of them at once.
struct QbQueueState {
  std::mutex queue_mutex;
  UploadQueue queue;
  std::mutex status_mutex;
  WorkerStatus status;
  std::mutex wake_mutex;
  Sender<UploadWake> wake;
};

template <>
struct ManagedState<QbQueueState> {
  static constexpr StateKind kind = StateKind::QbQueueState;
};

// The items of a queue file's text: an object whose "items" is a list of queue items
// (missing "items" is an empty queue; other fields are ignored). Each item needs `id`,
// `path`, `artist` and `title` as texts; the flags default to false and `title_screen`
// to empty. A missing or repeated field or a value of the wrong type makes the whole
// list unreadable (an error).
Result<std::vector<QueueItem>> parse_upload_queue(std::string_view text);

// The same reading for start-up, which keeps what it can: a file that is no queue at all
// gives no items, and a bad item is left out while the good ones load. `problem` tells
// the first thing that was wrong; none when the whole file was read.
struct UploadQueueRead {
  std::vector<QueueItem> items;
  std::optional<std::string> problem;
};
UploadQueueRead read_upload_queue_text(std::string_view text);

}  // namespace tunevane::app
