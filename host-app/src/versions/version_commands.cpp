/*
 * Answers the window's commands on song versions, duplicates, artist names and the library as a
 * whole. Most bodies follow one path: decode the arguments, open a connection for this call, run
 * one catalog query or change, and turn the result into JSON, with the first error ending the
 * call. Where a command also needs the library folder, it is read from the shared state before the
 * connection is opened. Two commands reach beyond the catalog file: choosing a version also
 * updates the song files already in memory, and clearing the library stops the folder's watcher
 * first and restarts it if the clearing fails.
 */
#include "host-app/versions/version_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "catalog/catalog_error.hpp"
#include "catalog/library_paths.hpp"
#include "catalog/library_report.hpp"
#include "catalog/manufacturer_prefs.hpp"
#include "catalog/near_duplicates.hpp"
#include "catalog/normalize.hpp"
#include "catalog/schema.hpp"
#include "catalog/version_queries.hpp"
#include "catalog/versions.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/event_names.hpp"
#include "host-app/export_file.hpp"
#include "host-app/maintenance/song_file_index.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

using catalog::Connection;
using catalog::Song;

// A connection of the call's own on the catalog file, for the whole body; writes go
// through it too, so it is never one of the shared readers.
Outcome with_own_connection(CommandCall& call, const std::function<Outcome(Connection&)>& work) {
  // The path is copied out of the state first, so the catalog's shared lock is not held while the
  // body runs. The connection closes when this function returns, so `work` must not keep a
  // reference to it.
  Result<Connection> conn = Connection::open(copy_db_path(*call.state<DbState>()));
  if (!conn.ok()) return std::move(conn).take_error();
  return work(*conn);
}

// Every command here that lists songs answers through this, so they share one JSON shape; no songs
// gives an empty list, not null.
Outcome songs_answer(const std::vector<Song>& songs) { return JsonText{dump_json(catalog::serialize_song_list(songs))}; }

// --- default version and ranking ------------------------------------------------------

Outcome set_version_default_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    return null_or_error(catalog::set_version_default(conn, call.arg<int64_t>("songId")));
  });
}

Outcome set_manufacturer_prefs_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    // The schema is set up before the save and on the same connection; if that fails, no
    // preference is written.
    TRY(catalog::init_catalog_schema(conn));
    return null_or_error(catalog::save_manufacturer_prefs(
        conn, call.arg<std::vector<std::pair<std::string, int64_t>>>("prefs")));
  });
}

// The order is the rule here: find the song, check its file, store the default, then switch what
// is in memory. An error at any point leaves the later steps undone, so a song whose file cannot
// be resolved never becomes the default through this command.
Outcome override_song_version_cmd(CommandCall& call) {
  const int64_t id = call.arg<int64_t>("songId");
  std::optional<std::string> root;
  {
    // The folder is copied in a scope of its own so that the watcher's lock is released before any
    // database or file work starts.
    auto watcher = call.state<LibraryWatcherState>();
    std::lock_guard lock(watcher->mutex);
    root = watcher->library_path;
  }
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(std::optional<Song> chosen, catalog::get_song_by_id(conn, id));
    if (!chosen) return catalog::database_error(catalog::kNoRowsMessage);
    // The file is checked before the choice is stored: a default whose file is gone
    // would be what every later request of the song plays.
    TRY_ASSIGN(std::string path, catalog::resolve_song_path(chosen->filepath, root));
    TRY(catalog::set_version_default(conn, id));
    // Read again after the change, so the keys below come from the song's artist and title as they
    // stand now. An error here comes after the default was stored, which is not undone.
    TRY_ASSIGN(std::optional<Song> song, catalog::get_song_by_id(conn, id));
    if (!song) return Error{"Song vanished"};
    // The songs of the group, and the requests queued for them, play the chosen file now.
    follow_chosen_version(*call.state<SongFilesState>(), catalog::group_key(song->artist, song->title),
                          song_key(song->artist, song->title), SongFileInfo{path, song->title, song->artist});
    return nullptr;
  });
}

// --- version lists -------------------------------------------------------------------

Outcome get_version_counts_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto counts, catalog::count_version_members(conn, call.arg<std::vector<int64_t>>("versionGroupIds")));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // JSON object keys must be text, so the group's number is written out: group 12 with 3 members
    // becomes "12": 3. The ordered object keeps the order in which the counts came.
    for (const auto& [group, count] : counts) out[std::to_string(group)] = count;
    return JsonText{dump_json(out)};
  });
}

Outcome get_song_versions_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(std::vector<Song> songs, catalog::get_song_versions(conn, call.arg<int64_t>("versionGroupId")));
    return songs_answer(songs);
  });
}

// An id that matches no song is an error here, unlike a title without a match in the next command,
// which gives an empty list.
Outcome get_versions_for_song_cmd(CommandCall& call) {
  const int64_t id = call.arg<int64_t>("songId");
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto versions, catalog::versions_for_song(conn, id));
    if (!versions) return Error{fmt::format("Song not found: {}", id)};
    return songs_answer(*versions);
  });
}

