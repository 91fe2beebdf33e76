// The upload worker: one background thread that takes the head of the upload queue,
// waits while the account has 4 or more songs in the service's hands, uploads the song
// as a new job, names the job's track and takes the item out of the queue. Its own
// thread; never holds two locks at once, and none across a network call.
#pragma once

#include <chrono>
#include <memory>

#include "common/channel.hpp"
#include "host-app/app.hpp"
#include "host-app/states/qb_queue_state.hpp"
#include "stems/stem_service.hpp"

namespace tunevane::app {

enum class UploadWorkerWait { Progress = 0, QueueEmpty = 1, ServerBusy = 2, Failed = 3 };

std::chrono::milliseconds wait_after(UploadWorkerWait wait);

// How the worker waits between steps; the program waits on the wake channel against the
// monotonic clock, tests answer at once.
class WorkerWaits {
 public:
  virtual ~WorkerWaits() = default;
  // Until a wake message or `timeout`; Closed when no sender is left.
  virtual RecvStatus wait(Receiver<UploadWake>& wake, std::chrono::milliseconds timeout) = 0;
};
std::unique_ptr<WorkerWaits> steady_worker_waits();

struct WorkerContext {
  // Weak: the worker must not keep the program alive; when the App goes, its queue's
  // sender goes with it and the worker's wait ends.
  std::weak_ptr<App> app;
  StemService service;
  Detach detach;
};

// QueueEmpty, without looking, once the App is gone.
UploadWorkerWait upload_worker_step(const WorkerContext& ctx);

// Status lock, then queue lock: marks the item as uploading only while it is still
// queued; false (and nothing marked) when it was removed after the step copied it.
bool begin_upload(QbQueueState& state, const std::string& id);

// The thread body; returns when the wake channel has no sender left.
void run_upload_worker(WorkerContext ctx, Receiver<UploadWake> wake, std::unique_ptr<WorkerWaits> waits);

}  // namespace tunevane::app
