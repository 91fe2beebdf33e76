/*
 * Answers requests for the current video and for stem files, whole or as one byte range. Each
 * entry point checks the path and opens the file, then answer_open_file works out status, range
 * and headers. finish_body reads the first piece at once and leaves any remainder in a FileSpan.
 * The file descriptor is handed down this chain, and the step that ends the answer closes it or
 * gives it to the span.
 */
#include "shell/kjvideo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace tunevane::shell {
namespace {

std::string_view trim_space(std::string_view s) {
  // The header's own white space: space and tab.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", within 64 bits. Empty text is "absent".
bool parse_number(std::string_view text, std::optional<uint64_t>& out) {
  if (text.empty()) return true;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = value;
  return true;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The folder part is cut off first, so a dot in a folder name does not count. "/v/Song.MKV" gives
// "mkv", and a name like ".mp4" has no extension.
std::string lower_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

VideoAnswer not_found() { return VideoAnswer{}; }

VideoAnswer with_common_headers(int status, std::string_view content_type) {
  VideoAnswer a;
  a.status = status;
  a.headers = {{"content-type", std::string(content_type)}, {"accept-ranges", "bytes"}, {"cache-control", "no-store"}};
  return a;
}

// Reads the first piece of the span now, so that the common failure (an unreadable
// file) still answers 500 before any header is sent.
VideoAnswer finish_body(VideoAnswer answer, int fd, uint64_t start, uint64_t length, std::string_view content_type) {
  // From here the span owns `fd` and closes it when the last pointer to it goes, which on an error
  // or a fully read file is at the return.
  auto span = std::make_shared<FileSpan>(fd, start, length);
  uint64_t first = std::min<uint64_t>(length, kWholeReadLimit);
  answer.prefix.resize(first);
  size_t got = 0;
  while (got < first) {
    Result<size_t> n = span->read(answer.prefix.data() + got, first - got);
    // The 500 is a fresh answer, so the partly filled prefix and any content-range are dropped
    // with the old one.
    if (!n.ok() || *n == 0) return with_common_headers(500, content_type);
    got += *n;
  }
  // A rest exists only when the span is longer than the first piece; the content-length covers
  // both together.
  if (span->remaining() > 0) answer.rest = std::move(span);
  answer.headers.emplace_back("content-length", std::to_string(length));
  return answer;
}

}  // namespace

FileSpan::~FileSpan() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads at the span's own position with pread, so the descriptor's file offset plays no part. It
// may return fewer bytes than asked, and returns 0 only for a finished span or an empty buffer.
Result<size_t> FileSpan::read(char* buffer, size_t size) {
  if (left_ == 0 || size == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(left_, size));
  ssize_t n;
  do {
    n = ::pread(fd_, buffer, want, static_cast<off_t>(next_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error{std::strerror(errno)};
  // An end of file inside the span is an error, not a short success, because the promised length
  // can no longer be met.
  if (n == 0) return Error{"the video file ended early"};
  next_ += static_cast<uint64_t>(n);
  left_ -= static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// Only the first range of a list is used: "bytes=0-99,200-299" gives 0 to 99. In "bytes=-500" only
// `last` is set and means the final 500 bytes. Without a result the caller sends the whole file.
std::optional<RangeSpec> parse_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view spec = value.substr(kPrefix.size());
  spec = trim_space(spec.substr(0, spec.find(',')));
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  RangeSpec r;
  if (!parse_number(trim_space(spec.substr(0, dash)), r.first)) return std::nullopt;
  if (!parse_number(trim_space(spec.substr(dash + 1)), r.last)) return std::nullopt;
  if (!r.first && !r.last) return std::nullopt;
  return r;
}

std::string_view video_content_type(std::string_view path) {
  std::string ext = lower_extension(path);
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

namespace {

// The whole file open on `fd`, or the one range asked for.
VideoAnswer answer_open_file(int fd, std::optional<std::string_view> range, std::string_view type) {
  // A range header with other characters is treated as if it had not been sent.
  if (range && !visible_ascii(*range)) range.reset();
  struct stat st {};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

  std::optional<RangeSpec> spec = range ? parse_range(*range) : std::nullopt;
  if (!spec) return finish_body(with_common_headers(200, type), fd, 0, size, type);

  // Guards the subtraction for an empty file, where every range ends in the 416 below because
  // `start` is never below a size of 0.
  uint64_t last_byte = size == 0 ? 0 : size - 1;
  uint64_t start, end;
  // With a size of 1000, "bytes=200-5000" becomes 200 to 999, "bytes=-300" becomes 700 to 999, and
  // "bytes=-2000" starts at 0.
  if (spec->first) {
    start = *spec->first;
    end = spec->last ? std::min(*spec->last, last_byte) : last_byte;
  } else {
    start = *spec->last > size ? 0 : size - *spec->last;
    end = last_byte;
  }
  // Reached by a start at or past the end, a reversed range such as "5-3", or "bytes=-0", which
  // puts the start at the size.
  if (start >= size || end < start) {
    ::close(fd);
    VideoAnswer a = with_common_headers(416, type);
    a.headers.emplace_back("content-range", fmt::format("bytes */{}", size));
    return a;
  }
  VideoAnswer a = with_common_headers(206, type);
  a.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", start, end, size));
  // Both ends are inclusive, hence the 1: 200 to 999 is 800 bytes.
  return finish_body(std::move(a), fd, start, end - start + 1, type);
}

}  // namespace

VideoAnswer answer_video_request(std::string_view uri_path, std::optional<std::string_view> range,
                                 const app::AudioStatusCells* cells) {
  if (uri_path.empty()) uri_path = "/";
  while (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  if (uri_path != "/current" || cells == nullptr) return not_found();
  // Empty when no video is current, which is answered like an unknown path.
  std::optional<app::CurrentVideo> current = cells->current_video.get();
  if (!current) return not_found();
  int fd = ::open(current->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return not_found();
  return answer_open_file(fd, range, video_content_type(current->path));
}

VideoAnswer answer_stem_request(std::string_view uri_path, std::optional<std::string_view> range,
                                const std::filesystem::path& folder) {
  constexpr std::string_view kPrefix = "/stem/";
  if (folder.empty() || !uri_path.starts_with(kPrefix)) return not_found();
  const std::string_view name = uri_path.substr(kPrefix.size());
  // One plain name of the folder: nothing hidden (a download still being written), no
  // way up or out, and never a link to elsewhere.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !name.ends_with(".mp3"))
    return not_found();
  int fd = ::open((folder / std::string(name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  struct stat st {};
  // Checks the opened descriptor instead of the name, so the file examined is the one that is
  // read. A folder named "x.mp3" can be opened and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  return answer_open_file(fd, range, "audio/mpeg");
}

}  // namespace tunevane::shell
