// The cloud upload queue as a managed state: the queue file's path, the items, the
// worker's status and the sending end of the worker's wake channel. Guarded by its one
// mutex.
#pragma once

#include <filesystem>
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

struct QbQueueState {
  std::mutex mutex;
  std::filesystem::path queue_path;
  std::vector<QueueItem> items;
  bool uploading = false;
  std::optional<std::string> last_error;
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

}  // namespace tunevane::app
