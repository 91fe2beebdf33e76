// The break-music library's commands: the search of the break folder and the listing of
// one of its folders, each with the tempo and key the analysis cache holds. The folder
// comes with every call; nothing about it is stored. Bodies run on the blocking pool and
// hold the catalog lock only around their database reads, never during the walk.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_break_library_commands(CommandBodies& bodies);

}  // namespace tunevane::app
