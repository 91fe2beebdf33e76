// Hands the newest value from one writer that never waits (the output callback) to one
// reader. The writer fills its private slot and swaps it with the middle one, marking it
// fresh; the reader takes the middle slot only when it is fresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace tunevane::dj {

template <typename T>
class TripleBuffer {
 public:
  explicit TripleBuffer(const T& initial) : slots_{initial, initial, initial} {}

  // Writer side: the slot to fill, then publish().
  T& write_slot() { return slots_[writer_]; }
  void publish() {
    const std::uint8_t old = middle_.exchange(static_cast<std::uint8_t>(writer_ | kFresh), std::memory_order_acq_rel);
    writer_ = old & kIndex;
  }

  // Reader side: the newest published value (or the last one read).
  const T& read() {
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
      const std::uint8_t old = middle_.exchange(reader_, std::memory_order_acq_rel);
      reader_ = old & kIndex;
    }
    return slots_[reader_];
  }

 private:
  static constexpr std::uint8_t kFresh = 4;
  static constexpr std::uint8_t kIndex = 3;
  std::array<T, 3> slots_;
  std::uint8_t writer_ = 0;
  std::atomic<std::uint8_t> middle_{1};
  std::uint8_t reader_ = 2;
};

}  // namespace tunevane::dj
