// What the request command files share.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// The requested song as the call names it.
struct SongArgs {
  std::string filepath;
  std::string title;
  std::string artist;
};
SongArgs song_args(const CommandCall& call);

// An absent or null "forceDuplicate" is false.
bool forced(const CommandCall& call);

// Resolves and checks the requested file before the show is locked: the path to queue,
// or the command's error. A broken zip may have been quarantined by then.
Result<std::string> file_front(CommandCall& call, const SongArgs& song);

// "Invalid {what}: ..." with the UUID parser's description of the fault.
std::string invalid_id_text(std::string_view what, std::string_view text);
// The UUID parser's description of why `text` is no id.
std::string uuid_fault_text(std::string_view text);

void install_singer_commands(CommandBodies& bodies);
void install_singer_order_commands(CommandBodies& bodies);

void install_replace_command(CommandBodies& bodies);
void install_queue_view_commands(CommandBodies& bodies);

}  // namespace tunevane::app
