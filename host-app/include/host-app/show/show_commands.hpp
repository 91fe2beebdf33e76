// Running the evening: completing and resuming turns by hand, ending one show and
// starting the next, the show's public settings, the gig of the night with its blocked
// songs, how the show is going, and the checklist before the doors open. Every command
// runs on the thread that received it except the pre-show check, whose slow reads run
// on the blocking pool. Locks follow the show's order: `LineShow` first, then song files,
// database, watcher, and the server state last.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host-app/command_bodies.hpp"
#include "host-app/line_view_commands.hpp"

namespace tunevane::app {

// Where the pre-show check lists the output devices; both default to the ALSA list.
struct PreShowDevices {
  std::function<std::vector<std::string>()> karaoke_outputs;
  std::function<std::vector<std::string>()> dj_outputs;
};

// complete_current, get_resumable_turn, dismiss_resumable_turn, reset_applause,
// reset_session, the show configuration, the gig commands, get_show_analytics (with
// the line view's song lengths) and run_preshow_check.
void install_show_commands(CommandBodies& bodies, LineViewSources durations = {}, PreShowDevices devices = {});

}  // namespace tunevane::app
