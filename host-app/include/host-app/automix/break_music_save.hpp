// The break music kept with the show: what the autosave writes of the DJ side's set (the
// tracks to go on with, those played, the place of the one playing or cut off, whether
// it plays), what the start puts back, and the set that plays on after a crash.
#pragma once

#include <memory>
#include <optional>

#include "host-app/persistence/session_codec.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

class App;

// Any thread; takes the DJ side's locks one at a time. None when there is no set to go
// on with.
std::optional<persistence::SavedBreakMusic> saved_break_music(DjHostState& dj);

// Setup thread, before the DJ side is shared: the stopped set comes back, so "Play break
// music" goes on with it from its place.
void restore_break_music(DjHostState& dj, const persistence::SavedBreakMusic& saved);

// Setup thread, once the commands are installed: a set that was playing when the program
// ended plays on from its place. A failure is logged and leaves the set to resume.
void play_on_restored_break_music(App& app, const std::shared_ptr<DjHostState>& dj,
                                  const persistence::SavedBreakMusic& saved);

}  // namespace tunevane::app
