// The DJ library's commands: analysis on request, tapped beat grids, cue points, deck
// playlists, saved playlists, the cue device and the soundboard's file read. Their
// bodies run on the blocking pool, each on a catalog connection of its own.
#pragma once

#include <cstdint>
#include <string>

#include "host-app/command_bodies.hpp"
#include "host-app/event_sink.hpp"

namespace tunevane::app {

// "deck-playlist-updated" with the deck number.
void emit_deck_playlist_updated(EventSink& events, uint8_t deck);

void install_dj_library_commands(CommandBodies& bodies);

}  // namespace tunevane::app
