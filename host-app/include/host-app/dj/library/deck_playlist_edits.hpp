// The in-memory edits of a deck playlist that the playlist commands write back. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"

namespace tunevane::app {

using catalog::DeckTrack;

// Adds `track` (an entry already on the list keeps its stored names; with a position it
// moves). A position counts from just after `playing` when that path is on the list.
std::vector<DeckTrack> add_deck_track(std::vector<DeckTrack> list, const DeckTrack& track,
                                      std::optional<uint64_t> position, const std::optional<std::string>& playing);

// Moves the entry at `from` to `to`; out-of-range or equal indexes change nothing.
std::vector<DeckTrack> move_deck_track(std::vector<DeckTrack> list, uint64_t from, uint64_t to);

// Removes every entry whose path is listed.
std::vector<DeckTrack> remove_deck_tracks(std::vector<DeckTrack> list, std::span<const std::string> paths);

// Fisher-Yates driven by a 64-bit LCG from `state` (advanced before each use).
std::vector<DeckTrack> shuffle_deck_tracks(std::vector<DeckTrack> list, uint64_t state);

}  // namespace tunevane::app
