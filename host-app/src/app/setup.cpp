#include "host-app/setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "catalog/library_paths.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/rename_journal.hpp"
#include "catalog/schema.hpp"
#include "common/log.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/automix/break_library_commands.hpp"
#include "host-app/automix/break_music.hpp"
#include "host-app/automix/plan_commands.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/backup/backup_commands.hpp"
#include "host-app/backup/restore.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/catalog_startup.hpp"
#include "host-app/dispatcher_commands.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"
#include "host-app/dj/library_links.hpp"
#include "host-app/event_names.hpp"
#include "host-app/lan/lan_commands.hpp"
#include "host-app/lan/server_record.hpp"
#include "host-app/link/link_commands.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/line_commands.hpp"
#include "host-app/line_view_commands.hpp"
#include "host-app/maintenance/maintenance_commands.hpp"
#include "host-app/versions/version_commands.hpp"
#include "host-app/history/history_commands.hpp"
#include "host-app/leftover_sweep.hpp"
#include "host-app/persistence/persistence_commands.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "host-app/playback/audio_thread.hpp"
#include "host-app/playback/playback_commands.hpp"
#include "host-app/playback/playback_info_emitter.hpp"
#include "host-app/playback/preview_player.hpp"
#include "host-app/process_slots.hpp"
#include "host-app/requests/request_commands.hpp"
#include "host-app/requests/song_prefs.hpp"
#include "host-app/requests/turn_notices.hpp"
#include "host-app/requests/turn_start.hpp"
#include "host-app/show/show_commands.hpp"
#include "host-app/startup_migrations.hpp"
#include "host-app/weak_event_sink.hpp"
#include "host-app/automix/break_music_save.hpp"
#include "host-app/dj/dj_commands.hpp"
#include "host-app/rotation_watch.hpp"
#include "host-app/song_durations.hpp"
#include "host-app/states.hpp"
#include "identify/identify_pass.hpp"
#include "stems/stem_commands.hpp"
#include "stems/track_naming.hpp"
#include "stems/upload_queue.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUploadQueueFileName = "qb_upload_queue.json";

// The data directory. One the program creates is made 0700 (its parents as the umask
// leaves them); one that exists already keeps the mode its owner gave it. A folder that
// cannot be had is an error: state files quietly kept in the working folder would be
// lost to the next start from elsewhere.
Result<fs::path> prepare_data_directory(const SetupOptions& options) {
  fs::path dir;
  if (options.data_dir) {
    std::error_code ec;
    dir = fs::absolute(*options.data_dir, ec);
    if (ec) dir = *options.data_dir;
  } else {
    Result<fs::path> resolved = default_data_directory();
    if (!resolved.ok()) return Error{fmt::format("the data folder is unknown: {}", resolved.error())};
    dir = std::move(resolved).value();
  }
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  if (!ec && created && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Error{fmt::format("could not create the data folder {}: {}", dir.string(), ec.message())};
  return dir;
}

AppPaths form_paths(const std::optional<fs::path>& data_dir) {
  AppPaths paths;
  if (data_dir) paths.data_dir = *data_dir;
  paths.db_path = data_dir ? *data_dir / catalog::kCatalogFileName : fs::path(catalog::kCatalogFileName);
  paths.session_path = paths.db_path.parent_path() / persistence::kSessionFileName;
  paths.stems_dir = paths.db_path.parent_path() / kStemListenFolder;
  return paths;
}

// Files of the data directory are the user's alone. SQLite gives the database's WAL
// and shared-memory files the database's own mode, so creating the empty database file
// 0600 before the first open covers all three.
// A database left readable by others (copied in, or from an older build) is made
// private too.
void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
}

template <typename S>
std::shared_ptr<S> manage(App& app, std::shared_ptr<S> state) {
  app.states().manage(state);
  return state;
}

