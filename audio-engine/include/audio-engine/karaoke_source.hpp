// Opens a karaoke song file by its kind: a zip holding MP3 and CD+G members, an MP3 with
// sibling CD+G and vocal-stem files, or a video (mp4, mkv, avi) whose audio track is
// played. Audio and graphics are read into memory up front so that decoding, seeking and
// re-rendering never wait on the disk; a video stays on disk and is demuxed from an open
// file handle. Any thread, several at once; nothing here touches shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::audio {

// Song data never changes after opening, so every holder shares one buffer.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The most one song's audio may take: an MP3 song file, each sibling stem file, the music
// member and each stem member of a zip.
inline constexpr uint64_t MAX_AUDIO_BYTES = 268'435'456;
// The most a sibling .cdg file or the CD+G member of a zip may take.
inline constexpr uint64_t MAX_CDG_BYTES = 16'777'216;

// A video file held open for reading by position. Reads carry their own offset, so the
// clones of a song and the threads decoding them share one handle without a shared cursor.
// Renaming or replacing the file on disk after opening does not disturb playback.
class VideoFile {
 public:
  // Opens a regular file read-only. Fails with an I/O error.
  static Result<std::shared_ptr<const VideoFile>> open(const std::filesystem::path& path);

  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The size when the file was opened.
  uint64_t size() const { return size_; }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file, 0 past it.
  // Interrupted reads are retried. Fails with an I/O error. Any thread.
  Result<size_t> read_at(uint64_t offset, void* out, size_t count) const;

 private:
  VideoFile(std::filesystem::path path, int fd, uint64_t size);

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// One opened song. Copies share the buffers; `clone` says so where it matters.
struct KaraokeSource {
  // The accompaniment MP3 of a zip or MP3 song. Null for a video song: its sound is
  // demuxed from `video_file` (see `VideoAudioSource::open`).
  SharedBytes music;
  SharedBytes vocals;   // the first vocal stem (an MP3), null when absent
  SharedBytes vocals2;  // the second vocal or harmony stem (an MP3), null when absent
  SharedBytes cdg;      // the CD+G subcode data, null when absent
  // The lower-case extension ("mp4", "mkv" or "avi") of a video song; absent otherwise.
  std::optional<std::string> video_ext;
  // The open video file of a video song; null otherwise.
  std::shared_ptr<const VideoFile> video_file;
  bool has_vocals = false;   // true exactly when `vocals` was read
  bool has_vocals2 = false;  // true exactly when `vocals2` was read

  bool is_video() const { return video_ext.has_value(); }

  // A copy sharing every buffer and the video handle, so the player can be rebuilt for a
  // seek or a pitch/tempo change without touching the disk.
  KaraokeSource clone() const { return *this; }
};

// The entry point: chooses the kind by the path's extension (zip, mp3, mp4, mkv, avi, in
// any case). Anything else fails with "Playback error: Unsupported file format: {ext}".
Result<KaraokeSource> open_karaoke_source(const std::filesystem::path& path);

// The zip kind: picks the music, vocal stems and CD+G members by name and reads only those.
Result<KaraokeSource> open_zip_karaoke_pair(const std::filesystem::path& zip_path);

// The MP3 kind: the song file and its siblings "{stem}.cdg", "{stem}(vocals).mp3",
// "{stem}_vocals.mp3", "{stem}(vocals2).mp3", "{stem}_harmony.mp3" and their kin.
Result<KaraokeSource> open_mp3_karaoke_song(const std::filesystem::path& mp3_path);

// The video kind: checks that the file opens and holds it open; the audio track is only
// probed when the player is built.
Result<KaraokeSource> open_video_karaoke_song(const std::filesystem::path& path, std::string ext);

// The whole file, refused when it is larger than `limit` bytes (a file of exactly `limit`
// bytes is accepted), also when it grows past the limit while being read.
Result<std::vector<uint8_t>> read_file_limited(const std::filesystem::path& path, uint64_t limit);

// A regular file called `name` in `folder`, matched exactly first and then
// case-insensitively in listing order. Nothing when there is none or the folder cannot be
// listed.
std::optional<std::filesystem::path> find_sibling_file(const std::filesystem::path& folder, std::string_view name);

// Whether a zip member's name marks a first vocal stem ("x_vocals.mp3", "x - Vocals.mp3",
// "x (vocals).mp3") or a second one (vocals2, vocal2, harmony in the same three forms).
// Case and spaces do not count.
bool is_vocals_name(std::string_view member_name);
bool is_vocals2_name(std::string_view member_name);

// The lower-cased extension of the final path component by the rules of song files: none
// when the name has no ".", when its only "." is its first character, or when it is "..".
std::optional<std::string> song_file_extension(const std::filesystem::path& path);

}  // namespace tunevane::audio
