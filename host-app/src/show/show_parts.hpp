// What the show commands' files share: each installs its own commands.
#pragma once

#include "host-app/command_bodies.hpp"
#include "host-app/line_view_commands.hpp"
#include "host-app/show/show_commands.hpp"

namespace tunevane::app {

void install_turn_control_commands(CommandBodies& bodies);
void install_session_reset_commands(CommandBodies& bodies);
void install_show_config_commands(CommandBodies& bodies);
void install_gig_commands(CommandBodies& bodies);
void install_show_analytics_commands(CommandBodies& bodies, LineViewSources durations);
void install_preshow_commands(CommandBodies& bodies, PreShowDevices devices);

}  // namespace tunevane::app
