/*
 * Fans published frames out to independent readers through one ring of fixed size. Publishing
 * stores the frame and wakes the listeners, which then pull frames through a Subscription that
 * keeps its own position. Positions count frames from the start and are reduced modulo the
 * capacity to find the slot. One mutex guards the ring, head_ and the listener list.
 */
#include "local-server/broadcast.hpp"

#include <algorithm>
#include <utility>

namespace tunevane::lan {

Broadcast::Broadcast(size_t capacity) : capacity_(capacity), ring_(capacity) {}

Broadcast::Subscription::Subscription(std::shared_ptr<Broadcast> channel, uint64_t id, uint64_t next)
    : channel_(std::move(channel)), id_(id), next_(next) {}

// The move empties other's channel_, so its destructor unsubscribes nothing and the registration
// keeps a single owner.
Broadcast::Subscription::Subscription(Subscription&& other) noexcept
    : channel_(std::move(other.channel_)), id_(other.id_), next_(other.next_) {}

Broadcast::Subscription& Broadcast::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    channel_ = std::move(other.channel_);
    id_ = other.id_;
    next_ = other.next_;
  }
  return *this;
}

Broadcast::Subscription::~Subscription() { reset(); }

void Broadcast::Subscription::reset() {
  if (channel_) channel_->unsubscribe(id_);
  channel_.reset();
}

Broadcast::Subscription::Status Broadcast::Subscription::next(FramePtr& out) {
  if (!channel_) return Status::Closed;
  return channel_->fetch(next_, out);
}

bool Broadcast::publish(FramePtr frame) {
  std::vector<std::weak_ptr<BroadcastListener>> to_wake;
  {
    std::lock_guard lock(mutex_);
    // With nobody registered the frame is dropped and head_ stays put, so a later subscriber
    // cannot see it.
    if (closed_ || listeners_.empty()) return false;
    ring_[head_ % capacity_] = std::move(frame);
    ++head_;
    to_wake.reserve(listeners_.size());
    for (const auto& entry : listeners_) to_wake.push_back(entry.listener);
  }
  // Woken outside the lock: a listener may read the ring at once.
  for (const auto& weak : to_wake) {
    if (auto listener = weak.lock()) listener->on_published();
  }
  return true;
}

bool Broadcast::publish(std::string text, std::optional<std::string> only_for) {
  return publish(
      std::make_shared<const BroadcastFrame>(BroadcastFrame{std::move(text), std::move(only_for), std::nullopt}));
}

// Reading starts at head_, so frames published earlier are not delivered. The Broadcast must be
// owned by a shared_ptr, because shared_from_this throws otherwise.
Broadcast::Subscription Broadcast::subscribe(std::weak_ptr<BroadcastListener> listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  listeners_.push_back(Entry{id, std::move(listener)});
  return Subscription(shared_from_this(), id, head_);
}

size_t Broadcast::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void Broadcast::close() {
  std::vector<std::weak_ptr<BroadcastListener>> to_wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& entry : listeners_) to_wake.push_back(entry.listener);
  }
  for (const auto& weak : to_wake) {
    if (auto listener = weak.lock()) listener->on_published();
  }
}

void Broadcast::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

Broadcast::Subscription::Status Broadcast::fetch(uint64_t& position, FramePtr& out) const {
  std::lock_guard lock(mutex_);
  // Closed is reported once the reader has caught up, so frames still in the ring at close() can
  // be read first.
  if (position >= head_) return closed_ ? Subscription::Status::Closed : Subscription::Status::Empty;
  // A reader that fell behind resumes at the oldest frame still held.
  if (head_ - position > capacity_) position = head_ - capacity_;
  // With capacity 4 and head_ 10, a reader at 3 is 7 behind, so it jumps to 6 and reads slot 2;
  // frames 3 to 5 are lost to it.
  out = ring_[position % capacity_];
  ++position;
  return Subscription::Status::Frame;
}

}  // namespace tunevane::lan
