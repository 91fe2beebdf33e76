/*
 * Decides whether one more connection fits under the process's descriptor limit. A recent count,
 * adjusted by the change in connections, can say yes by itself; a no comes only from a fresh
 * reading or from one that failed.
 */
#include "descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tunevane::lan {

namespace {

constexpr std::chrono::seconds kCountLife{1};

size_t descriptor_limit() {
  rlimit limit{};
  // Halved so that open + 1 + kept cannot wrap around when there is no usable limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<size_t>::max() / 2;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

std::optional<size_t> open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  size_t entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
  }
  ::closedir(dir);
  // The directory stream's own descriptor is listed too: 21 entries mean 20 others.
  return entries == 0 ? 0 : entries - 1;
}

size_t DescriptorBudget::reserve() const { return std::min(most_reserved_, descriptor_limit() / 4); }

bool DescriptorBudget::room_for_connection(size_t connections) {
  const size_t limit = descriptor_limit();
  const size_t kept = std::min(most_reserved_, limit / 4);
  const auto now = Clock::now();
  // With a limit of 1024 and 64 kept, 959 open still fits (959 + 1 + 64 = 1024) and 960 does not.
  auto fits = [&](size_t open) { return open + 1 + kept <= limit; };
  if (counted_ && now - counted_at_ < kCountLife) {
    // Connections that ended since the reading gave their descriptors back.
    const size_t carried = connections >= connections_at_count_ ? *counted_ + (connections - connections_at_count_)
                                                                : *counted_ - std::min(*counted_, connections_at_count_ - connections);
    if (fits(carried)) return true;
  }
  counted_ = open_descriptor_count();
  connections_at_count_ = connections;
  counted_at_ = now;
  if (!counted_) return false;
  return fits(*counted_);
}

}  // namespace tunevane::lan
