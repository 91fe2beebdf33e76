// Bringing the show back at start-up from `session_state.json`, or starting a fresh one.
// A file that is missing means a fresh show and nothing more. A file that exists but
// cannot be used (unreadable, not UTF-8, not a show, a schema this build does not read)
// is set aside under a new name beside it, never overwritten, and a note for the user is
// kept. Runs once on the setup thread, before any of the show's states is shared.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app::persistence {

// What the managed states start from.
struct RestoredSession {
  rotation::LineShow show;
  std::map<std::string, SongFileInfo> song_files;
  std::vector<nlohmann::json> pending_requests;
  DeckPaths deck_paths;
  std::optional<ResumableTurn> resumable_turn;
  std::map<std::string, SongFileInfo> request_files;
  std::optional<ActiveGig> active_gig;
  std::optional<SavedBreakMusic> break_music;
  std::optional<std::string> recovery_note;  // for the user, once
  // A file that could not be used could not be set aside either: it still stands where
  // the autosave writes, and must not be written over.
  bool unusable_file_in_place = false;
};

struct RestoreOptions {
  std::function<UtcTime()> now;                // UTC, for the set-aside name; the system clock when empty
  std::function<void(std::string_view)> log;   // one diagnostic line; standard error when empty
};

// The show a decoded file restores to: only requests still held keep their
// reservations, an interrupted turn is taken back (it survives as the resumable turn
// alone), no applause is counted yet, every singer who holds songs stays reachable, and
// the blocked songs of a file that did not keep its gig go with it.
// Settled in one pass: restoring what the restored show writes changes nothing.
RestoredSession accept_session_state(PersistedShowState state);

// Setup thread, once. Never fails: every problem ends in a fresh show.
RestoredSession restore_session_state(const std::filesystem::path& session_path, const RestoreOptions& options = {});

struct Quarantine {
  std::string note;                                 // for the user; `reason` is its first sentence
  std::optional<std::filesystem::path> moved_to;    // none when the file stayed where it was
};

// Renames the file to "session_state.corrupt-<UTC %Y%m%d-%H%M%S>.json" beside it; when
// that name is taken (a second file set aside within the same second), to the same name
// with "-2", "-3", ... before ".json", so no earlier copy is lost. A failed rename is
// logged and the note says only that a fresh show started.
Quarantine quarantine_session_file(const std::filesystem::path& session_path, std::string_view reason,
                                   const RestoreOptions& options = {});

// The rename of `quarantine_session_file` alone: the new path, or the operating system's
// error text ("Permission denied (os error 13)").
Result<std::filesystem::path> set_aside_session_file(const std::filesystem::path& session_path, UtcTime now);

// "<description> (os error <n>)", as every persistence failure reports an errno.
std::string os_error_text(int err);

}  // namespace tunevane::app::persistence
