#include "audio-engine/karaoke_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "folder_listing.hpp"
#include "karaoke_source_detail.hpp"

namespace tunevane::audio {
namespace {

// Opens a file for reading and checks that it is something that can be read whole.
Result<int> open_for_reading(const std::filesystem::path& path, struct stat& info) {
  TRY_ASSIGN(int fd, open_read_only(path));
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return io_error(path, err);
  }
  return fd;
}

// The name before the extension, by the rules of file stems: a name whose only "." is its
// first character is all stem.
std::string_view file_stem_of(std::string_view file_name) {
  if (file_name == "..") return {};
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::string lower_text(std::string_view raw) { return to_lower(to_valid_utf8(raw)); }

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (text.ends_with(e)) return true;
  return false;
}

// Turns a member name into the form the stem-name tests compare: lower-cased, cut at its
// last ".", spaces removed.
std::string stem_test_form(std::string_view member_name) {
  std::string lower = lower_text(member_name);
  size_t dot = lower.rfind('.');
  if (dot != std::string::npos) lower.resize(dot);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower)
    if (c != ' ') out.push_back(c);
  return out;
}

SharedBytes share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `entry`, as text with invalid bytes replaced and lower-cased, equals `wanted_lower`,
// as far as its ASCII characters tell; nothing when only the full lower-casing can tell.
// Lower-casing leaves every ASCII character of a name where it stands, as its own lower case
// (the invalid bytes that are replaced are never ASCII, and context changes only a Greek
// sigma), so the entry's ASCII head and tail must already stand at both ends of
// `wanted_lower`: nearly every name of a big folder fails there, before the costly Unicode
// lower-casing.
std::optional<bool> lower_equals_by_ascii(std::string_view entry, std::string_view wanted_lower) {
  size_t head = 0;
  while (head < entry.size() && is_ascii(entry[head])) {
    if (head >= wanted_lower.size() || ascii_lower(entry[head]) != wanted_lower[head]) return false;
    ++head;
  }
  if (head == entry.size()) return wanted_lower.size() == entry.size();
  size_t tail = 0;
  while (is_ascii(entry[entry.size() - 1 - tail])) {
    // Between head and tail lies at least one character that lowers to at least one byte.
    if (head + tail + 1 >= wanted_lower.size()) return false;
    if (ascii_lower(entry[entry.size() - 1 - tail]) != wanted_lower[wanted_lower.size() - 1 - tail]) return false;
    ++tail;
  }
  if (head + tail + 1 > wanted_lower.size()) return false;
  return std::nullopt;
}

// A song's folder, listed at most once however many sibling names are looked up in it: a
// karaoke folder often holds tens of thousands of files, and listing it again for each of
// the names an MP3 song looks for would hold up every song start.
class SiblingFolder {
 public:
  explicit SiblingFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // A regular file of that name: the exact name first, then the first entry in listing
  // order whose lower-cased name equals the name lower-cased.
  std::optional<std::filesystem::path> find(std::string_view name) {
    std::error_code ec;
    std::filesystem::path direct = folder_ / std::filesystem::path(std::string(name));
    if (std::filesystem::is_regular_file(direct, ec)) return direct;
    if (!listing_) listing_ = detail::FolderListing::of(folder_);
    const std::string wanted = lower_text(name);
    for (size_t i = 0; i < listing_->size(); ++i) {
      const std::string_view entry = listing_->name(i);
      if (!lower_equals(i, entry, wanted)) continue;
      std::filesystem::path candidate = folder_ / std::filesystem::path(std::string(entry));
      std::error_code type_ec;
      if (std::filesystem::is_regular_file(candidate, type_ec)) return candidate;
    }
    return std::nullopt;
  }

 private:
  bool lower_equals(size_t index, std::string_view entry, const std::string& wanted_lower) {
    if (std::optional<bool> told = lower_equals_by_ascii(entry, wanted_lower)) return *told;
    auto [folded, fresh] = folded_.try_emplace(index);
    if (fresh) folded->second = lower_text(entry);
    return folded->second == wanted_lower;
  }

  std::filesystem::path folder_;
  std::shared_ptr<const detail::FolderListing> listing_;
  std::unordered_map<size_t, std::string> folded_;  // the names lower-cased so far, by index
};

// Reads the first of `names` found beside the song; one that is found but cannot be read
// fails the song, so that nothing half-opened plays.
Result<SharedBytes> read_sibling(SiblingFolder& folder, std::initializer_list<std::string> names, uint64_t limit) {
  for (const std::string& name : names) {
    std::optional<std::filesystem::path> found = folder.find(name);
    if (!found) continue;
    TRY_ASSIGN(std::vector<uint8_t> bytes, read_file_limited(*found, limit));
    return share(std::move(bytes));
  }
  return SharedBytes{};
}

}  // namespace

