// Channels between threads: many senders, one receiver, first in first out, bounded or
// not. A channel closes for the receiver when every Sender is gone (after the queued
// values are taken) and for the senders when the Receiver is gone or a sender calls
// close(). Any thread; values are moved, never copied. Not for real-time callbacks:
// sending takes a lock and may allocate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tunevane {

enum class SendStatus { Sent, Closed };
enum class TrySendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Timeout, Closed };

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set when status is Received
};

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  bool closed_by_sender = false;

  bool closed_for_senders() const { return !receiver_alive || closed_by_sender; }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { retain(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while a bounded channel is full. Closed (and `value` dropped) when the
  // receiver is gone or the channel was closed, also while waiting.
  SendStatus send(T value) {
    if (!core_) return SendStatus::Closed;
    std::unique_lock lock(core_->mutex);
    core_->not_full.wait(lock, [&] { return core_->closed_for_senders() || core_->queue.size() < core_->capacity; });
    if (core_->closed_for_senders()) return SendStatus::Closed;
    core_->queue.push_back(std::move(value));
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  // Never waits. `value` is moved from only when the result is Sent.
  TrySendStatus try_send(T&& value) {
    if (!core_) return TrySendStatus::Closed;
    std::lock_guard lock(core_->mutex);
    if (core_->closed_for_senders()) return TrySendStatus::Closed;
    if (core_->queue.size() >= core_->capacity) return TrySendStatus::Full;
    core_->queue.push_back(std::move(value));
    core_->not_empty.notify_one();
    return TrySendStatus::Sent;
  }
  TrySendStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Never waits, and never finds the channel full: the queued values for which
  // `replaces` holds are dropped and `value` goes to the back. A kind of value that is
  // only ever queued this way has at most one waiting, so it needs at most one place
  // beyond the capacity. Closed (and `value` dropped) when the channel is.
  template <typename Replaces>
  TrySendStatus send_replacing(T&& value, Replaces replaces) {
    if (!core_) return TrySendStatus::Closed;
    std::deque<T> dropped;  // released outside the lock
    std::lock_guard lock(core_->mutex);
    if (core_->closed_for_senders()) return TrySendStatus::Closed;
    auto& queue = core_->queue;
    for (auto it = queue.begin(); it != queue.end();) {
      if (replaces(std::as_const(*it))) {
        dropped.push_back(std::move(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    queue.push_back(std::move(value));
    core_->not_empty.notify_one();
    return TrySendStatus::Sent;
  }

  // Closes the channel for every sender; the receiver still takes what is queued.
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed_by_sender = true;
    core_->not_full.notify_all();
    core_->not_empty.notify_all();
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed_for_senders();
  }

  size_t capacity() const { return core_ ? core_->capacity : 0; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void retain() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    // Keep the core alive past the lock: this may be its last owner.
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    if (--core->senders == 0) core->not_empty.notify_all();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Waits for a value; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(lock, [&] { return !core_->queue.empty() || finished(); });
    return take(lock);
  }

  // Waits at most `timeout`.
  template <typename Rep, typename Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return {};
    std::unique_lock lock(core_->mutex);
    bool ready = core_->not_empty.wait_for(lock, timeout, [&] { return !core_->queue.empty() || finished(); });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    std::optional<T> v = take(lock);
    if (!v) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Received, std::move(v)};
  }

  // Never waits.
  RecvResult<T> try_recv() { return recv_for(std::chrono::seconds(0)); }

  // Waits until a value is queued (true) or the channel is closed and empty (false);
  // takes nothing, so another thread may take it with try_recv.
  bool wait_ready() {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(lock, [&] { return !core_->queue.empty() || finished(); });
    return !core_->queue.empty();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  bool finished() const { return core_->senders == 0 || core_->closed_by_sender; }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->not_full.notify_one();
    return v;
  }

  void drop() {
    if (!core_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      left.swap(core_->queue);  // values still queued are released outside the lock
      core_->not_full.notify_all();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel that holds at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel whose senders never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_bounded_channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace tunevane