// What the snapshots for phones read beside the show: the song-file index (locked
// after the show), the song lengths and the position of the song on stage. Each
// snapshot asks for the lengths it lacks, so that phones get real waits whether or not
// the host's windows have asked.
std::shared_ptr<const RotationUpdateSources> phone_snapshot_sources(std::shared_ptr<SongFilesState> files,
                                                                    std::shared_ptr<catalog::DurationCache> durations,
                                                                    std::shared_ptr<AudioStatusCells> cells,
                                                                    std::string db_path,
                                                                    std::shared_ptr<LibraryWatcherState> watcher,
                                                                    std::weak_ptr<DjHostState> dj) {
  auto sources = std::make_shared<RotationUpdateSources>();
  sources->break_track = [dj] {
    std::shared_ptr<DjHostState> host = dj.lock();
    return host ? automix_current_name(*host) : std::string();
  };
  sources->titles = [files](const std::string& song_id) -> std::optional<rotation::SongInfo> {
    std::lock_guard lock(files->mutex);
    auto it = files->files.find(song_id);
    if (it == files->files.end()) return std::nullopt;
    return rotation::SongInfo{it->second.title, it->second.artist};
  };
  sources->durations = [durations](const std::string& song_id) { return durations->duration(song_id); };
  sources->playback_secs = [cells] { return cells ? cells->position.get() : 0.0; };
  sources->request_durations = [files, durations, db_path = std::move(db_path),
                                watcher](const rotation::LineShow& show) {
    std::optional<std::string> root;
    {
      std::lock_guard lock(watcher->mutex);
      root = watcher->library_path;
    }
    std::lock_guard lock(files->mutex);
    request_song_durations(*durations, show.line, files->files, db_path, root);
  };
  return sources;
}

// Lengths learned after a view was drawn change its waits: the phones get a new
// snapshot, one for all the lengths of a probe and only when a wait they show changed,
// and the windows read their line again. The states are held weakly, as the probe's
// thread may outlive the program's end.
void follow_learned_lengths(catalog::DurationCache& durations, const std::shared_ptr<LineShowState>& line_show,
                            const std::shared_ptr<LocalServerState>& server, std::shared_ptr<EventSink> events) {
  durations.on_learned([show = std::weak_ptr<LineShowState>(line_show), server = std::weak_ptr<LocalServerState>(server),
                        events = std::make_shared<WeakEventSink>(std::move(events))](
                           const std::vector<std::string>& learned) {
    if (auto s = show.lock())
      if (auto srv = server.lock()) {
        std::lock_guard lock(s->mutex);
        if (learned_lengths_change_waits(*srv, s->show, learned))
          push_line_update(*srv, s->show);
        else if (srv->rotation_sources && srv->rotation_sources->request_durations)
          srv->rotation_sources->request_durations(s->show);  // the songs a busy probe turned away
      }
    events->emit(kSongLengthsKnownEvent, nullptr);
  });
}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

Result<fs::path> default_data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error{"no home directory is known"};
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

