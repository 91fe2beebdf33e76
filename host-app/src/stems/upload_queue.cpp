/*
 * Keeps the list of songs waiting for upload, in memory and in a JSON file, and answers the
 * commands that add, list and remove them. An add or remove changes the list and writes the file
 * under queue_mutex, then sends the windows a fresh snapshot; an add also wakes the worker. Worker
 * status has its own status_mutex, and the code here holds one lock at a time. At loading, a file
 * that cannot be read in full is moved aside before a later save can replace it.
 */
#include "stems/upload_queue.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_moves.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/app.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

void member(std::string& out, std::string_view key, std::string_view text, bool last = false) {
  out += "      ";
  append_json_string(out, key);
  out += ": ";
  append_json_string(out, text);
  out += last ? "\n" : ",\n";
}

// Always ends in a comma, so a flag cannot be an object's last member; queue_file_text closes each
// item with `title_screen`.
void flag(std::string& out, std::string_view key, bool value) {
  out += "      ";
  append_json_string(out, key);
  out += value ? ": true,\n" : ": false,\n";
}

nlohmann::json item_json(const QueueItem& item) {
  return {{"id", item.id},         {"path", item.path}, {"artist", item.artist},
          {"title", item.title},   {"harmony", item.harmony}, {"hq", item.hq},
          {"online_lyrics", item.online_lyrics}, {"title_screen", item.title_screen}};
}

// A clock set before 1970 gives 0, which keeps a minus sign out of the ids.
std::string now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// Beside the file, under a name nothing has yet; the rename never replaces.
std::optional<fs::path> set_aside(const fs::path& path) {
  // The suffix goes after the whole name: queue.json becomes queue.json.unreadable, then
  // queue.json.unreadable-2. Only a taken name leads to another try; any other failure would
  // recur, so it ends the search.
  for (int n = 1; n < 1000; ++n) {
    fs::path target = path;
    target += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", n);
    MoveOutcome moved = rename_no_replace(path, target);
    if (moved.ok()) return target;
    if (moved.failure != MoveFailure::TargetExists) return std::nullopt;
  }
  return std::nullopt;
}

// The items of one call, read whole before any is queued. The command layer checks the
// same shape first; this reading answers in its words rather than throw, so that a call
// it cannot read leaves the queue, its file and the windows as they were.
Result<std::vector<QueueItem>> decode_new_items(const nlohmann::json& items) {
  // `i` counts from zero, so the second item is reported as element 1.
  auto refused = [](size_t i, std::string_view what) {
    return Error{fmt::format("invalid args `items` for command `qb_queue_add`: element {}: {}", i, what)};
  };
  if (!items.is_array()) return Error{"invalid args `items` for command `qb_queue_add`: expected a sequence of maps"};
  std::vector<QueueItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json& v = items[i];
    if (!v.is_object()) return refused(i, "expected struct NewItem");
    QueueItem item;
    auto path = v.find("path");
    // `path` is the one required key. Others may be missing and then keep the value a new
    // QueueItem has; keys not named here are ignored.
    if (path == v.end()) return refused(i, "missing field `path`");
    for (auto [key, into] : {std::pair<const char*, std::string*>{"path", &item.path}, {"artist", &item.artist},
                             {"title", &item.title}, {"title_screen", &item.title_screen}}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      // A present key of the wrong type, null included, refuses the whole call; get would throw on
      // it.
      if (!it->is_string()) return refused(i, fmt::format("field `{}`: expected a string", key));
      *into = it->get<std::string>();
    }
    for (auto [key, into] : {std::pair<const char*, bool*>{"harmony", &item.harmony}, {"hq", &item.hq},
                             {"online_lyrics", &item.online_lyrics}}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      if (!it->is_boolean()) return refused(i, fmt::format("field `{}`: expected a boolean", key));
      *into = it->get<bool>();
    }
    out.push_back(std::move(item));
  }
  return out;
}

Outcome queue_add(CommandCall& call) {
  auto state = call.state<QbQueueState>();
  // Decoded before any lock is taken, so a refused call returns without touching the state.
  TRY_ASSIGN(std::vector<QueueItem> items, decode_new_items(call.arg<nlohmann::json>("items")));
  Status saved = ok_status();
  {
    std::lock_guard lock(state->queue_mutex);
    UploadQueue& queue = state->queue;
    // The list and the counter are kept so that a failed save can put both back.
    std::vector<QueueItem> before = queue.items;
    const uint64_t counter_before = queue.counter;
    for (QueueItem& item : items) {
      // A blank path is passed over without an error. The trimming serves this test only; the path
      // is stored as given.
      if (trim_view(item.path).empty()) continue;
      ++queue.counter;
      // Items of one call may get the same clock reading, so the counter keeps them apart: ...-4
      // and ...-5. The clock part tells them from ids of earlier runs, whose counts may recur.
      item.id = fmt::format("{}-{}", now_nanos(), queue.counter);
      queue.items.push_back(std::move(item));
    }
    // Written while the lock is held, so two calls cannot save their lists in the wrong order.
    saved = save_queue_file(queue);
    // What the file does not hold is not queued: the worker would upload songs the next
    // start forgets, and the windows were never told of them.
    if (!saved.ok()) {
      queue.items = std::move(before);
      queue.counter = counter_before;
    }
  }
  if (!saved.ok()) return std::move(saved).take_error();
  // A successful add clears the error text shown until now. It comes before the snapshot below, so
  // the windows see it gone.
  set_last_error(*state, std::nullopt);
  {
    // Sent after the items are in the queue and queue_mutex is free, so a worker roused by it can
    // find them at once.
    std::lock_guard lock(state->wake_mutex);
    (void)state->wake.try_send(UploadWake{});
  }
  emit_queue_changed(call.app(), *state);
  return queue_snapshot(*state);
}

