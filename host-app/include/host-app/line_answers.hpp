// Small answers that the rotation and singer commands share: the guest tax and the
// alternation setting as command answers, and the key under which a song counts as
// taken for singers' phones. Plain functions; callers hold the locks the data needs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host-app/outcome.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app {

// The percent as a JSON number, or the error text.
Outcome percent_result_json(const Result<uint8_t>& result);

// {"ratio": n, "new_per_returning": b}, keys in that order, or the error text.
Outcome alternation_result_json(const Result<rotation::Alternation>& result);

// "artist - title" of the song in the song-file index, each trimmed and lower-cased;
// none when the index lacks the song.
std::optional<std::string> taken_song_keys(const std::map<std::string, SongFileInfo>& files,
                                           const rotation::SongId& song);

// The keys of every song of the performed log, every song waiting in the line and the
// pause queue, and the song being sung, in that order; songs the index lacks are left out.
std::vector<std::string> collect_taken_song_keys(const rotation::LineShow& show,
                                                 const std::map<std::string, SongFileInfo>& files);

}  // namespace tunevane::app
