#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tunevane {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  // A diagnostic is one line: embedded line breaks would split it for readers of the log.
  for (char c : line) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  const char* data = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tunevane