Outcome get_versions_for_title_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(std::optional<int64_t> id,
               catalog::find_song_by_title(conn, call.arg<std::string>("artist"), call.arg<std::string>("title")));
    // No song under this artist and title is an ordinary answer, so the caller gets an empty list.
    if (!id) return songs_answer({});
    TRY_ASSIGN(auto versions, catalog::versions_for_song(conn, *id));
    // The id was found a moment ago, so no versions now means that the song was removed between
    // the two queries.
    if (!versions) return Error{"Song vanished"};
    return songs_answer(*versions);
  });
}

// --- duplicates ----------------------------------------------------------------------

Outcome get_duplicate_groups_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto groups, catalog::get_duplicate_groups(conn));
    return JsonText{dump_json(catalog::duplicate_groups_json(groups))};
  });
}

Outcome get_exact_duplicates_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto clusters, catalog::find_exact_duplicates(conn));
    return JsonText{dump_json(catalog::exact_duplicates_json(clusters))};
  });
}

// Works from the same clusters as the exact duplicates command but reads them afresh, so the two
// answers can differ if the catalog changed between the calls.
Outcome get_redundant_extra_paths_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto clusters, catalog::find_exact_duplicates(conn));
    return JsonText{dump_json(nlohmann::ordered_json(catalog::redundant_extra_paths(clusters)))};
  });
}

Outcome get_near_duplicates_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto report, catalog::find_near_duplicates(conn));
    return JsonText{dump_json(catalog::near_duplicates_json(report))};
  });
}

Outcome dismiss_near_duplicate_cmd(CommandCall& call) {
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    return null_or_error(catalog::dismiss_near_duplicate(conn, call.arg<std::string>("artist"),
                                                         call.arg<std::string>("titleA"),
                                                         call.arg<std::string>("titleB")));
  });
}

// Leaving the argument out means yes: files are renamed unless the caller passes false.
bool rename_files_wanted(CommandCall& call) { return call.optional_arg<bool>("renameFiles").value_or(true); }

Outcome merge_near_duplicate_cmd(CommandCall& call) {
  const std::string& artist = call.arg<std::string>("artist");
  const std::string& title = call.arg<std::string>("title");
  // Refused before the connection is opened, so a blank name changes nothing. Trimming serves only
  // this test: "  " is refused, while " Abba " goes on with its spaces.
  if (trim_view(artist).empty() || trim_view(title).empty()) return Error{"Artist and title are both required"};
  std::optional<std::string> root = current_library_root(*call.state<LibraryWatcherState>(), *call.state<DbState>());
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    // The report is the answer when the merge succeeds; an error from the merge is passed on in
    // its place.
    TRY_ASSIGN(auto report, catalog::merge_near_duplicate(conn, call.arg<std::vector<int64_t>>("songIds"), artist,
                                                          title, rename_files_wanted(call), root));
    return JsonText{dump_json(catalog::retitle_report_json(report))};
  });
}

Outcome get_artist_variants_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto report, catalog::find_artist_variants(conn));
    return JsonText{dump_json(catalog::artist_variants_json(report))};
  });
}

Outcome rename_artist_cmd(CommandCall& call) {
  const std::string& to = call.arg<std::string>("toArtist");
  // Only the new name is checked for blanks; the old one goes to the catalog as given.
  if (trim_view(to).empty()) return Error{"Canonical artist name is required"};
  std::optional<std::string> root = current_library_root(*call.state<LibraryWatcherState>(), *call.state<DbState>());
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto report, catalog::rename_artist(conn, call.arg<std::string>("fromArtist"), to,
                                                   rename_files_wanted(call), root));
    return JsonText{dump_json(catalog::retitle_report_json(report))};
  });
}

// --- the whole library ---------------------------------------------------------------

Outcome export_songbook_cmd(CommandCall& call) {
  const std::string& path = call.arg<std::string>("path");
  // The destination is settled first, with the catalog's own path at hand, so a refused one ends
  // the call before the songbook is built.
  TRY_ASSIGN(std::filesystem::path file,
             export_destination(call.app(), copy_db_path(*call.state<DbState>()), path));
  return with_own_connection(call, [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(catalog::Songbook book, catalog::songbook_csv(conn));
    // The error names the path as the caller gave it, not the resolved one, so the host recognises
    // it.
    if (Status written = write_export_file(file, book.text); !written.ok())
      return Error{fmt::format("Could not write {}: {}", path, written.error())};
    // The caller gets the line count, not the text.
    return book.lines;
  });
}

Outcome get_library_stats_cmd(CommandCall& call) {
  return with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(auto stats, catalog::library_stats(conn));
    return JsonText{dump_json(catalog::library_stats_json(stats))};
  });
}

