/*
 * Uploads queued songs one at a time, one pass of the loop per song, and lets the outcome of each
 * pass decide how long to wait before the next. A step copies the head of the queue, asks the
 * service how busy it is, sends the song, names its track and only then removes the item, so a
 * failed upload stays at the head and is tried again. The queue and the status have a lock each,
 * taken briefly and one after the other, so the item is found again by id rather than by position.
 */
#include "stems/upload_worker.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "net/http_client.hpp"
#include "stems/track_naming.hpp"
#include "stems/upload_queue.hpp"

namespace tunevane::app {
namespace {

// The limit is compared with >=, so 3 songs in flight let one more go and 4 make the step wait.
constexpr int kMaxInFlight = 4;

class SteadyWaits final : public WorkerWaits {
 public:
  // The message itself is dropped: a wake and a timeout both lead to another step, and only Closed
  // means anything more to the loop.
  RecvStatus wait(Receiver<UploadWake>& wake, std::chrono::milliseconds timeout) override {
    return wake.recv_for(timeout).status;
  }
};

// An answer of an unexpected shape counts as 0, so it does not hold the upload back; tracks with
// any other status are not counted.
int count_in_flight(const nlohmann::json& answer) {
  if (!answer.is_object()) return 0;
  auto tracks = answer.find("tracks");
  if (tracks == answer.end() || !tracks->is_array()) return 0;
  int count = 0;
  for (const nlohmann::json& t : *tracks) {
    if (!t.is_object()) continue;
    auto status = t.find("status");
    if (status == t.end() || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "queued" || s == "separating" || s == "transcribing" || s == "rendering") ++count;
  }
  return count;
}

// The first of the three keys that is present decides, and `job` is looked into only when none is.
// A number becomes its text, so {"job":{"id":42}} gives "42"; an empty string gives no id.
std::optional<std::string> job_id_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const nlohmann::json* found = nullptr;
  for (const char* key : {"id", "job_id", "jobId"}) {
    auto it = answer.find(key);
    if (it != answer.end()) {
      found = &*it;
      break;
    }
  }
  if (found == nullptr) {
    auto job = answer.find("job");
    if (job != answer.end() && job->is_object()) {
      auto id = job->find("id");
      if (id != job->end()) found = &*id;
    }
  }
  if (found == nullptr) return std::nullopt;
  if (found->is_number()) return found->dump();
  if (found->is_string() && !found->get_ref<const std::string&>().empty()) return found->get<std::string>();
  return std::nullopt;
}

// Symbolic links are followed to their target; a folder, or any failure of stat, counts as no
// file.
bool names_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text is stored before the event goes out, so whoever reads the status on hearing it finds
// the new error.
UploadWorkerWait fail_step(App& app, QbQueueState& state, std::string text) {
  set_last_error(state, std::move(text));
  emit_queue_changed(app, state);
  return UploadWorkerWait::Failed;
}

void set_uploading(QbQueueState& state, std::optional<std::string> id) {
  std::lock_guard lock(state.status_mutex);
  state.status.uploading = std::move(id);
}

}  // namespace

// A wake cuts any of these short, which is why an empty queue can wait ten minutes.
std::chrono::milliseconds wait_after(UploadWorkerWait wait) {
  switch (wait) {
    case UploadWorkerWait::Progress: return std::chrono::milliseconds(500);
    case UploadWorkerWait::QueueEmpty: return std::chrono::seconds(600);
    case UploadWorkerWait::ServerBusy: return std::chrono::seconds(15);
    case UploadWorkerWait::Failed: return std::chrono::seconds(30);
  }
  return std::chrono::seconds(30);
}

std::unique_ptr<WorkerWaits> steady_worker_waits() { return std::make_unique<SteadyWaits>(); }

