// One-line diagnostics on standard error. Any thread; each line is written whole.
// Never call from a real-time audio callback.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tunevane {

// Writes `line` and a newline to standard error in one write, so lines from
// several threads never interleave.
void log_line(std::string_view line);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tunevane
