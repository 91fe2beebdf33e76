// A broadcast ring of fixed capacity: publishing never waits, every subscriber reads at
// its own position, and one that falls further behind than the ring holds skips the
// frames it lost. Frames are the encoded text, made once per publish and shared by every
// reader. Any thread; the ring's lock is held only to store or fetch a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tunevane::lan {

// One published frame. `only_for` names the one singer (trimmed, lower-cased stage name)
// whose connections may forward it, `only_for_account` the one account; every reader
// forwards a frame without either.
struct BroadcastFrame {
  std::string text;
  std::optional<std::string> only_for;
  std::optional<std::string> only_for_account;
};
using FramePtr = std::shared_ptr<const BroadcastFrame>;

// Told, on the publisher's thread, that a frame is waiting; must not block.
class BroadcastListener {
 public:
  virtual ~BroadcastListener() = default;
  virtual void on_published() = 0;
};

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  static constexpr size_t kCapacity = 256;

  explicit Broadcast(size_t capacity = kCapacity);

  // A reader's place in the ring; unsubscribes when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<Broadcast> channel, uint64_t id, uint64_t next);
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    enum class Status { Frame, Empty, Closed };
    // The next frame at this position, skipping what was overwritten. Closed only once
    // every frame stored before the close was read.
    Status next(FramePtr& out);
    bool active() const { return channel_ != nullptr; }
    void reset();

   private:
    std::shared_ptr<Broadcast> channel_;
    uint64_t id_ = 0;
    uint64_t next_ = 0;
  };

  // Any thread. False when nobody is subscribed: the frame is dropped.
  bool publish(FramePtr frame);
  bool publish(std::string text, std::optional<std::string> only_for = std::nullopt);

  Subscription subscribe(std::weak_ptr<BroadcastListener> listener);
  size_t subscriber_count() const;

  // Readers drain what is stored, then see Closed; later publishes are dropped.
  void close();

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<BroadcastListener> listener;
  };
  void unsubscribe(uint64_t id);
  Subscription::Status fetch(uint64_t& position, FramePtr& out) const;

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<FramePtr> ring_;
  uint64_t head_ = 0;  // the position the next publish takes
  uint64_t next_id_ = 1;
  std::vector<Entry> listeners_;
  bool closed_ = false;
};

}  // namespace tunevane::lan
