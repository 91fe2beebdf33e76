/*
 * Saves the running show to the session file, both periodically and at once when asked. A save
 * copies the state under its locks, turns the copy into text after those locks are released, and
 * hands the text to the writer registered for the path, which decides whether the file may be
 * replaced. The generation is read before the copy and again after encoding, so that a reset in
 * between discards the text. Holds on the writer must be set before the first save that they are
 * meant to stop.
 */
#include "host-app/persistence/session_autosave.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "host-app/automix/break_music_save.hpp"
#include "host-app/persistence/session_restore.hpp"

namespace tunevane::app::persistence {
namespace {

namespace fs = std::filesystem;

// The constant true keeps autosave_loop going; a sleep function given in the options can end the
// loop by returning false.
bool sleep_period(std::chrono::milliseconds period) {
  // sleep_for resumes after a signal for the time that is left.
  std::this_thread::sleep_for(period);
  return true;
}

}  // namespace

SessionSources session_sources(App& app) {
  SessionSources s;
  s.generation = app.states().get<ShowGeneration>();
  s.show = app.states().get<LineShowState>();
  s.song_files = app.states().get<SongFilesState>();
  s.pending = app.states().get<PendingRequestsState>();
  s.dj = app.states().get<DjHostState>();
  if (auto audio = app.states().get<AudioState>()) s.player = audio->cells;
  s.gig = app.states().get<ActiveGigState>();
  return s;
}

// Takes no locks, so the caller must hold those of the show and the song files. No turn, no player
// or a stopped player gives nothing; any other play state counts as resumable.
std::optional<ResumableTurn> work_out_resumable_turn(const rotation::LineShow& show,
                                                     const std::map<std::string, SongFileInfo>& song_files,
                                                     const AudioStatusCells* player) {
  const auto& turn = show.line.in_progress;
  if (!turn || player == nullptr) return std::nullopt;
  if (player->play_state.get() == PlayState::Stopped) return std::nullopt;
  ResumableTurn out;
  if (auto it = song_files.find(turn->song.song_id.to_string()); it != song_files.end()) {
    out.song_title = it->second.title;
    out.song_artist = it->second.artist;
    out.has_file = true;
  } else {
    out.song_title = turn->song.label;
  }
  // A performer without an entry in the line is left out, so singer_names can be shorter than
  // performers.
  for (const auto& performer : turn->performers)
    if (const rotation::LineEntry* e = show.line.entry(performer)) out.singer_names.push_back(e->name);
  out.position_secs = player->position.get();
  out.pitch = player->pitch.get();
  out.tempo = player->tempo.get();
  return out;
}

// show, song_files and pending must not be null here. dj, gig and player may be, and what they
// would supply then stays at its default.
PersistedShowState snapshot_session(const SessionSources& sources) {
  PersistedShowState out;
  // Before the show's lock: the DJ side's locks come after it wherever both are held.
  if (sources.dj) out.break_music = saved_break_music(*sources.dj);
  // The show's lock order: LineShow, SongFilesState, the player's cells,
  // PendingRequestsState, the deck paths.
  std::lock_guard show_lock(sources.show->mutex);
  std::lock_guard files_lock(sources.song_files->mutex);
  out.resumable_turn = work_out_resumable_turn(sources.show->show, sources.song_files->files, sources.player.get());
  out.show = sources.show->show;
  out.song_files = sources.song_files->files;
  out.request_files = sources.song_files->request_files;
  if (sources.gig) {
    // Under the show's lock, as the gig changes together with its blocked songs.
    std::lock_guard gig_lock(sources.gig->mutex);
    out.active_gig = sources.gig->gig;
  }
  // The list is copied under its lock and the JSON behind it only afterwards, so that lock is not
  // held while large values are copied.
  std::vector<HeldRequest> held;
  {
    std::lock_guard pending_lock(sources.pending->mutex);
    held = sources.pending->requests;
  }
  out.pending_requests.reserve(held.size());
  for (const HeldRequest& request : held) out.pending_requests.push_back(*request);
  if (sources.dj) {
    std::lock_guard deck_lock(sources.dj->deck_paths_mutex);
    out.deck_paths = sources.dj->deck_paths;
  }
  return out;
}

// ---- The writer ----

namespace {

// One writer per file, so that the autosave and the save at close share what was last
// written and whether the file may be replaced.
struct WriterRegistry {
  std::mutex mutex;
  // Weak pointers, so the registry keeps no writer alive. An entry whose writer is gone gives null
  // from lock().
  std::map<std::string, std::weak_ptr<SessionFileWriter>> writers;