Outcome queue_remove(CommandCall& call) {
  auto state = call.state<QbQueueState>();
  const std::string& id = call.arg<std::string>("id");
  {
    std::lock_guard lock(state->status_mutex);
    // `uploading` is optional; when nothing is being uploaded it equals no id and the removal goes
    // on.
    if (state->status.uploading == id) return Error{"That song is uploading right now"};
  }
  // Declared outside the block so that the error is handled after the lock is released. A value of
  // false, an id not in the queue, is no error: the caller still gets the current list.
  Result<bool> removed = false;
  {
    std::lock_guard lock(state->queue_mutex);
    removed = remove_queue_item(state->queue, id);
  }
  if (!removed.ok()) return std::move(removed).take_error();
  emit_queue_changed(call.app(), *state);
  return queue_snapshot(*state);
}

}  // namespace

// Writes the layout by hand, with fixed member order and two-space indents; strings go through
// append_json_string for escaping. An empty list is written as [] on one line, and the text ends
// without a line break.
std::string queue_file_text(const std::vector<QueueItem>& items) {
  std::string out = "{\n  \"items\": ";
  if (items.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const QueueItem& item = items[i];
    out += "    {\n";
    member(out, "id", item.id);
    member(out, "path", item.path);
    member(out, "artist", item.artist);
    member(out, "title", item.title);
    flag(out, "harmony", item.harmony);
    flag(out, "hq", item.hq);
    flag(out, "online_lyrics", item.online_lyrics);
    member(out, "title_screen", item.title_screen, true);
    // JSON allows no comma after the last element: with three items, those at 0 and 1 get one and
    // 2 does not.
    out += i + 1 < items.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

// Takes no lock, so whoever shares the queue must hold queue_mutex around the call, as both
// commands do.
Status save_queue_file(const UploadQueue& queue) {
  // A bare file name has no parent, and there is then no folder to create.
  if (queue.path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(queue.path.parent_path(), ec);
    if (ec) return make_error(ec.message());
  }
  AtomicWriteOptions options;
  // Reduces a system error to its plain message, the same form the folder error above has.
  options.os_error = [](std::string_view, const fs::path&, int err) {
    return Error{std::error_code(err, std::generic_category()).message()};
  };
  return write_file_atomically(queue.path, queue_file_text(queue.items), options);
}

// Saves only when something was erased, so an unknown id causes no write. The caller holds the
// lock.
Result<bool> remove_queue_item(UploadQueue& queue, std::string_view id) {
  const size_t before = queue.items.size();
  std::erase_if(queue.items, [id](const QueueItem& item) { return item.id == id; });
  if (queue.items.size() == before) return false;
  TRY(save_queue_file(queue));
  return true;
}

// Passing nullopt clears the text, and snapshots then give `lastError` as null.
void set_last_error(QbQueueState& state, std::optional<std::string> text) {
  std::lock_guard lock(state.status_mutex);
  state.status.last_error = std::move(text);
}

// Takes both mutexes itself, one after the other, so it is called with neither held. `uploading`
// and `lastError` are always present, as null when unset, so a reader need not test for missing
// keys.
nlohmann::json queue_snapshot(QbQueueState& state) {
  nlohmann::json items = nlohmann::json::array();
  {
    std::lock_guard lock(state.queue_mutex);
    for (const QueueItem& item : state.queue.items) items.push_back(item_json(item));
  }
  WorkerStatus status;
  {
    std::lock_guard lock(state.status_mutex);
    status = state.status;
  }
  nlohmann::json out = nlohmann::json::object();
  out["items"] = std::move(items);
  out["uploading"] = status.uploading ? nlohmann::json(*status.uploading) : nlohmann::json(nullptr);
  out["lastError"] = status.last_error ? nlohmann::json(*status.last_error) : nlohmann::json(nullptr);
  return out;
}

void emit_queue_changed(App& app, QbQueueState& state) { app.emit(kQbQueueChangedEvent, queue_snapshot(state)); }

LoadedQueue load_upload_queue(const fs::path& path) {
  LoadedQueue out;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, as on a first start, gives an empty queue and no message.
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return out;
  in.close();
  UploadQueueRead read = read_upload_queue_text(text.str());
  // Whatever items could be read are kept even when there is a problem to report.
  out.items = std::move(read.items);
  if (!read.problem) return out;
  // The next save would overwrite what could not be read; it is kept for the host.
  std::optional<fs::path> kept = set_aside(path);
  // If the file could not be moved, the message leaves out the place but still gives the problem.
  out.last_error = kept ? fmt::format("The upload queue file could not be read in full ({}); it was kept as {}",
                                      *read.problem, to_valid_utf8(kept->string()))
                        : fmt::format("The upload queue file could not be read in full ({})", *read.problem);
  log("Quillbox: {}", *out.last_error);
  return out;
}

void install_upload_queue_commands(CommandBodies& bodies) {
  bodies.set_now("qb_queue_add", queue_add);
  // Listing changes nothing and sends no event; it answers with the same snapshot that add and
  // remove return.
  bodies.set_now("qb_queue_list", [](CommandCall& call) -> Outcome { return queue_snapshot(*call.state<QbQueueState>()); });
  bodies.set_now("qb_queue_remove", queue_remove);
}

}  // namespace tunevane::app
