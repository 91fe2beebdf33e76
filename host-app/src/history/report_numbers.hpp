// Numbers as the report documents write them.
#pragma once

#include <cstdio>
#include <string>

namespace tunevane::app::history {

// `value` with exactly `digits` decimals, an exact half going to the even neighbour
// (2.25 gives 2.2, 2.5 gives 2): the C library rounds the exact binary value.
inline std::string fixed_even(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

}  // namespace tunevane::app::history
