// Helpers the song-source files share; not part of the engine's public face.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "audio-engine/karaoke_audio_error.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

// Closes a descriptor on every way out of a function.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a file read-only, retrying interrupted calls. Fails with an I/O error.
Result<int> open_read_only(const std::filesystem::path& path);

// The engine's errors in the form a Result takes.
inline Error playback_error(std::string detail) { return KaraokeAudioError::playback(std::move(detail)); }
inline Error zip_error(std::string detail) { return KaraokeAudioError::zip(std::move(detail)); }
inline Error io_error(std::string detail) { return KaraokeAudioError::io(std::move(detail)); }
inline Error cdg_error(std::string detail) { return KaraokeAudioError::cdg(std::move(detail)); }

// "I/O error: {path}: {system message}".
Error io_error(const std::filesystem::path& path, int err);

// A zip member's file stem (last path component without its extension), lower-cased.
std::string zip_member_stem(std::string_view member_name);

}  // namespace tunevane::audio