// A clearing that failed left the songs in place; the folder they came from is watched
// again, as before the call, or the windows learn that it is not.
void restart_watcher(CommandCall& call, const WatcherRestart& restart,
                     const std::shared_ptr<catalog::DurationCache>& durations, const std::string& db_path,
                     const std::string& root) {
  // This error only fills the variable until the loop runs; at least one attempt is always made,
  // even when `attempts` is 0 or negative.
  Result<std::unique_ptr<LibraryWatcherHandle>> started = Error{"no attempt made"};
  for (int attempt = 1; attempt <= std::max(restart.attempts, 1); ++attempt) {
    // The pause comes between attempts, not before the first or after the last: 3 attempts make at
    // most 2 pauses. A `sleep` passed in replaces the real one, so a caller can avoid the delay.
    if (attempt > 1) {
      if (restart.sleep)
        restart.sleep(restart.pause);
      else
        std::this_thread::sleep_for(restart.pause);
    }
    started = spawn_app_library_watcher(call.app().handle(), db_path, root, durations);
    if (started.ok()) break;
  }
  if (!started.ok()) {
    const std::string text = fmt::format(
        "The library watcher could not start again on {}: {}. The folder is not watched; choose it again in "
        "Settings to watch it.",
        root, started.error());
    // The same text goes to the log and to the windows, since the command's own answer carries
    // only the clearing's error.
    log_line(text);
    call.app().emit(kLibraryWatcherErrorEvent, nlohmann::json{{"error", text}});
    return;
  }
  auto state = call.state<LibraryWatcherState>();
  std::lock_guard lock(state->mutex);
  // Another watcher may have been put in place while this one was starting, and then that one
  // stays. The spare is destroyed after the lock is released, because `started` was declared
  // before it.
  if (!state->watcher) state->watcher = std::move(*started);
}

Outcome clear_song_library_cmd(CommandCall& call, const WatcherRestart& restart,
                               const std::shared_ptr<catalog::DurationCache>& durations) {
  std::unique_ptr<LibraryWatcherHandle> stopped;
  std::optional<std::string> root;
  {
    auto state = call.state<LibraryWatcherState>();
    std::lock_guard lock(state->mutex);
    // Moving the handle out leaves the state without a watcher, so no one else can stop the same
    // one. The folder is copied under the same lock, so the two belong together.
    stopped = std::move(state->watcher);
    root = state->library_path;
  }
  const bool was_watching = stopped != nullptr;
  // The watcher is gone before the first row is removed, so it cannot add songs back while the
  // library is being cleared. Waiting with the lock held would block everyone else who needs this
  // state.
  stopped.reset();  // waits for the watcher's thread, outside the lock
  const std::string db_path = copy_db_path(*call.state<DbState>());
  // A connection that cannot be opened also counts as a failed clearing, so the watcher comes back
  // in that case too.
  Outcome answer = with_own_connection(call, [](Connection& conn) -> Outcome {
    TRY_ASSIGN(catalog::ClearReport report, catalog::clear_song_library(conn));
    nlohmann::ordered_json out;
    out["songs_removed"] = report.songs_removed;
    out["versions_removed"] = report.versions_removed;
    return JsonText{dump_json(out)};
  });
  // Nothing is started if nothing was running before, and after a successful clearing the watcher
  // stays stopped. The answer remains the clearing's own, whether or not the restart works.
  if (!answer.ok() && was_watching && root) restart_watcher(call, restart, durations, db_path, *root);
  return answer;
}

}  // namespace

// The names are what the windows call, so changing one here breaks its callers.
void install_version_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations,
                              WatcherRestart restart) {
  bodies.set_blocking("set_version_default_cmd", set_version_default_cmd);
  bodies.set_blocking("set_manufacturer_prefs_cmd", set_manufacturer_prefs_cmd);
  bodies.set_blocking("override_song_version_cmd", override_song_version_cmd);
  bodies.set_blocking("get_version_counts_cmd", get_version_counts_cmd);
  bodies.set_blocking("get_song_versions_cmd", get_song_versions_cmd);
  bodies.set_blocking("get_versions_for_song_cmd", get_versions_for_song_cmd);
  bodies.set_blocking("get_versions_for_title_cmd", get_versions_for_title_cmd);
  bodies.set_blocking("get_duplicate_groups_cmd", get_duplicate_groups_cmd);
  bodies.set_blocking("get_exact_duplicates_cmd", get_exact_duplicates_cmd);
  bodies.set_blocking("get_redundant_extra_paths_cmd", get_redundant_extra_paths_cmd);
  bodies.set_blocking("get_near_duplicates_cmd", get_near_duplicates_cmd);
  bodies.set_blocking("dismiss_near_duplicate_cmd", dismiss_near_duplicate_cmd);
  bodies.set_blocking("merge_near_duplicate_cmd", merge_near_duplicate_cmd);
  bodies.set_blocking("get_artist_variants_cmd", get_artist_variants_cmd);
  bodies.set_blocking("rename_artist_cmd", rename_artist_cmd);
  bodies.set_blocking("export_songbook_cmd", export_songbook_cmd);
  bodies.set_blocking("get_library_stats_cmd", get_library_stats_cmd);
  // This body needs more than the call, so the lambda holds its own copies of the shared cache and
  // the restart settings, which last as long as the installed command.
  bodies.set_blocking("clear_song_library_cmd", [durations, restart](CommandCall& call) -> Outcome {
    return clear_song_library_cmd(call, restart, durations);
  });
}

}  // namespace tunevane::app
