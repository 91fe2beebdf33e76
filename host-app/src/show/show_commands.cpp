/*
 * Fills one command table by calling the installers of the show's command groups in turn, moving
 * the duration sources and the devices into the installers that take them.
 */
#include "host-app/show/show_commands.hpp"

#include <utility>

#include "show_parts.hpp"

namespace tunevane::app {

void install_show_commands(CommandBodies& bodies, LineViewSources durations, PreShowDevices devices) {
  install_turn_control_commands(bodies);
  install_session_reset_commands(bodies);
  install_show_config_commands(bodies);
  install_gig_commands(bodies);
  install_show_analytics_commands(bodies, std::move(durations));
  install_preshow_commands(bodies, std::move(devices));
}

}  // namespace tunevane::app
