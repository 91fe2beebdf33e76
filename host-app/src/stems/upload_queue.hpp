// The upload queue's operations shared by its commands and the upload worker: the
// queue file (read at start-up, rewritten after every change), the snapshot the
// windows see, and the worker's status. Any thread; each operation takes the one lock
// it names and never two.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host-app/states/qb_queue_state.hpp"

namespace tunevane::app {

class App;
class CommandBodies;

// The queue file's text: two-space indents, members in the item's order, non-ASCII
// written as it stands, no newline at the end.
std::string queue_file_text(const std::vector<QueueItem>& items);

// Queue lock held. Writes the file through a temporary file beside it, flushed and
// renamed over it; the operating system's text on failure.
Status save_queue_file(const UploadQueue& queue);

// Queue lock held. Removes every item with this id; saves when one went. True when
// something was removed; the save's text on failure (the removal stays in memory).
Result<bool> remove_queue_item(UploadQueue& queue, std::string_view id);

void set_last_error(QbQueueState& state, std::optional<std::string> text);

// {items, uploading, lastError}, the queue copied first, then the status.
nlohmann::json queue_snapshot(QbQueueState& state);

void emit_queue_changed(App& app, QbQueueState& state);

// The queue read at start-up. A file that cannot be read in full is set aside under a
// new name beside it (nothing is overwritten) and `last_error` says so; its good items
// still load.
struct LoadedQueue {
  std::vector<QueueItem> items;
  std::optional<std::string> last_error;
};
LoadedQueue load_upload_queue(const std::filesystem::path& path);

void install_upload_queue_commands(CommandBodies& bodies);

}  // namespace tunevane::app
