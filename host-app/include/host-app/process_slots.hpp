// Process-wide, set-once slots holding a second handle to shared state, for code that
// runs without the managed-state registry (the rotation snapshot sent to singers, the
// turn start, the deck-playlist commands). Any thread. A slot keeps the first handle it
// is given; later ones are dropped.
#pragma once

#include <memory>

namespace tunevane::app {

struct SongFilesState;
struct DjHostState;

// True when the slot took `handle` (it was empty).
bool set_song_files_handle(std::shared_ptr<SongFilesState> handle);
bool set_dj_state_handle(std::shared_ptr<DjHostState> handle);

// The handle, or null before setup has set it.
std::shared_ptr<SongFilesState> song_files_handle();
std::shared_ptr<DjHostState> dj_state_handle();

}  // namespace tunevane::app
