// The stored form of the show: `session_state.json` as one text. The writer lays the
// file out byte for byte the same for the same show (compact, every field in its fixed
// order, maps and sets in their table order), so an unchanged show gives unchanged
// bytes; the reader is strict about types and repeated fields and lenient about key
// order, unknown keys and the array form of records, and names the line and column of
// the first fault. Any thread; no state.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host-app/states/active_gig_state.hpp"
#include "host-app/states/resume_state.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app::persistence {

// The version this build writes; versions 2 and 3 are read alike.
inline constexpr uint32_t kSessionSchemaVersion = 3;
inline constexpr uint32_t kOldestReadableSchema = 2;

inline constexpr const char* kSessionFileName = "session_state.json";

using DeckPaths = std::array<std::optional<std::string>, 2>;

// The break music kept with the show: the set to go on with (the track playing or cut
// off first), the tracks it has played, where that first track stood, and whether
// break music was playing. Absent from files of older builds and while there is none.
struct SavedBreakMusic {
  bool playing = false;
  std::vector<std::string> tracks;
  std::vector<std::string> played;
  double position_secs = 0;
  bool operator==(const SavedBreakMusic&) const = default;
};
inline const std::optional<SavedBreakMusic> kNoBreakMusic{};

// The whole file.
struct PersistedShowState {
  uint32_t schema_version = kSessionSchemaVersion;
  rotation::LineShow show;
  std::map<std::string, SongFileInfo> song_files;  // by song id text
  std::vector<nlohmann::json> pending_requests;     // held as they arrived
  DeckPaths deck_paths;                             // first deck, second deck
  std::optional<ResumableTurn> resumable_turn;
  // The file each queued request plays, by request id text: two files of one song keep
  // apart across a restart. Absent from files of older builds, read as none.
  std::map<std::string, SongFileInfo> request_files;
  // The gig selected for the show, whose blocked songs the show holds. Files of older
  // builds do not keep it: `gig_saved` is false for them.
  std::optional<ActiveGig> active_gig;
  bool gig_saved = true;
  std::optional<SavedBreakMusic> break_music;
};

// The parts of the file, each borrowed from wherever the caller holds it, so the
// autosave can write the live show without copying it.
struct SessionTextParts {
  const rotation::LineShow& show;
  const std::map<std::string, SongFileInfo>& song_files;
  const std::vector<nlohmann::json>& pending_requests;
  const DeckPaths& deck_paths;
  const std::optional<ResumableTurn>& resumable_turn;
  const std::map<std::string, SongFileInfo>& request_files;
  const std::optional<SavedBreakMusic>& break_music = kNoBreakMusic;
  std::optional<ActiveGig> active_gig = {};
};

// The file's text, always with the current schema version. `reserve` is the text's
// starting room (the autosave passes the size of its last write).
std::string encode_session(const SessionTextParts& parts, size_t reserve = 128);
std::string encode_session(const PersistedShowState& state);

// The file's text read back. The stored line is rebuilt into the live one (which repairs
// what would break it) as part of reading. A missing `schema_version` reads as 1; the
// version is not judged here. Errors: "missing field `show` at line 1 column 2", ...
Result<PersistedShowState> decode_session(std::string_view text);

// The object form of the resumable turn, as the file holds it and `get_resumable_turn`
// answers it. A position, pitch or tempo that is not a finite number is written as its
// start value (0.0, 0.0, 1.0): the file stays readable and the turn resumes from the top.
std::string serialize_resumable_turn(const ResumableTurn& turn);
// The turn from its JSON text (object, or the array of its seven values).
Result<ResumableTurn> deserialize_resumable_turn(std::string_view text);
// The song-file index from its JSON text (an object of song id text to record).
Result<std::map<std::string, SongFileInfo>> deserialize_song_files(std::string_view text);

}  // namespace tunevane::app::persistence
