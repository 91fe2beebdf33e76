// The process's limit on open descriptors. Desktop sessions start programs with a soft
// limit of 1,024 while the hard limit allows far more; a show with a room full of phones,
// the catalog, the audio devices and the web views needs more than that. Call once at
// start-up, before threads open files; any thread.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace tunevane {

// Past this the soft limit is not raised: nothing here needs more, and some libraries
// walk every possible descriptor when they start a child.
inline constexpr uint64_t kDescriptorLimitCeiling = 65536;

// Raises the soft limit to the hard limit, at most to `kDescriptorLimitCeiling`, and never
// lowers it. Answers the soft limit now in force, or the system's error text.
Result<uint64_t> raise_descriptor_limit();

}  // namespace tunevane
