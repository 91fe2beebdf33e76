// Joins the DJ library to the DJ engine: the track load's view of the analysis cache,
// and the library's links to the decks. Called once by setup, before any command runs.
#pragma once

#include <memory>
#include <string>

#include "host-app/event_sink.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

// The hooks and links hold `dj` weakly: the state owns them.
void connect_dj_library(const std::shared_ptr<DjHostState>& dj, std::string db_path, std::shared_ptr<EventSink> events);

}  // namespace tunevane::app