Status setup(App& app, const SetupOptions& options, std::shared_ptr<StartupGate> library_rescan_gate) {
  // Paths first: everything after reads or writes the files they name.
  Result<fs::path> prepared = prepare_data_directory(options);
  if (!prepared.ok()) return std::move(prepared).take_error();
  std::optional<fs::path> data_dir = std::move(prepared).value();
  AppPaths paths = form_paths(data_dir);
  app.set_paths(paths);
  // Older versions kept their files in the working directory. A data folder named on
  // the command line is a test's own and takes nothing from there.
  if (data_dir && !options.data_dir) migrate_state_files(fs::current_path(), *data_dir);
  // A restore cut short is settled, and one that had to wait for this start goes in,
  // before anything opens the catalog or reads the show.
  std::optional<std::string> restore_note = backup::settle_interrupted_restore(paths.db_path);
  if (Status staged = backup::apply_staged_restore(paths.db_path); !staged.ok())
    log("backup: the restored catalog could not be put in place: {}", staged.error());
  if (data_dir) create_private_file(paths.db_path);

  // The saved show is judged before anything can write the file again.
  persistence::RestoredSession restored = persistence::restore_session_state(paths.session_path);
  auto line_show = std::make_shared<LineShowState>();
  line_show->show = std::move(restored.show);
  auto song_files = std::make_shared<SongFilesState>();
  song_files->files = std::move(restored.song_files);
  song_files->request_files = std::move(restored.request_files);
  auto pending = std::make_shared<PendingRequestsState>();
  for (nlohmann::json& request : restored.pending_requests) pending->requests.push_back(hold_request(std::move(request)));
  set_song_files_handle(song_files);

  auto [audio_tx, audio_rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
  AudioState audio{std::move(audio_tx), std::make_shared<AudioStatusCells>()};
  auto app_slot = std::make_shared<AppHandleSlot>();
  app_slot->fill(app.handle());
  start_audio_thread(AudioThreadContext{std::move(audio_rx), audio.cells, paths.db_path.string(), line_show, app_slot, {},
                                        AudioThreadClock::system(), saved_output_device(paths.db_path.string())});
  TRY(start_playback_info_emitter(app.handle(), audio.cells));

  auto dj = std::make_shared<DjHostState>();
  {
    std::lock_guard lock(dj->restored_deck_paths_mutex);
    dj->restored_deck_paths = std::move(restored.deck_paths);
  }
  if (restored.break_music) restore_break_music(*dj, *restored.break_music);
  set_dj_state_handle(dj);
  connect_dj_library(dj, paths.db_path.string(), std::make_shared<WeakEventSink>(app.event_sink()));
  dj->library->links.automix_analysis = [weak = std::weak_ptr<DjHostState>(dj)](const std::string& path,
                                                                               const catalog::TrackAnalysis& row) {
    if (auto host = weak.lock()) apply_analysis_to_automix(*host, path, row);
  };

  manage(app, std::make_shared<ReservedNames>());
  auto gig = std::make_shared<ActiveGigState>();
  gig->gig = std::move(restored.active_gig);
  manage(app, gig);
  auto generation = std::make_shared<ShowGeneration>();
  auto session_writer = persistence::SessionFileWriter::open(paths.session_path);
  if (restored.unusable_file_in_place) session_writer->hold_for_unusable_file();
  TRY(persistence::start_session_autosave(
      app.handle(),
      persistence::SessionSources{generation, line_show, song_files, pending, dj, audio.cells, gig},
      session_writer, persistence::AutosaveOptions{options.autosave_period, {}}));

  // Any failure to read it is no folder, without a message.
  std::optional<std::string> library_path = catalog::load_library_path(paths.db_path.string());
  TRY(start_leftover_sweep(LeftoverPlaces{data_dir.value_or(fs::path()), library_path}));
  run_break_playlist_migration(paths.db_path);

  // The presence watcher holds the show's handle itself; it needs nothing registered yet.
  TRY(start_rotation_watch(app.handle(), line_show, RotationWatchOptions{{}, {}, send_pause_expired}));

  manage(app, std::make_shared<DbState>(paths.db_path.string()));
  // Renames a stop cut short are settled before the watcher's rescan reads the folder,
  // which would take a renamed file whose row was not yet written for a new song.
  catalog::settle_interrupted_renames(paths.db_path.string());
  TRY(start_reparse_pass(paths.db_path.string()));

  // The song lengths of the line view, forgotten failures and all, live as long as the
  // program: the watcher, the scan and the line view share them.
  auto durations =
      std::make_shared<catalog::DurationCache>(catalog::DurationCache::Options{{}, options.start_duration_probe});
  TRY_ASSIGN(StartupLibrary library, start_saved_library(app.handle(), paths.db_path.string(), library_path, durations,
                                                                 std::move(library_rescan_gate)));
  auto watcher = std::make_shared<LibraryWatcherState>();
  watcher->watcher = std::move(library.watcher);
  watcher->library_path = std::move(library.root);
  manage(app, watcher);
  manage(app, std::make_shared<AudioState>(std::move(audio)));

  auto [preview_tx, preview_rx] = make_bounded_channel<PreviewCommand>(kPreviewCommandCapacity);
  auto preview = std::make_shared<PreviewState>(PreviewState{std::move(preview_tx), std::make_shared<PreviewStatusCell>()});
  auto preview_events = std::make_shared<WeakEventSink>(app.event_sink());
  TRY(start_preview_thread(std::move(preview_rx), PreviewPlayerParts{preview->status, std::move(preview_events),
                                                                     preview->window, device_preview_backend(), {}}));
  manage(app, preview);

  manage(app, std::make_shared<CompletionSettings>());
  auto server = std::make_shared<LocalServerState>();
  if (!paths.data_dir.empty()) server->record_file = paths.data_dir / kServerRecordFileName;
  server->rotation_sources = phone_snapshot_sources(song_files, durations, app.states().get<AudioState>()->cells,
                                                    paths.db_path.string(), watcher, dj);
  follow_learned_lengths(*durations, line_show, server, app.event_sink());
  // Every change of the line reaches the phones through the line update, whoever made
  // it; the windows hear of it at the same point.
  server->line_changed = [events = std::make_shared<WeakEventSink>(app.event_sink())] {
    events->emit(kLineChangedEvent, nullptr);
  };
  // The phones hear of each new break track as they hear of the line's changes.
  dj->break_track_changed = [weak_server = std::weak_ptr<LocalServerState>(server),
                             weak_show = std::weak_ptr<LineShowState>(line_show)] {
    std::shared_ptr<LocalServerState> to = weak_server.lock();
    std::shared_ptr<LineShowState> show = weak_show.lock();
    if (!to || !show) return;
    std::lock_guard lock(show->mutex);
    push_line_update(*to, show->show);
  };
  manage(app, server);
  manage(app, line_show);
  manage(app, song_files);
  manage(app, pending);
  manage(app, generation);
  manage(app, dj);
  auto resume = std::make_shared<ResumeState>();
  resume->turn = std::move(restored.resumable_turn);
  manage(app, resume);
  auto note = std::make_shared<RecoveryNoteState>();
  note->note = std::move(restored.recovery_note);
  if (restore_note) note->note = note->note ? *note->note + " " + *restore_note : *restore_note;
  manage(app, note);
  manage(app, std::make_shared<IdentifyState>());

  StemService stems;
  if (options.stem_service_base) stems.base = *options.stem_service_base;
  stems.ca_file = options.stem_service_ca;
  auto queue = std::make_shared<QbQueueState>();
  queue->queue.path = paths.db_path.parent_path() / kUploadQueueFileName;
  LoadedQueue loaded = load_upload_queue(queue->queue.path);
  queue->queue.items = std::move(loaded.items);
  queue->status.last_error = std::move(loaded.last_error);
  auto [wake_tx, wake_rx] = make_unbounded_channel<UploadWake>();
  queue->wake = std::move(wake_tx);
  manage(app, queue);
  TRY(start_upload_worker(app.handle(), stems, std::move(wake_rx)));

  install_settings_commands(app.commands());
  install_dispatcher_commands(app.commands());
  install_dj_commands(app.commands());
  install_dj_library_commands(app.commands());
  install_automix_plan_commands(app.commands(), automix_runner_alive);
  set_automix_replanner([](App& a, const std::shared_ptr<DjHostState>& dj, const std::optional<std::string>& start_with) {
    return replan_break_playlist(a, dj, automix_runner_alive, start_with);
  });
  install_automix_runner_commands(app.commands());
  install_line_view_commands(app.commands(), catalog_line_view_sources(durations));
  install_line_commands(app.commands());
  install_catalog_commands(app.commands(), durations);
  install_maintenance_commands(app.commands(), durations);
  install_version_commands(app.commands(), durations);
  install_persistence_commands(app.commands());
  install_request_commands(app.commands());
  install_song_pref_commands(app.commands());
  install_turn_commands(app.commands());
  install_turn_notice_commands(app.commands());
  install_lan_commands(app.commands());
  install_link_commands(app.commands());
  install_playback_commands(app.commands());
  install_preview_commands(app.commands());
  install_history_commands(app.commands());
  install_show_commands(app.commands(), catalog_line_view_sources(durations));
  install_backup_commands(app.commands());
  install_stem_commands(app.commands(), stems);
  install_break_library_commands(app.commands());
  identify::install_identify_commands(app.commands(), options);
  // The room a crash left comes back: phones and the remote reconnect by themselves.
  if (std::optional<std::string> failed = restart_interrupted_server(app)) {
    std::lock_guard lock(note->mutex);
    note->note = note->note ? *note->note + " " + *failed : *failed;
  }
  // Last: the set that played when the program ended plays on through the commands' own road.
  if (restored.break_music) play_on_restored_break_music(app, dj, *restored.break_music);
  return ok_status();
}

void save_show_at_exit(App& app) { (void)persistence::save_session_now(app); }

}  // namespace tunevane::app
