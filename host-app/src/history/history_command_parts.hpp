// The history commands' installers, one per file.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app::history {

void install_import_and_report_commands(CommandBodies& bodies);
void install_singer_history_commands(CommandBodies& bodies);
void install_analytics_commands(CommandBodies& bodies);
void install_history_export_commands(CommandBodies& bodies);

}  // namespace tunevane::app::history
