/*
 * Raises the process's soft limit on open descriptors to its hard limit or
 * kDescriptorLimitCeiling, whichever is lower, and returns the soft limit then in force.
 */
#include "common/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tunevane {

Result<uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error{std::strerror(errno)};
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kDescriptorLimitCeiling)
                                                        : std::min<rlim_t>(limit.rlim_max, kDescriptorLimitCeiling);
  // A soft limit already at or above the target is left alone, so nothing is ever lowered.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error{std::strerror(errno)};
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace tunevane
