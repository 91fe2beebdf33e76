// Ending tonight's show and starting the next in the same run. The history, the catalog,
// the selected gig (with its blocked songs) and every setting outside the show stay; the
// show itself, its song files, the held requests and the interrupted turn go, and so does
// the saved show.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "host-app/states.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;

// A fresh show that keeps the rotation rules the host chose, held to what their setters
// would store. The cadence stays at the fresh show's start.
LineShow fresh_show_keeping_rules(const LineShow& old) {
  LineShow fresh;
  fresh.line.guest_tax = std::clamp<uint8_t>(old.line.guest_tax, 1, 100);
  fresh.line.join_policy = old.line.join_policy;
  fresh.line.alternation.ratio = std::clamp<uint8_t>(old.line.alternation.ratio, 1, 4);
  fresh.line.alternation.new_per_returning = old.line.alternation.new_per_returning;
  // Set for every show by its own command and never saved: not tonight's to drop.
  fresh.always_hidden_avatar_accounts = old.always_hidden_avatar_accounts;
  // The gig stays selected and the window keeps showing its list, so its songs stay
  // blocked; the map is always the selected gig's, rebuilt whenever the gig changes.
  fresh.blocked_songs = old.blocked_songs;
  return fresh;
}

Outcome reset_session(CommandCall& call) {
  auto show = call.state<LineShowState>();
  auto files = call.state<SongFilesState>();
  auto pending = call.state<PendingRequestsState>();
  auto resume = call.state<ResumeState>();
  auto server = call.state<LocalServerState>();
  auto audio = call.state<AudioState>();
  auto db = call.state<DbState>();
  auto generation = call.state<ShowGeneration>();

  // Raised before anything changes: a save that copied the show before this point sees
  // the new value and drops its copy.
  generation->value.fetch_add(1);
  // A fade that is to start the old show's next song afterwards (a song sung now over a
  // playing one) gives up at its next step instead of playing it in the new show.
  audio->cells->fade_generation.fetch_add(1);
  (void)audio->commands.send(AudioCommand::Stop{});
  // The persistence lock from the replacement until the file is gone, so no save can
  // write the old show in between; it ranks before the show's own lock.
  std::lock_guard persist(generation->persist_mutex);
  {
    std::lock_guard show_lock(show->mutex);
    show->show = fresh_show_keeping_rules(show->show);
    {
      std::lock_guard files_lock(files->mutex);
      files->files.clear();
      files->request_files.clear();
    }
    push_line_update(*server, show->show);
    send_to_host_links(*server, [] { return protocol::HostMessage::SetBannedSingers{}; });
  }
  {
    std::lock_guard lock(pending->mutex);
    pending->requests.clear();
  }
  {
    std::lock_guard lock(resume->mutex);
    resume->turn.reset();
  }
  call.app().emit_json_text(kSessionResetEvent, "null");
  std::filesystem::path session_file;
  {
    std::lock_guard lock(db->mutex());
    session_file = std::filesystem::path(db->path()).parent_path() / persistence::kSessionFileName;
  }
  // After a restore the file is the restored show, which the next start reads.
  if (!persistence::SessionFileWriter::for_path(session_file)->held_for_restore()) {
    std::error_code ignored;
    std::filesystem::remove(session_file, ignored);
  }
  return nullptr;
}

}  // namespace

void install_session_reset_commands(CommandBodies& bodies) { bodies.set_now("reset_session", reset_session); }

}  // namespace tunevane::app
