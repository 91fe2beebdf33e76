/*
 * Stores the functions that carry out commands in three vectors, indexed by a command's position
 * in the command table. The setters resolve the name through find_command and refuse an unknown
 * name or one of the wrong run mode; the getters return null for an index out of range or an empty
 * slot. set_blocking registers through set_task.
 */
#include "host-app/command_bodies.hpp"

#include "host-app/async_runtime.hpp"

namespace tunevane::app {

CommandBodies::CommandBodies() : now_(kCommandCount), task_(kCommandCount), lane_(kCommandCount) {}

bool CommandBodies::set_now(std::string_view name, NowBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr || spec->run != RunMode::Now) return false;
  now_[command_index(*spec)] = std::move(body);
  return true;
}

bool CommandBodies::set_task(std::string_view name, TaskBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr || spec->run != RunMode::Task) return false;
  task_[command_index(*spec)] = std::move(body);
  // A new task body drops the lane entry of an earlier registration, so set_blocking has to fill
  // it afterwards.
  lane_[command_index(*spec)] = LaneBody{};
  return true;
}

bool CommandBodies::set_blocking(std::string_view name, BlockingBody body, BlockingLane lane) {
  // Owned jointly by the coroutine and the lane entry, so both reach the same body object.
  auto shared = std::make_shared<BlockingBody>(std::move(body));
  const bool set = set_task(name, [shared, lane](CommandCall& call) -> boost::asio::awaitable<Outcome> {
    // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of
    // temporaries in co_await expressions.
    std::function<Outcome()> step = [shared, &call]() { return (*shared)(call); };
    Outcome outcome = co_await run_blocking_step(call, std::move(step), lane);
    co_return outcome;
  });
  if (set && lane != BlockingLane::Shared) lane_[command_index(*find_command(name))] = LaneBody{shared, lane};
  return set;
}

const NowBody* CommandBodies::now_body(size_t index) const {
  return index < now_.size() && now_[index] ? &now_[index] : nullptr;
}

const TaskBody* CommandBodies::task_body(size_t index) const {
  return index < task_.size() && task_[index] ? &task_[index] : nullptr;
}

const LaneBody* CommandBodies::lane_body(size_t index) const {
  return index < lane_.size() && lane_[index].body ? &lane_[index] : nullptr;
}

}  // namespace tunevane::app
