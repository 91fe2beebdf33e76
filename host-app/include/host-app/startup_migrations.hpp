// Start-up work that keeps older installations' data: state files that older versions
// kept in the working directory move into the data directory, and the older break-music
// list is folded into the Flowgap playlist once. Runs in `setup`, on the main thread,
// before any window exists; never stops start-up, and reports on standard error.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace tunevane::app {

// Moves one state file when the source is a regular file (links followed) and the
// target does not exist: a rename, or a copy and removal across file systems.
// True when the file now lives at the target.
bool migrate_state_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The catalog database with its -wal and -shm files, then "session_state.json", from
// `from` (the working directory) into `data_dir`. The database is checkpointed first and
// never moves without its companions: when one of them cannot follow, the database goes
// back where it was.
void migrate_state_files(const std::filesystem::path& from, const std::filesystem::path& data_dir);

// The once-only merge of the legacy break list and deck 1's playlist into deck 0's,
// flagged by `break_playlist_unified_v1` = "1". The number of tracks added.
Result<int64_t> migrate_break_playlist(const std::filesystem::path& db_path);

// Runs `migrate_break_playlist` and writes its one line (or none for 0).
void run_break_playlist_migration(const std::filesystem::path& db_path);

}  // namespace tunevane::app
