// The async runtime for task commands: Boost.Asio workers (one per core) for the tasks
// themselves, and an elastic blocking pool of at most 512 threads for their blocking
// steps. Created once per App on first use; destroying it stops the workers and joins
// every thread (only at the end of the process, or in tests).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/command_call.hpp"
#include "host-app/command_table.hpp"
#include "host-app/invocation.hpp"
#include "host-app/outcome.hpp"

namespace tunevane::app {

class App;

// Threads are started on demand, up to `max_threads`, and end after an idle spell.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;

  explicit BlockingPool(size_t max_threads = kMaxThreads);
  ~BlockingPool();  // runs what is queued, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread. Queues `job`; starts a thread when none is idle and the limit allows.
  // False when the job cannot run because no thread exists and none can be started
  // (the job is dropped; the caller answers the failure).
  bool post(std::function<void()> job);

  // For benchmarks and diagnostics.
  size_t thread_count() const;

 private:
  void worker_main();
  void join_ended();

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  // Joined, not detached: a thread's own clean-up (thread-local state of the libraries its
  // jobs used) runs after its body returns, and must be over before the pool is.
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> ended_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(size_t worker_threads = 0);  // 0: one per core
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Threads of the catalog's read commands (searches and listings): a burst of them
  // queues here instead of starting a thread, and a database connection, per call.
  static constexpr size_t kCatalogReadThreads = 4;

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  BlockingPool& catalog_reads() { return catalog_reads_; }
  BlockingPool& lane(BlockingLane lane) {
    switch (lane) {
      case BlockingLane::CatalogReads: return catalog_reads_;
      case BlockingLane::Settings: return settings_;
      case BlockingLane::Shared: break;
    }
    return blocking_;
  }

 private:
  // Declared first: destroyed after the workers that feed them.
  BlockingPool blocking_;
  BlockingPool catalog_reads_{kCatalogReadThreads};
  BlockingPool settings_{1};
  boost::asio::thread_pool workers_;
};

// Main thread. Hands the whole invocation to a task on the runtime and returns at once;
// the task decodes the parameters, runs `body` and answers. Never fails toward the
// caller: every path ends in exactly one answer.
void spawn_command_task(App& app, const CommandSpec& spec, Invocation&& invocation, const TaskBody& body);

// Main thread. Hands the invocation to the threads of the body's lane, which decode its
// parameters, run the body and answer; every path ends in exactly one answer, failures
// worded as a blocking step's.
void post_lane_command(App& app, const CommandSpec& spec, Invocation&& invocation, const LaneBody& body);

// The text of a failed blocking step: the command's label with `description` in place
// of "{}", or the description alone.
std::string blocking_failure_text(const CommandSpec& spec, std::string_view description);

namespace detail {
template <typename R>
Result<R> run_caught(const std::function<R()>& fn) {
  try {
    return Result<R>(fn());
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the blocking step ended abnormally"};
  }
}
}  // namespace detail

// Inside a task body: runs `fn` on the blocking pool and resumes on a worker with its
// result. The error side holds only the description of an abnormal end (an exception,
// or a pool that could not take the step); the body labels it with
// `blocking_failure_text` or uses `run_blocking_step`.
template <typename R>
boost::asio::awaitable<Result<R>> run_blocking(BlockingPool& pool, std::function<R()> fn) {
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    // A tracked executor keeps the workers from finishing while the step is under way.
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    // The pool keeps copyable jobs; the handler is move-only, so it travels in a holder.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    auto finish = [holder, ex](Result<R> result) {
      boost::asio::post(ex, [holder, result = std::move(result)]() mutable { (*holder)(std::move(result)); });
    };
    bool posted = pool.post([fn = std::move(fn), finish]() { finish(detail::run_caught(fn)); });
    if (!posted) finish(Error{"no thread of the blocking pool could be started"});
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<R>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

// Inside a task body: one blocking step whose closure yields the outcome; an abnormal
// end is answered with the command's failure label. Give it a named std::function, not
// a lambda written inside the co_await expression: g++ 12 mishandles the lifetime of
// such temporaries (captured handles end up released twice).
boost::asio::awaitable<Outcome> run_blocking_step(CommandCall& call, std::function<Outcome()> fn,
                                                  BlockingLane lane = BlockingLane::Shared);

}  // namespace tunevane::app
