/*
 * Edits on a deck's playlist as plain values: each function takes the list by value, changes that
 * copy and returns it, so storing the result is up to the caller. Tracks are told apart by
 * filepath alone.
 */
#include "host-app/dj/library/deck_playlist_edits.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tunevane::app {

std::vector<DeckTrack> add_deck_track(std::vector<DeckTrack> list, const DeckTrack& track,
                                      std::optional<uint64_t> position, const std::optional<std::string>& playing) {
  auto found = std::find_if(list.begin(), list.end(), [&](const DeckTrack& t) { return t.filepath == track.filepath; });
  if (!position) {
    if (found == list.end()) list.push_back(track);
    return list;
  }
  DeckTrack entry = track;
  // A listed track moves with its stored fields, not the argument's. It leaves the list first, so
  // the indexes below count the shortened list.
  if (found != list.end()) {
    entry = std::move(*found);
    list.erase(found);
  }
  uint64_t base = 0;
  if (playing) {
    auto at = std::find_if(list.begin(), list.end(), [&](const DeckTrack& t) { return t.filepath == *playing; });
    if (at != list.end()) base = static_cast<uint64_t>(at - list.begin()) + 1;
  }
  // The position counts from just after the playing track. In A B C D with B playing, adding D at
  // 0 gives base 2, room 1, index 2: A B D C.
  const uint64_t room = list.size() - base;
  const uint64_t index = base + std::min<uint64_t>(*position, room);  // no overflow for a huge position
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
  return list;
}

std::vector<DeckTrack> move_deck_track(std::vector<DeckTrack> list, uint64_t from, uint64_t to) {
  if (from >= list.size() || to >= list.size() || from == to) return list;
  DeckTrack entry = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  // `to` is the final index: 0 to 2 turns A B C D into B C A D.
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
  return list;
}

std::vector<DeckTrack> remove_deck_tracks(std::vector<DeckTrack> list, std::span<const std::string> paths) {
  std::unordered_set<std::string> gone(paths.begin(), paths.end());
  std::erase_if(list, [&](const DeckTrack& t) { return gone.contains(t.filepath); });
  return list;
}

std::vector<DeckTrack> shuffle_deck_tracks(std::vector<DeckTrack> list, uint64_t state) {
  for (size_t i = list.size(); i >= 2; --i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Fisher-Yates from the back, repeatable for one state. The low bits of such a generator
    // repeat quickly, so high ones are used.
    const uint64_t j = (state >> 33) % i;
    std::swap(list[i - 1], list[j]);
  }
  return list;
}

}  // namespace tunevane::app
