/*
 * Runs commands away from the caller's thread, either as coroutines on the runtime's workers or as
 * jobs on a lane's BlockingPool. Both routes decode the parameters inside the task, build a
 * CommandCall, run the body and answer through a responder copied before the invocation is moved.
 * A coroutine can hand a blocking step to a lane and carry on with its result. The pool starts
 * threads on demand up to its limit and lets idle ones end, with one mutex guarding the queue, the
 * counts and the thread handles.
 */
#include "host-app/async_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"

namespace tunevane::app {
namespace {

// An idle blocking thread ends after this long without work.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

// hardware_concurrency may return 0 when the number is unknown; two workers are used then.
size_t default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

}  // namespace

// At least one thread, or a posted job would wait for ever.
BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

// Jobs already queued still run, since a worker looks at stopping_ only when the queue is empty.
// The wait releases the mutex so workers can finish, and the joins make sure none still uses the
// members when they go.
BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
  std::vector<std::thread> ended = std::move(ended_);
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

// The handles are taken out under the lock and joined without it, so workers are not held up
// meanwhile.
void BlockingPool::join_ended() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

bool BlockingPool::post(std::function<void()> job) {
  join_ended();
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Idle threads are compared with all waiting jobs, because a woken thread counts as idle until
  // it has the lock again. With one idle thread and two quick posts, the second finds 1 idle
  // against 2 jobs and starts another thread.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    try {
      // The new thread first waits for the mutex held here, so its handle and the count are in
      // place before it runs a job.
      std::thread worker(&BlockingPool::worker_main, this);
      running_.emplace(worker.get_id(), std::move(worker));
      ++threads_;
    } catch (const std::system_error& e) {
      log("blocking pool: could not start a thread: {}", e.what());
      // With no thread at all the job is taken back and the caller told. Otherwise it stays queued
      // for a thread already running.
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  // At the limit the job waits for the next thread that comes free.
  wake_.notify_one();
  return true;
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A job must not throw: an exception leaving a thread's function ends the process.
    job();
    job = nullptr;  // release what the job held before taking the lock again
    lock.lock();
  }
  // The handle was filed before this thread could take the lock.
  auto self = running_.find(std::this_thread::get_id());
  // A thread cannot join itself, so it leaves its handle for the next post or the destructor.
  ended_.push_back(std::move(self->second));
  running_.erase(self);
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

AsyncRuntime::AsyncRuntime(size_t worker_threads)
    : workers_(worker_threads == 0 ? default_workers() : worker_threads) {}

AsyncRuntime::~AsyncRuntime() {
  // Tasks still waiting on a blocking step resume on the workers: let both drain.
  workers_.join();
}

// A label "Scan failed: {}" with "disk full" gives "Scan failed: disk full". Only the first {} is
// filled, and a label without one stands alone.
std::string blocking_failure_text(const CommandSpec& spec, std::string_view description) {
  if (spec.blocking != BlockingStep::Labelled || spec.failure_label.empty()) return std::string(description);
  std::string text(spec.failure_label);
  auto at = text.find("{}");
  if (at == std::string::npos) return text;
  text.replace(at, 2, description);
  return text;
}

namespace {

// app, spec and body are references kept across suspension, so they must outlive the task; the
// invocation is moved into it.
boost::asio::awaitable<void> command_task(App& app, const CommandSpec& spec, Invocation invocation,
                                          const TaskBody& body) {
  Responder responder = invocation.responder;
  Result<DecodedParams> params = decode_params(app.states(), invocation, spec);
  if (!params.ok()) {
    answer_error(responder, params.error());
    co_return;
  }
  CommandCall call(app, spec, std::move(invocation), std::move(params).value());
  Outcome outcome = nullptr;
  try {
    outcome = co_await body(call);
  } catch (const std::exception& e) {
    outcome = Error{blocking_failure_text(spec, e.what())};
  }
  answer_outcome(responder, std::move(outcome));
}

}  // namespace

void spawn_command_task(App& app, const CommandSpec& spec, Invocation&& invocation, const TaskBody& body) {
  AsyncRuntime& runtime = app.runtime();
  Responder responder = invocation.responder;
  try {
    boost::asio::co_spawn(runtime.executor(), command_task(app, spec, std::move(invocation), body),
                          boost::asio::detached);
  } catch (const std::exception& e) {
    answer_error(responder, blocking_failure_text(spec, e.what()));
  }
}

void post_lane_command(App& app, const CommandSpec& spec, Invocation&& invocation, const LaneBody& body) {
  Responder responder = invocation.responder;
  // The pool keeps copyable jobs; the invocation travels in a holder.
  auto held = std::make_shared<Invocation>(std::move(invocation));
  bool posted = app.runtime().lane(body.lane).post([&app, &spec, held, work = body.body, responder]() {
    Result<DecodedParams> params = decode_params(app.states(), *held, spec);
    if (!params.ok()) {
      answer_error(responder, params.error());
      return;
    }
    CommandCall call(app, spec, std::move(*held), std::move(params).value());
    Result<Outcome> outcome = detail::run_caught<Outcome>([&work, &call] { return (*work)(call); });
    if (!outcome.ok()) {
      answer_error(responder, blocking_failure_text(spec, outcome.error()));
      return;
    }
    answer_outcome(responder, std::move(outcome).value());
  });
  // A refused job never runs, so this is its only answer.
  if (!posted) answer_error(responder, blocking_failure_text(spec, "no thread of the blocking pool could be started"));
}

boost::asio::awaitable<Outcome> run_blocking_step(CommandCall& call, std::function<Outcome()> fn, BlockingLane lane) {
  Result<Outcome> result = co_await run_blocking<Outcome>(call.app().runtime().lane(lane), std::move(fn));
  // Only a step that failed to complete gets the label; an error that fn returns as its Outcome
  // passes through unchanged.
  if (!result.ok()) co_return Error{blocking_failure_text(call.spec(), result.error())};
  co_return std::move(result).value();
}

}  // namespace tunevane::app
