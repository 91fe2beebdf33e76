// The "kjvideo" scheme: the current karaoke video at "/current", with single byte
// ranges so the page can seek; the loopback server answers the same way, and serves the
// stems fetched for listening at "/stem/<name>" too. Decides the status, headers and which bytes of which file
// an answer carries; the web-view layer sends them. Any thread; the current-video cell
// is locked only while its path is copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::shell {

inline constexpr std::string_view kVideoScheme = "kjvideo";

// The two numbers of a "bytes=A-B" range as written; either may be missing.
struct RangeSpec {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
};

// The first range of a "range" header value, or none when the value is unusable (then
// the whole file is served).
std::optional<RangeSpec> parse_range(std::string_view value);

// The media type by the file's extension ("video/mp4", ...; "application/octet-stream").
std::string_view video_content_type(std::string_view path);

// The bytes of an answer: read from an open file in pieces, so a long video is never
// held whole in memory. Any one thread at a time.
class FileSpan {
 public:
  FileSpan(int fd, uint64_t offset, uint64_t length) : fd_(fd), next_(offset), left_(length) {}
  ~FileSpan();
  FileSpan(const FileSpan&) = delete;
  FileSpan& operator=(const FileSpan&) = delete;

  // Up to `size` further bytes; 0 at the end. A read that fails or finds the file
  // shorter than promised is an error.
  Result<size_t> read(char* buffer, size_t size);
  uint64_t remaining() const { return left_; }

 private:
  int fd_;
  uint64_t next_;
  uint64_t left_;
};

struct VideoAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string prefix;                // bytes already read (the whole body of short answers)
  std::shared_ptr<FileSpan> rest;    // the bytes after `prefix`, or null
  uint64_t content_length() const { return prefix.size() + (rest ? rest->remaining() : 0); }
};

// Spans up to this size are read at once, so a read failure still answers 500; longer
// ones are read as the web view consumes them.
inline constexpr uint64_t kWholeReadLimit = 4u << 20;

// `uri_path` is the request's path; `range` its "range" header, if sent.
VideoAnswer answer_video_request(std::string_view uri_path, std::optional<std::string_view> range,
                                 const app::AudioStatusCells* cells);

// "/stem/<name>": a stem the host fetched to listen to, one file of `folder` (the
// program's own), with the same ranges; 404 for any other name.
VideoAnswer answer_stem_request(std::string_view uri_path, std::optional<std::string_view> range,
                                const std::filesystem::path& folder);

}  // namespace tunevane::shell
