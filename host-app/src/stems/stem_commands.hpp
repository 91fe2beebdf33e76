// The cloud stem service's commands, and the start of its upload worker. Main thread,
// during setup.
#pragma once

#include "common/channel.hpp"
#include "host-app/app.hpp"
#include "host-app/states/qb_queue_state.hpp"
#include "stems/stem_service.hpp"

namespace tunevane::app {

class CommandBodies;

void install_stem_commands(CommandBodies& bodies, const StemService& service);

// The first session cookie of a sign-in answer: the first Set-Cookie value of visible
// ASCII whose first segment begins "qb_session=", without its attributes.
std::optional<std::string> session_cookie(const std::vector<std::string>& set_cookies);

// Runs work nobody waits for on the App's blocking pool, while the App lives.
Detach detach_on(const std::shared_ptr<App>& app);

// Starts the upload worker on a detached thread of its own.
Status start_upload_worker(const std::shared_ptr<App>& app, const StemService& service, Receiver<UploadWake> wake);

}  // namespace tunevane::app
