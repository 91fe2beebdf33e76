// The bodies behind the command table, one slot per entry. Subsystems install their
// bodies during setup, before the first call; a command whose slot is empty decodes its
// parameters like any other and answers "`<name>` is not available in this build".
// Installing is not synchronised with dispatching: install everything before the
// shell hands over its first call.
//
// A body reads what the table declares for its command:
//   bodies.set_now("set_guest_tax", [](CommandCall& call) -> Outcome {
//     auto show = call.state<LineShowState>();
//     std::lock_guard lock(show->mutex);
//     ...  return call.arg<uint8_t>("percent");
//   });
//   bodies.set_blocking("get_song_count_cmd", [](CommandCall& call) -> Outcome { ... });
#pragma once

#include <boost/asio/awaitable.hpp>

// g++ 12 reports every asio coroutine frame's sized delete as mismatched with its new (a
// known false positive of that release). Task bodies are coroutines, so files that
// write them include this header; the warning stays off for the rest of such a file.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "host-app/command_call.hpp"
#include "host-app/command_table.hpp"
#include "host-app/outcome.hpp"

namespace tunevane::app {

// A body answered at once, on the thread that received the call.
using NowBody = std::function<Outcome(CommandCall&)>;

// A task body: a coroutine on the runtime's workers; its blocking work goes through
// `run_blocking` / `run_blocking_step` (async_runtime.hpp). The call outlives the body.
using TaskBody = std::function<boost::asio::awaitable<Outcome>(CommandCall&)>;

// The common task shape: the whole body as one blocking step on the blocking pool,
// answered with the command's failure label when the step ends abnormally.
using BlockingBody = std::function<Outcome(CommandCall&)>;

// Which threads run a blocking body: the shared blocking pool, the few threads kept for
// the catalog's short reads, or the one thread of the app settings, which answers them
// in the order they were asked (a key written, then read, reads what was written).
enum class BlockingLane { Shared, CatalogReads, Settings };

// A blocking body that the dispatcher hands straight to its lane's threads, which decode,
// run and answer the call there: no coroutine and no trip through the workers, which
// under load would cost a short read two more waits for a thread.
struct LaneBody {
  std::shared_ptr<const BlockingBody> body;
  BlockingLane lane = BlockingLane::CatalogReads;
};

class CommandBodies {
 public:
  CommandBodies();

  // False when the name is not in the table, or its run mode differs.
  bool set_now(std::string_view name, NowBody body);
  bool set_task(std::string_view name, TaskBody body);
  bool set_blocking(std::string_view name, BlockingBody body, BlockingLane lane = BlockingLane::Shared);

  // The installed body of the entry at `index`, or null.
  const NowBody* now_body(size_t index) const;
  const TaskBody* task_body(size_t index) const;
  // Set for the blocking bodies of a lane other than the shared one; their task body
  // stays too.
  const LaneBody* lane_body(size_t index) const;

 private:
  std::vector<NowBody> now_;
  std::vector<TaskBody> task_;
  std::vector<LaneBody> lane_;
};

}  // namespace tunevane::app
