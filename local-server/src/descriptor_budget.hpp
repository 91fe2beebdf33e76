// Keeps the last descriptors of the process for the program's own files (the show's
// autosave, the catalog, its exports): the listener takes a connection only while one
// more leaves that reserve free, so a flood of sockets runs the server out before it
// runs the program out. Counting the open descriptors reads /proc/self/fd, so a count is
// carried between readings with the server's own connections and read again when it is
// a second old or near the limit. On the acceptor's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tunevane::lan {

class DescriptorBudget {
 public:
  // At most `most_reserved` descriptors are kept, and never more than a quarter of the limit.
  explicit DescriptorBudget(size_t most_reserved) : most_reserved_(most_reserved) {}

  // Whether one more descriptor for a connection leaves the reserve free; `connections`:
  // the server's connections open now.
  bool room_for_connection(size_t connections);
  // The reserve under the process's limit now.
  size_t reserve() const;

 private:
  using Clock = std::chrono::steady_clock;
  const size_t most_reserved_;
  std::optional<size_t> counted_;      // descriptors open at the last reading
  size_t connections_at_count_ = 0;    // the server's connections then
  Clock::time_point counted_at_{};
};

// The descriptors the process has open (the reading's own left out); none when they
// cannot be read, as when no descriptor is left to read them with.
std::optional<size_t> open_descriptor_count();

}  // namespace tunevane::lan