  static WriterRegistry& get() {
    static WriterRegistry registry;
    return registry;
  }
};

}  // namespace

std::shared_ptr<SessionFileWriter> SessionFileWriter::open(const fs::path& session_path) {
  // A fresh writer takes the place of one registered earlier, and the earlier one's holds and last
  // text are not carried over. for_path is the call that reuses a writer.
  auto writer = std::make_shared<SessionFileWriter>(session_path);
  WriterRegistry& r = WriterRegistry::get();
  std::lock_guard lock(r.mutex);
  r.writers[session_path.lexically_normal().string()] = writer;
  return writer;
}

std::shared_ptr<SessionFileWriter> SessionFileWriter::for_path(const fs::path& session_path) {
  {
    // This lock must end with the block: open takes the same mutex, which is not recursive, and
    // would deadlock. For an unknown path the lookup adds an empty weak pointer, which locks to
    // null.
    WriterRegistry& r = WriterRegistry::get();
    std::lock_guard lock(r.mutex);
    if (auto existing = r.writers[session_path.lexically_normal().string()].lock()) return existing;
  }
  return open(session_path);
}

SessionFileWriter::SessionFileWriter(fs::path session_path) : path_(std::move(session_path)) {}

void SessionFileWriter::set_log(LogFunction log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

void SessionFileWriter::report(std::string_view line) const {
  // Runs with mutex_ held by the writing call, so it must not lock it again, and a log function
  // must not call back into this writer.
  if (log_) log_(line);
  else log_line(line);
}

size_t SessionFileWriter::last_size() const {
  std::lock_guard lock(mutex_);
  return last_written_.size();
}

void SessionFileWriter::hold_for_unusable_file(std::function<UtcTime()> now) {
  std::lock_guard lock(mutex_);
  held_ = true;
  now_ = std::move(now);
}

void SessionFileWriter::hold_for_restore() {
  std::lock_guard lock(mutex_);
  restore_hold_ = true;
}

void SessionFileWriter::release_restore_hold() {
  std::lock_guard lock(mutex_);
  restore_hold_ = false;
}

bool SessionFileWriter::held_for_restore() const {
  std::lock_guard lock(mutex_);
  return restore_hold_;
}

SessionFileWriter::Outcome SessionFileWriter::write_if_changed(std::string text, uint64_t generation) {
  std::lock_guard lock(mutex_);
  // An empty last_written_ means that nothing was written yet, so the first call goes on to write.
  // The same text under another generation is written again too.
  if (!last_written_.empty() && generation == last_generation_ && text == last_written_) return Outcome::Unchanged;
  return write_locked(std::move(text), generation);
}

SessionFileWriter::Outcome SessionFileWriter::write(std::string text, uint64_t generation) {
  std::lock_guard lock(mutex_);
  return write_locked(std::move(text), generation);
}

SessionFileWriter::Outcome SessionFileWriter::write_locked(std::string text, uint64_t generation) {
  // Tested before the other hold, so the unusable file is not moved while the restore hold stands.
  // The caller must hold mutex_.
  if (restore_hold_) return Outcome::Held;
  if (held_) {
    Result<fs::path> moved = set_aside_session_file(path_, now_ ? now_() : utc_now());
    std::error_code ec;
    if (moved.ok()) {
      report(fmt::format("Set aside the unusable session_state.json as {}", moved->string()));
    } else if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) {
      // held_ stays set on this path, so the next save tries again to set the file aside.
      // symlink_status does not follow links, so a dangling link still counts as something in the
      // way.
      report(fmt::format("Session autosave failed: the unusable session_state.json could not be set aside ({}), "
                         "so it is kept and the show is not saved",
                         moved.error()));
      return Outcome::Held;
    }
    // Reached once the file was moved, or when nothing stood at the path to move.
    held_ = false;
  }
  if (Status s = write_session_file(path_, text); !s.ok()) {
    report(fmt::format("Session autosave failed: {}", s.error()));
    return Outcome::Failed;
  }
  // Remembered only after success, so the next save does not take a failed text for one already on
  // disk.
  last_written_ = std::move(text);
  last_generation_ = generation;
  return Outcome::Written;
}

Status write_session_file(const fs::path& target, std::string_view text) {
  AtomicWriteOptions options;
  options.mode = 0600;  // the show is the user's alone, whatever the umask would allow
  options.temp_path = target;
  // += extends the file name instead of adding a path part: session_state.json becomes
  // session_state.json.tmp in the same directory.
  options.temp_path += ".tmp";
  options.os_error = [](std::string_view, const fs::path&, int err) { return Error{os_error_text(err)}; };
  return write_file_atomically(target, text, options);
}

// ---- Saving ----

SaveOutcome save_session(const SessionSources& sources, SessionFileWriter& writer, bool only_when_changed) {
  // Held until the function returns, the write included, so saves that share a ShowGeneration run
  // one after another. Without a generation no lock is taken.
  std::unique_lock<std::mutex> persist;
  if (sources.generation) persist = std::unique_lock(sources.generation->persist_mutex);
  const uint64_t generation_at_start = sources.generation ? sources.generation->value.load() : 0;
  std::string text;
  try {
    PersistedShowState snapshot = snapshot_session(sources);
    text = encode_session(SessionTextParts{snapshot.show, snapshot.song_files, snapshot.pending_requests,
                                           snapshot.deck_paths, snapshot.resumable_turn, snapshot.request_files,
                                           snapshot.break_music, snapshot.active_gig},
                          writer.last_size() + 4096);
  } catch (const std::exception& e) {
    log("Session autosave serialization failed: {}", e.what());
    return SaveOutcome::Failed;
  }
  // A reset since the first read means the copy may be of the show it replaced.
  if (sources.generation && sources.generation->value.load() != generation_at_start) return SaveOutcome::Superseded;
  SessionFileWriter::Outcome outcome =
      only_when_changed ? writer.write_if_changed(std::move(text), generation_at_start)
                        : writer.write(std::move(text), generation_at_start);
  switch (outcome) {
    case SessionFileWriter::Outcome::Written: return SaveOutcome::Written;
    case SessionFileWriter::Outcome::Unchanged: return SaveOutcome::Unchanged;
    case SessionFileWriter::Outcome::Held: return SaveOutcome::Held;
    case SessionFileWriter::Outcome::Failed: break;
  }
  return SaveOutcome::Failed;
}

void autosave_loop(std::weak_ptr<App> app, SessionSources sources, std::shared_ptr<SessionFileWriter> writer,
                   AutosaveOptions options) {
  auto sleep = options.sleep ? options.sleep : sleep_period;
  while (sleep(options.period)) {
    // The loop holds the App only weakly between saves, so it does not keep it alive; the strong
    // pointer lasts for one round.
    std::shared_ptr<App> running = app.lock();
    if (!running) return;
    save_session(sources, *writer);
  }
}

Status start_session_autosave(const AppHandle& app, SessionSources sources, std::shared_ptr<SessionFileWriter> writer,
                              AutosaveOptions options) {
  try {
    // Detached, so nothing joins the thread. Creating it can throw, which is turned into a status
    // here.
    std::thread(autosave_loop, std::weak_ptr<App>(app), std::move(sources), std::move(writer), std::move(options))
        .detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("could not start the session autosave: {}", e.what())};
  }
  return ok_status();
}

SaveOutcome save_session_now(App& app) {
  SessionSources sources = session_sources(app);
  // snapshot_session locks these three without testing them, so a missing one must be caught here.
  if (!sources.show || !sources.song_files || !sources.pending || app.paths().session_path.empty())
    return SaveOutcome::Failed;
  auto writer = SessionFileWriter::for_path(app.paths().session_path);
  return save_session(sources, *writer, /*only_when_changed=*/false);
}

}  // namespace tunevane::app::persistence
