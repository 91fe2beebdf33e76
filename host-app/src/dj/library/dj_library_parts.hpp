// What the DJ library's command files share.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/dj/library/dj_library_state.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app::djlib {

inline std::optional<Error> bad_deck(uint8_t deck) {
  if (deck <= 1) return std::nullopt;
  return Error{fmt::format("invalid deck index: {} (must be 0 or 1)", deck)};
}

inline std::string db_path(CommandCall& call) { return call.app().paths().db_path.string(); }

inline Result<catalog::Connection> open_db(CommandCall& call) { return catalog::open_catalog_db(db_path(call)); }

// The library of the app's DJ state, for commands that do not receive it.
std::shared_ptr<DjLibraryState> shared_library(CommandCall& call);

// The JSON array of playlist rows that the deck and saved playlist reads answer.
std::string track_rows_json(catalog::Connection& conn, const std::vector<catalog::DeckTrack>& list);

void install_analysis_commands(CommandBodies& bodies);
void install_beat_grid_commands(CommandBodies& bodies);
void install_cue_commands(CommandBodies& bodies);
void install_deck_playlist_commands(CommandBodies& bodies);
void install_saved_playlist_commands(CommandBodies& bodies);
void install_device_commands(CommandBodies& bodies);

}  // namespace tunevane::app::djlib
