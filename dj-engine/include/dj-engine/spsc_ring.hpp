// A bounded lock-free ring for exactly one producer and one consumer. Storage is made
// once; pushing and popping never allocate, block or free. Indices run over twice the
// capacity, so a full ring and an empty one differ without a spare slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace tunevane::dj {

template <typename T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : capacity_(capacity), slots_(std::make_unique<T[]>(capacity)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer side. False when full; `value` is then left untouched.
  bool push(T&& value) {
    const std::size_t w = write_.value.load(std::memory_order_relaxed);
    if (queued(w, producer_read_) >= capacity_) {
      producer_read_ = read_.value.load(std::memory_order_acquire);
      if (queued(w, producer_read_) >= capacity_) return false;
    }
    slots_[slot(w)] = std::move(value);
    write_.value.store(advance(w, 1), std::memory_order_release);
    return true;
  }

  // Consumer side. False when empty. The slot keeps a moved-from value.
  bool pop(T& out) {
    const std::size_t r = read_.value.load(std::memory_order_relaxed);
    if (queued(consumer_write_, r) == 0) {
      consumer_write_ = write_.value.load(std::memory_order_acquire);
      if (queued(consumer_write_, r) == 0) return false;
    }
    out = std::move(slots_[slot(r)]);
    read_.value.store(advance(r, 1), std::memory_order_release);
    return true;
  }

  // Entries queued as either side sees them now.
  std::size_t size() const {
    return queued(write_.value.load(std::memory_order_acquire), read_.value.load(std::memory_order_acquire));
  }

  // Producer side, trivially copyable T: copies up to `count` values, as many as fit.
  std::size_t push_run(const T* values, std::size_t count) {
    const std::size_t w = write_.value.load(std::memory_order_relaxed);
    producer_read_ = read_.value.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, capacity_ - queued(w, producer_read_));
    copy_in(slot(w), values, n);
    write_.value.store(advance(w, n), std::memory_order_release);
    return n;
  }

  // Consumer side: the value `offset` places after the oldest; the caller knows it is queued.
  const T& peek(std::size_t offset) const {
    const std::size_t r = read_.value.load(std::memory_order_relaxed);
    return slots_[slot(advance(r, offset))];
  }

  // Consumer side: copies `count` queued values out (the caller knows they are queued).
  void pop_run(T* out, std::size_t count) {
    const std::size_t r = read_.value.load(std::memory_order_relaxed);
    const std::size_t first = slot(r);
    const std::size_t head = std::min(count, capacity_ - first);
    std::copy_n(&slots_[first], head, out);
    std::copy_n(&slots_[0], count - head, out + head);
    read_.value.store(advance(r, count), std::memory_order_release);
  }

  // Consumer side: forgets the `count` oldest values.
  void discard(std::size_t count) {
    const std::size_t r = read_.value.load(std::memory_order_relaxed);
    read_.value.store(advance(r, count), std::memory_order_release);
  }

 private:
  struct alignas(128) Index {
    std::atomic<std::size_t> value{0};
  };

  std::size_t slot(std::size_t i) const { return i >= capacity_ ? i - capacity_ : i; }
  std::size_t queued(std::size_t w, std::size_t r) const { return w >= r ? w - r : w + 2 * capacity_ - r; }
  std::size_t advance(std::size_t i, std::size_t n) const {
    i += n;
    return i >= 2 * capacity_ ? i - 2 * capacity_ : i;
  }
  void copy_in(std::size_t first, const T* values, std::size_t n) {
    const std::size_t head = std::min(n, capacity_ - first);
    std::copy_n(values, head, &slots_[first]);
    std::copy_n(values + head, n - head, &slots_[0]);
  }

  const std::size_t capacity_;
  std::unique_ptr<T[]> slots_;
  Index write_;
  Index read_;
  alignas(128) std::size_t producer_read_ = 0;   // the producer's copy of the read index
  alignas(128) std::size_t consumer_write_ = 0;  // the consumer's copy of the write index
};

}  // namespace tunevane::dj
