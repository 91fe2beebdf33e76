// The check every requested song file goes through before it is queued: a karaoke zip
// that fails the catalog's zip check never reaches the stage. Bad content is taken out
// of the library (catalog rows deleted, file moved to the "corrupt" quarantine) and a
// working version of the same song, when its version group has one, is queued instead;
// the host is told with "queue-verify-notice". Runs on the command's thread before the
// show lock; takes only the database lock, and only for the catalog clean-up.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {

struct RequestFile {
  std::string requested;  // the song's path exactly as the front end sent it: the catalog key
  std::string resolved;   // the existing absolute path made from it
  std::string title;
  std::string artist;
};

// The path to register and queue (the resolved one, or a working alternate's), or the
// text the command fails with. A zip that cannot be opened for a passing reason
// (permissions, I/O) is reported and left in the library and the catalog.
Result<std::string> verify_request_file(App& app, DbState& db, const std::optional<std::string>& library_root,
                                        const RequestFile& file);

}  // namespace tunevane::app
