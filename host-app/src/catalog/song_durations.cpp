/*
 * Picks the songs of a line whose durations are worth asking for and hands them to the duration
 * cache. The song in progress comes first, then one song per slot in line order, each with its
 * file path when the song files know it. The line view reaches the same cache through two
 * callbacks, one that reads a duration and one that requests them.
 */
#include "host-app/song_durations.hpp"

#include <vector>

namespace tunevane::app {
namespace {

// A song without a file entry is still added, with no path.
void consider(std::vector<catalog::DurationCandidate>& out, const rotation::LineSong& song,
              const std::map<std::string, SongFileInfo>& files) {
  catalog::DurationCandidate candidate{song.song_id.to_string(), std::nullopt};
  if (auto it = files.find(candidate.song_id); it != files.end()) candidate.filepath = it->second.filepath;
  out.push_back(std::move(candidate));
}

}  // namespace

void request_song_durations(catalog::DurationCache& durations, const rotation::Line& line,
                            const std::map<std::string, SongFileInfo>& files, const std::string& db_path,
                            const std::optional<std::string>& library_root) {
  std::vector<catalog::DurationCandidate> considered;
  considered.reserve(line.slots.size() + 1);
  if (line.in_progress) consider(considered, line.in_progress->song, files);
  for (const rotation::Slot& slot : line.slots) {
    if (slot.is_block()) {
      consider(considered, slot.as_block().song, files);
    } else if (const auto& pocket = slot.as_seat().entry.pocket; !pocket.empty()) {
      // Only the front of a seat's pocket is considered; an empty pocket adds nothing.
      consider(considered, pocket.front(), files);
    }
  }
  durations.request(considered, db_path, library_root);
}

// Both callbacks share ownership of the cache and use it unchecked, so durations must not be null.
LineViewSources catalog_line_view_sources(std::shared_ptr<catalog::DurationCache> durations) {
  LineViewSources sources;
  sources.song_duration = [durations](const std::string& song_id) { return durations->duration(song_id); };
  sources.request_durations = [durations](const rotation::LineShow& show,
                                          const std::map<std::string, SongFileInfo>& files,
                                          const std::string& db_path, const std::optional<std::string>& root) {
    request_song_durations(*durations, show.line, files, db_path, root);
  };
  return sources;
}

}  // namespace tunevane::app