Result<int> open_read_only(const std::filesystem::path& path) {
  int fd;
  // Without blocking: a named pipe called "song.mp3" would otherwise hold the opening
  // thread until some writer appears, which may be never.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return io_error(path, err);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return io_error(path, EISDIR);
  }
  // A pipe, a socket or a device (a link to /dev/zero, say) has no end or size that a
  // song file has: refused before a byte is read.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return io_error(fmt::format("{}: not a regular file", path.string()));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Error io_error(const std::filesystem::path& path, int err) {
  return io_error(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

// ---- VideoFile ----

VideoFile::VideoFile(std::filesystem::path path, int fd, uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

VideoFile::~VideoFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<const VideoFile>> VideoFile::open(const std::filesystem::path& path) {
  struct stat info {};
  TRY_ASSIGN(int fd, open_for_reading(path, info));
  // The song is read front to back while it plays; a wider read-ahead keeps the output
  // thread from waiting on the disk.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::shared_ptr<const VideoFile>(new VideoFile(path, fd, static_cast<uint64_t>(info.st_size)));
}

Result<size_t> VideoFile::read_at(uint64_t offset, void* out, size_t count) const {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, dst + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(path_, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// ---- names and paths ----

std::optional<std::string> song_file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return lower_text(std::string_view(name).substr(dot + 1));
}

bool is_vocals_name(std::string_view member_name) {
  return ends_with_any(stem_test_form(member_name), {"_vocals", "-vocals", "(vocals)"});
}

bool is_vocals2_name(std::string_view member_name) {
  return ends_with_any(stem_test_form(member_name), {"_vocals2", "-vocals2", "(vocals2)", "_vocal2", "-vocal2",
                                                     "(vocal2)", "_harmony", "-harmony", "(harmony)"});
}

std::string zip_member_stem(std::string_view member_name) {
  size_t slash = member_name.rfind('/');
  std::string_view file_name = slash == std::string_view::npos ? member_name : member_name.substr(slash + 1);
  return lower_text(file_stem_of(file_name));
}

std::optional<std::filesystem::path> find_sibling_file(const std::filesystem::path& folder, std::string_view name) {
  return SiblingFolder(folder).find(name);
}

// ---- reading ----

Result<std::vector<uint8_t>> read_file_limited(const std::filesystem::path& path, uint64_t limit) {
  struct stat info {};
  TRY_ASSIGN(int raw_fd, open_for_reading(path, info));
  FdGuard fd(raw_fd);
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > limit)
    return playback_error(
        fmt::format("File '{}' too large: {} bytes (limit {} bytes)", path.string(), size, limit));

  std::vector<uint8_t> data;
  // One byte more than the size, so that a file that grew shows it at once.
  data.resize(static_cast<size_t>(size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) break;
      data.resize(std::min<uint64_t>(limit + 1, used + std::max<size_t>(used / 2, 64 * 1024)));
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit)
    return playback_error(
        fmt::format("File '{}' too large: exceeds limit {} bytes", path.string(), limit));
  data.resize(used);
  return data;
}

// ---- the three kinds ----

Result<KaraokeSource> open_mp3_karaoke_song(const std::filesystem::path& mp3_path) {
  KaraokeSource song;
  TRY_ASSIGN(std::vector<uint8_t> music, read_file_limited(mp3_path, MAX_AUDIO_BYTES));
  song.music = share(std::move(music));

  // The stem keeps its bytes as they are, so a song named in a legacy encoding still finds
  // its siblings; the case-insensitive listing compares the repaired text.
  const std::string stem(file_stem_of(mp3_path.filename().string()));
  std::filesystem::path parent = mp3_path.parent_path();
  SiblingFolder folder(parent.empty() ? std::filesystem::path(".") : parent);

  TRY_ASSIGN(song.vocals, read_sibling(folder, {stem + "(vocals).mp3", stem + "_vocals.mp3"}, MAX_AUDIO_BYTES));
  TRY_ASSIGN(song.vocals2, read_sibling(folder,
                                        {stem + "(vocals2).mp3", stem + "_vocals2.mp3", stem + "(vocal2).mp3",
                                         stem + "_vocal2.mp3", stem + "(harmony).mp3", stem + "_harmony.mp3"},
                                        MAX_AUDIO_BYTES));
  TRY_ASSIGN(song.cdg, read_sibling(folder, {stem + ".cdg"}, MAX_CDG_BYTES));
  song.has_vocals = song.vocals != nullptr;
  song.has_vocals2 = song.vocals2 != nullptr;
  return song;
}

Result<KaraokeSource> open_video_karaoke_song(const std::filesystem::path& path, std::string ext) {
  KaraokeSource song;
  TRY_ASSIGN(song.video_file, VideoFile::open(path));
  song.video_ext = std::move(ext);
  return song;
}

Result<KaraokeSource> open_karaoke_source(const std::filesystem::path& path) {
  std::string ext = song_file_extension(path).value_or("");
  if (ext == "zip") return open_zip_karaoke_pair(path);
  if (ext == "mp3") return open_mp3_karaoke_song(path);
  if (ext == "mp4" || ext == "mkv" || ext == "avi") return open_video_karaoke_song(path, std::move(ext));
  return playback_error("Unsupported file format: " + ext);
}

}  // namespace tunevane::audio
