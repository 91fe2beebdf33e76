// The show's song-file index: song id (lower-case hyphenated UUID text) to the file,
// title and artist of the song. Guarded by its one mutex; lock it after `LineShow`.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct SongFileInfo {
  std::string filepath;
  std::string title;
  std::string artist;

  bool operator==(const SongFileInfo&) const = default;
};

struct SongFilesState {
  std::mutex mutex;
  std::map<std::string, SongFileInfo> files;
  // Request id text to the file that request plays. A song id's entry follows its
  // latest request; this keeps each queued request on the file it was queued with,
  // across a restart too (the saved show keeps it).
  std::map<std::string, SongFileInfo> request_files;
};

template <>
struct ManagedState<SongFilesState> {
  static constexpr StateKind kind = StateKind::SongFilesState;
};

}  // namespace tunevane::app