// Marking before looking leaves no moment in which the item has been found queued but is not yet
// shown as uploading. The mark is taken back when the item is gone.
bool begin_upload(QbQueueState& state, const std::string& id) {
  set_uploading(state, id);
  bool queued = false;
  {
    std::lock_guard lock(state.queue_mutex);
    for (const QueueItem& item : state.queue.items)
      if (item.id == id) queued = true;
  }
  if (!queued) set_uploading(state, std::nullopt);
  return queued;
}

UploadWorkerWait upload_worker_step(const WorkerContext& ctx) {
  // Held for this step only; the loop's wait keeps no hold on the App.
  std::shared_ptr<App> held = ctx.app.lock();
  if (!held) return UploadWorkerWait::QueueEmpty;
  App& app = *held;
  auto state = app.states().get<QbQueueState>();
  QueueItem item;
  {
    // The emptiness check comes before the key and the network, so an idle worker asks the service
    // nothing.
    std::lock_guard lock(state->queue_mutex);
    if (state->queue.items.empty()) return UploadWorkerWait::QueueEmpty;
    item = state->queue.items.front();
  }
  Result<std::string> key = read_api_key(app.secrets(), ctx.service);
  if (!key.ok()) return fail_step(app, *state, key.error());
  Result<nlohmann::json> tracks = fetch_tracks(ctx.service, *key);
  if (!tracks.ok()) return fail_step(app, *state, tracks.error());
  if (count_in_flight(*tracks) >= kMaxInFlight) return UploadWorkerWait::ServerBusy;

  if (!names_regular_file(item.path)) {
    {
      std::lock_guard lock(state->queue_mutex);
      (void)remove_queue_item(state->queue, item.id);
    }
    set_last_error(*state, fmt::format("Skipped {} — the file no longer exists", item.path));
    emit_queue_changed(app, *state);
    return UploadWorkerWait::Progress;
  }

  // The host may have taken the item out since it was copied; then it is not sent.
  if (!begin_upload(*state, item.id)) {
    emit_queue_changed(app, *state);
    return UploadWorkerWait::Progress;
  }
  emit_queue_changed(app, *state);
  Result<nlohmann::json> answer = upload_job(
      ctx.service, *key,
      UploadOptions{item.path, item.artist, item.title, item.title_screen, item.harmony, item.hq, item.online_lyrics});
  // Cleared before the answer is examined, so a failed upload does not stay marked as uploading.
  set_uploading(*state, std::nullopt);
  if (!answer.ok()) return fail_step(app, *state, answer.error());

  std::optional<std::string> job_id = job_id_of(*answer);
  // Naming needs a job id and both names non-blank. A failure here is only logged: the song has
  // been sent, and keeping the item would send it again.
  if (job_id && !trim_view(item.artist).empty() && !trim_view(item.title).empty()) {
    auto db = app.states().get<DbState>();
    auto watcher = app.states().get<LibraryWatcherState>();
    NamingContext naming{app.secrets(), ctx.service, ctx.detach, app.event_sink()};
    Result<nlohmann::json> named = name_new_track(naming, *job_id, item.artist, item.title, *db, *watcher);
    if (!named.ok()) log("Quillbox: failed to name the new track: {}", named.error());
  }
  {
    std::lock_guard lock(state->queue_mutex);
    Result<bool> removed = remove_queue_item(state->queue, item.id);
    if (!removed.ok()) log("Quillbox: could not save the upload queue: {}", removed.error());
  }
  set_last_error(*state, std::nullopt);
  emit_queue_changed(app, *state);
  return UploadWorkerWait::Progress;
}

void run_upload_worker(WorkerContext ctx, Receiver<UploadWake> wake, std::unique_ptr<WorkerWaits> waits) {
  // The step runs before the first wait, so items already queued at start-up need no wake.
  for (;;) {
    const UploadWorkerWait result = upload_worker_step(ctx);
    if (waits->wait(wake, wait_after(result)) == RecvStatus::Closed) break;
  }
  net::release_thread_state();
}

}  // namespace tunevane::app
