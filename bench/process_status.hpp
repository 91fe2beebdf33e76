// The benchmark process's own memory as the kernel counts it, for the peak-memory goals.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tunevane::bench {

// A field of /proc/self/status in its own unit (kB for memory); 0 when it is missing.
inline long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

// The high-water mark (VmHWM) starts again from the resident size now.
inline void restart_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tunevane::bench
