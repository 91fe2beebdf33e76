// What is kept of a sung show song: its play count in the catalog, one history row per
// singer with the gig of the night, and the "song-completed" event. Each operation
// reports its own failure as one line on standard error and never stops its caller.
// Run on the karaoke audio thread's records worker, never holding the show lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host-app/history/performance_history.hpp"
#include "host-app/playback/app_handle_slot.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::app {

// {applause, artist, singer_names, title, was_band}; {} without a context.
nlohmann::json song_completed_payload(const std::optional<PlayContext>& context, uint32_t applause);

// Emits "song-completed" while an application handle is in the slot.
void emit_song_completed(AppHandleSlot& slot, const std::optional<PlayContext>& context, uint32_t applause);

// Adds 1 to the play count of the one catalog song with this artist and title (trimmed,
// any letter case): the default version first, then the lowest id. No match: nothing.
void bump_play_count(const std::string& db_path, std::string_view artist, std::string_view title);

// The gig selected for the show, or none (no handle, no state, no gig).
std::optional<HistoryGig> read_active_gig(AppHandleSlot& slot);

// The play count, then the history rows with the selected gig.
void count_play(const std::string& db_path, AppHandleSlot& slot, const PlayContext& record);

}  // namespace tunevane::app
