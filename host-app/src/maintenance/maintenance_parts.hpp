// What the maintenance command files share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalog/duration_cache.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// The answer of commands that need a library folder when none is known.
inline constexpr std::string_view kNoLibraryFolder = "No karaoke library folder is set";
inline constexpr std::string_view kNoLibraryFolderScanFirst = "No karaoke library folder is set — scan the library first";

// The library folder in force for the call's `watcherState` and `state`.
std::optional<std::string> call_library_root(CommandCall& call);

void install_song_file_commands(CommandBodies& bodies);
void install_metadata_commands(CommandBodies& bodies);

}  // namespace tunevane::app
