// The karaoke player's commands: play a file, pause, resume, stop (faded over the
// crossfade length), volumes, pitch, tempo, seek, auto-advance, output devices, status;
// and the song completion settings. Thin: each posts one AudioCommand or reads the
// status cells, and answers as soon as the command is queued. Dispatching thread.
#pragma once

#include <optional>
#include <string>

#include "host-app/command_bodies.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::app {

// The player's status as the front end sees it ("playback-info", audio_get_info): one
// compact object of 19 keys, single floats in their shortest 32-bit form.
std::string playback_info_json(const AudioStatusCells& cells);

// The output device the host chose last with audio_set_output_device, as the catalog at
// `db_path` keeps it; none for the system's default, or when nothing can be read.
std::optional<std::string> saved_output_device(const std::string& db_path);

void install_playback_commands(CommandBodies& bodies);

}  // namespace tunevane::app
