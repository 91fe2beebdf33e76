// The "kjvideo" scheme answers the web view's requests for the current video, with the
// byte range the page asks for. The input is the request's path, a line break, then its
// "range" header (no line break: no header). Whatever they hold, the answer is one of the
// scheme's statuses, and its headers and body agree with each other and with the file:
// a whole file, a range inside it whose bytes are the file's own, or a refusal naming
// the file's size. Any crash, sanitizer report or disagreement is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "host-app/states/audio_state.hpp"
#include "shell/kjvideo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;

constexpr uint64_t kFileSize = 5000;

[[noreturn]] void finding(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

char byte_at(uint64_t i) { return static_cast<char>('a' + i % 23); }

struct Video {
  fs::path dir;
  app::AudioStatusCells cells;
  Video() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    dir = (fs::is_directory(shm, ec) ? shm : fs::temp_directory_path()) /
          ("tunevane-video-range-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path file = dir / "Artist - Title.mp4";
    std::ofstream out(file, std::ios::binary);
    for (uint64_t i = 0; i < kFileSize; ++i) out.put(byte_at(i));
    cells.current_video.set(app::CurrentVideo{file.string(), 1});
  }
  ~Video() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Video& video() {
  static const Video v;
  return v;
}

std::optional<std::string> header(const shell::VideoAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

// The whole body: what was read at once, then the rest of the span.
std::string body(const shell::VideoAnswer& a, std::string_view input) {
  std::string all = a.prefix;
  if (a.rest) {
    char buffer[1024];
    for (;;) {
      auto n = a.rest->read(buffer, sizeof buffer);
      if (!n.ok()) finding("the rest of a range cannot be read", input);
      if (*n == 0) break;
      all.append(buffer, *n);
    }
  }
  return all;
}

void check_span(const shell::VideoAnswer& a, uint64_t first, uint64_t last, std::string_view input) {
  if (header(a, "content-length") != std::to_string(last - first + 1)) finding("the length is not the span's", input);
  const std::string bytes = body(a, input);
  if (bytes.size() != last - first + 1) finding("the body is not as long as its span", input);
  for (uint64_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != byte_at(first + i)) finding("the body is not the file's bytes", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view path = input.substr(0, newline);
  std::optional<std::string_view> range;
  if (newline != std::string_view::npos) range = input.substr(newline + 1);
  (void)shell::parse_range(range.value_or(input));

  const shell::VideoAnswer a = shell::answer_video_request(path, range, &video().cells);
  switch (a.status) {
    case 404: break;
    case 200: check_span(a, 0, kFileSize - 1, input); break;
    case 206: {
      const std::optional<std::string> span = header(a, "content-range");
      unsigned long long first = 0, last = 0, total = 0;
      if (!span || std::sscanf(span->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3)
        finding("a range answer without its range", input);
      if (total != kFileSize || first > last || last >= kFileSize) finding("the range is not inside the file", input);
      if (*span != fmt::format("bytes {}-{}/{}", first, last, total)) finding("the range is not written plainly", input);
      check_span(a, first, last, input);
      break;
    }
    case 416:
      if (header(a, "content-range") != fmt::format("bytes */{}", kFileSize) || a.content_length() != 0)
        finding("a refused range does not name the size alone", input);
      break;
    default: finding("an unexpected status", input);
  }
  return 0;
}
