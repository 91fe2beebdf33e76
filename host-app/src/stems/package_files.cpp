/*
 * Fetches a job's song package from the service and keeps it in the library's stem folder or, for
 * review, in a pending folder beside the database. A download streams to a temporary file, is
 * checked, gets its final name and is then recorded in the catalog database. Later calls find the
 * file again by trying the names the database knows, in the library first and then among the held
 * files; the preview, the move into the library and the discard all start from that search.
 * Download, move and discard hold the job's package lock while they change its files.
 */
#include "stems/package_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "audio-engine/karaoke_source.hpp"
#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"
#include "common/file_moves.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/playback/command_fades.hpp"
#include "host-app/states/audio_state.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stems/package_rewrite.hpp"
#include "stems/track_naming.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoLibrary =
    "No karaoke library folder is set — scan your library first (Library tab → Choose Folder…)";

// File names on disk may be arbitrary bytes, while messages and JSON answers need valid UTF-8. The
// result is for showing; files here are opened through the path itself.
std::string text_of(const fs::path& path) { return to_valid_utf8(path.string()); }

// Accepts a name only if joining it to a folder stays directly inside that folder: "out.zip"
// passes, "../out.zip" is refused for its slash. Names from the service and from the database both
// go through this before they are used to look for a file.
bool safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Asks about the name itself without following a link, so a symbolic link whose target is gone
// still counts as taken.
bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For clean-up after another result is already decided: a failed removal is dropped so that it
// can't hide the first error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Changes an existing row and adds none: for a job without a row in qb_track_meta the update
// matches nothing and still succeeds. record_local_file covers those jobs.
Status update_saved_name(catalog::Connection& conn, const std::string& job_id, const std::string& name) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare("UPDATE qb_track_meta SET saved_name = ?2 WHERE job_id = ?1"));
  stmt.bind(1, job_id).bind(2, name);
  return stmt.run();
}

}  // namespace

// Takes the part of "output_key" after the last slash: "a/b/out.zip" gives "out.zip", and "a/b/"
// gives an empty name, which is refused. No value means the job has no usable output, which
// download_package reports as not ready yet.
std::optional<std::string> remote_file_name(const nlohmann::json& job) {
  if (!job.is_object()) return std::nullopt;
  auto key = job.find("output_key");
  if (key == job.end() || !key->is_string()) return std::nullopt;
  const std::string& text = key->get_ref<const std::string&>();
  const size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!safe_name(name)) return std::nullopt;
  return name;
}

namespace {

// Puts a finished temporary file at `target`: over the file there when `replace`,
// otherwise under the first free numbered name. The final path.
Result<fs::path> place_file(const fs::path& temp, const fs::path& target, bool replace) {
  if (replace) {
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
      // Kept before the clean-up, whose own system calls may overwrite errno.
      const int err = errno;
      remove_quietly(temp);
      return make_error(fmt::format("Could not save {}: {}", text_of(target), std::strerror(err)));
    }
    return target;
  }
  // Another program can take the free name between the search and the rename. The rename then
  // refuses with TargetExists and the search runs again; any other failure ends the loop and
  // removes the temporary file.
  for (;;) {
    std::optional<fs::path> free = unique_target_path(target.parent_path(), target.filename().string());
    if (!free) {
      remove_quietly(temp);
      return make_error(fmt::format("Could not save {}: every numbered name is taken", text_of(target)));
    }
    MoveOutcome moved = rename_no_replace(temp, *free);
    if (moved.ok()) return *free;
    if (moved.failure != MoveFailure::TargetExists) {
      remove_quietly(temp);
      return make_error(fmt::format("Could not save {}: {}", text_of(*free), moved.error));
    }
  }
}

// A package goes where the library's scan and the player will find it only when it is a
// song they can use: a zip whose CD+G and audio members are there, whole, and within
// what the player takes. Anything else is the service's fault and is kept nowhere.
Status check_package(const fs::path& file) {
  if (Status usable = catalog::check_song_zip(file); !usable.ok()) return usable;
  Result<audio::KaraokeSource> playable = audio::open_zip_karaoke_pair(file);
  if (!playable.ok()) return std::move(playable).take_error();
  return ok_status();
}

// The database path and library root as they were when a call began, so the whole call works on
// the same pair even if the settings change meanwhile. The root is absent when no library folder
// is set.
struct Locations {
  std::string db_path;
  std::optional<std::string> root;
};

Locations locations(DbState& db, LibraryWatcherState& watcher) {
  Locations out;
  out.db_path = copy_db_path(db);
  out.root = current_library_root(watcher, db);
  return out;
}

}  // namespace

// Remembers the last file name under which a job's package was saved, also for jobs that have no
// qb_track_meta row. The functions that use the table create it first, so none depends on another
// having run.
Status ensure_local_files_table(catalog::Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS qb_local_files (\n"
      "            job_id TEXT PRIMARY KEY,\n"
      "            name   TEXT NOT NULL\n"
      "        )");
}

// Keeps one row per job: a second save under another name replaces the first name rather than
// adding to it.
Status record_local_file(catalog::Connection& conn, const std::string& job_id, const std::string& name) {
  TRY(ensure_local_files_table(conn));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare("INSERT INTO qb_local_files (job_id, name) VALUES (?1, ?2)\n"
                                                   "         ON CONFLICT(job_id) DO UPDATE SET name = excluded.name"));
  stmt.bind(1, job_id).bind(2, name);
  return stmt.run();
}

// Lists the names a job's package may have on disk: the one its present title gives, the one last
// saved to the library, and the one last recorded for either folder. A file saved before a title
// change is still found through the later two. The list may hold duplicates, which only cost a
// repeated look, and is empty for an unknown job.
Result<std::vector<std::string>> candidate_names(catalog::Connection& conn, const std::string& job_id) {
  TRY(ensure_local_files_table(conn));
  std::vector<std::string> names;
  TRY_ASSIGN(std::optional<TrackRow> row, read_track_row(conn, job_id));
  if (row) {
    names.push_back(package_file_name(row->seq, row->artist, row->title));
    if (row->saved_name) names.push_back(*row->saved_name);
  }
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare("SELECT name FROM qb_local_files WHERE job_id = ?1"));
  stmt.bind(1, job_id);
  TRY_ASSIGN(bool found, stmt.step());
  if (found) names.push_back(stmt.column_text(0));
  return names;
}

// Tries every name in the library before any name in the pending folder, so a library copy wins
// even when it matches the last name and a held copy matches the first. Without a library folder
// just the pending one is searched; with no match the result is a default LocalPackage.
LocalPackage find_local_package(const std::vector<std::string>& names, const std::optional<fs::path>& library_folder,
                                const fs::path& pending) {
  auto look = [&names](const fs::path& folder) -> std::optional<fs::path> {
    for (const std::string& name : names) {
      if (!safe_name(name)) continue;
      // With an error code, a missing or unreadable folder counts as "not found" instead of
      // throwing.
      std::error_code ec;
      fs::path path = folder / name;
      if (fs::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
  };
  if (library_folder)
    if (auto found = look(*library_folder)) return {PackagePlace::Library, *found};
  if (auto found = look(pending)) return {PackagePlace::Pending, *found};
  return {};
}

// Depends on the database path alone, so held packages stay findable when the library folder
// changes or isn't set. A bare file name without a folder gives a path relative to the working
// directory.
fs::path pending_folder(const std::string& db_path) {
  fs::path parent = fs::path(db_path).parent_path();
  return parent.empty() ? fs::path(kPendingFolder) : parent / kPendingFolder;
}

// Passing no root leaves the library out of the search; download_package uses this to ask for the
// held copy alone.
Result<LocalPackage> locate_local_package(const std::string& db_path, const std::optional<std::string>& root,
                                          const std::string& job_id) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::vector<std::string> names, candidate_names(conn, job_id));
  std::optional<fs::path> library;
  if (root) library = fs::path(*root) / kLibraryStemFolder;
  return find_local_package(names, library, pending_folder(db_path));
}

// Returns the plain name if it is free, else counts from 2 to 999: "song.zip" becomes "song
// (2).zip", then "song (3).zip". The result reserves nothing, so callers must move with a call
// that refuses to replace and be ready to ask again.
std::optional<fs::path> unique_target_path(const fs::path& folder, const std::string& name) {
  if (!exists_at(folder / name)) return folder / name;
  std::string stem = name;
  std::optional<std::string> ext;
  const size_t dot = name.rfind('.');
  // A dot in first place starts a name, not an extension: ".song" is numbered as ".song (2)".
  if (name != ".." && dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  for (int n = 2; n <= 999; ++n) {
    fs::path path = folder / (ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n));
    if (!exists_at(path)) return path;
  }
  return std::nullopt;
}

// Returns an error when the request itself fails; a bad status, an oversized answer and read or
// write failures come back inside StreamedFile, so the caller can word each one. After a full
// success the file at `temp` belongs to the caller, who must move or remove it.
Result<StreamedFile> stream_to_temp(const StemService& service, const std::string& key, const std::string& path,
                                    const fs::path& target, uint64_t max_bytes, mode_t mode) {
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, kDownloadCall));
  net::HttpRequest request;
  request.url = service_url(service, path);
  add_bearer(request, key);
  StreamedFile out;
  int fd = -1;
  uint64_t written = 0;
  net::BodySink sink = [&](long status, std::string_view chunk) -> Status {
    // The body of a refusal is kept as text, up to 64 KiB, and never reaches the disk: with 60 KiB
    // held, a 10 KiB chunk adds its first 4 KiB. Returning ok lets the rest of the answer run out.
    if (status < 200 || status > 299) {
      if (out.error_body.size() < 64 * 1024) out.error_body.append(chunk.substr(0, 64 * 1024 - out.error_body.size()));
      return ok_status();
    }
    // Created with the first chunk of a successful answer, so a refused request leaves no file
    // behind.
    if (fd < 0) {
      fd = create_temp_beside(target, mode, out.temp);
      if (fd < 0) {
        out.write_error = std::strerror(errno);
        return make_error(*out.write_error);
      }
    }
    // Tested before writing, so the file never grows past the limit; an answer of exactly
    // max_bytes is accepted.
    if (written + chunk.size() > max_bytes) {
      out.too_large = true;
      return make_error("the answer is larger than the program takes");
    }
    written += chunk.size();
    // One write may take less than it was given: if 10000 of 16384 bytes go out, the remaining
    // 6384 are tried next. An interrupted call is simply repeated.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.write_error = std::strerror(errno);
        return make_error(*out.write_error);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
  };
  Result<net::HttpResponse> response = client.send(request, sink);
  // Clearing the path tells the caller there is no file to deal with, and resetting the descriptor
  // keeps it from being closed twice.
  auto drop_temp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!out.temp.empty()) remove_quietly(out.temp);
    out.temp.clear();
  };
  // Looked at before the response, because the sink's own refusal ended the transfer and would
  // otherwise be reported as a failed request or body. The sink gets to the limit only on a 2xx
  // status, so 200 is set to carry the caller past its status test to `too_large`.
  if (out.too_large) {
    drop_temp();
    out.status = 200;
    return out;
  }
  if (!response.ok()) {
    drop_temp();
    return std::move(response).take_error();
  }
  out.status = response->status;
  if (out.status < 200 || out.status > 299) {
    drop_temp();
    return out;
  }
  if (response->body_failed) {
    // A body can fail because the sink could not write or because the connection broke. The write
    // error, if there is one, is the real cause, so the read error is filled in only without it.
    if (!out.write_error) out.read_error = response->body_error;
    drop_temp();
    return out;
  }
  // The sink makes the file on its first chunk, so an answer without one still needs its file
  // here; whether an empty package is acceptable is left to the caller's check.
  if (fd < 0) {  // an empty body
    fd = create_temp_beside(target, mode, out.temp);
    if (fd < 0) {
      out.write_error = std::strerror(errno);
      return out;
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    out.write_error = std::strerror(errno);
    fd = -1;
    drop_temp();
    return out;
  }
  return out;
}

Result<std::string> download_package(const StemContext& ctx, const std::string& job_id,
                                     const std::optional<std::string>& dest, DbState& db,
                                     LibraryWatcherState& watcher) {
  // Only the exact word "pending" holds the package for review; no destination, or any other,
  // means the library.
  const bool review = dest && *dest == "pending";
  TRY_ASSIGN(std::string key, read_api_key(ctx.secrets, ctx.service));
  const std::string db_path = copy_db_path(db);
  fs::path folder;
  if (review) {
    folder = pending_folder(db_path);
  } else {
    std::optional<std::string> root = current_library_root(watcher, db);
    if (!root) return make_error(kNoLibrary);
    folder = fs::path(*root) / kLibraryStemFolder;
  }
  TRY_ASSIGN(nlohmann::json job, authorised_call(ctx.secrets, ctx.service, "GET", job_path(job_id), kShortCall));
  // Needed even when the track's title will name the file: a job without a usable output name has
  // nothing to download yet.
  std::optional<std::string> remote = remote_file_name(job);
  if (!remote) return make_error("Track is not ready to download yet");

  // Held until the file is in place and its name recorded, so that a move or discard of the same
  // job can't run in between. `held` is declared before the lock object and so outlives it,
  // keeping the mutex alive until it is unlocked.
  std::shared_ptr<std::mutex> held = package_lock(job_id);
  std::unique_lock package(*held);
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::optional<TrackRow> row, read_track_row(conn, job_id));
  std::string file_name = row ? package_file_name(row->seq, row->artist, row->title) : *remote;
  // A track name is the job's own, so a file under it is an earlier copy of this
  // package. A service name ("out.zip") is shared by jobs: the job's earlier file, as
  // recorded, is replaced, and any other file of that name is left alone.
  bool replace = row.has_value();
  if (!replace) {
    TRY(ensure_local_files_table(conn));
    TRY_ASSIGN(catalog::Statement stmt, conn.prepare("SELECT name FROM qb_local_files WHERE job_id = ?1"));
    stmt.bind(1, job_id);
    TRY_ASSIGN(bool found, stmt.step());
    std::error_code ec;
    // The recorded name counts only if that file is in the folder chosen now. A job recorded as
    // "out (2).zip" replaces that file; if it is gone, the download starts from the service's name
    // and takes a free one.
    if (found && safe_name(stmt.column_text(0)) && fs::is_regular_file(folder / stmt.column_text(0), ec)) {
      file_name = stmt.column_text(0);
      replace = true;
    }
  }
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error(fmt::format("Could not create {}: {}", text_of(folder), ec.message()));
  }
  const fs::path target = folder / file_name;
  Result<StreamedFile> fetched = stream_to_temp(ctx.service, key, job_path(job_id, "/download"), target, kMaxPackageBytes);
  if (!fetched.ok()) return make_error(fmt::format("Download failed: {}", fetched.error()));
  // In this and the following failures stream_to_temp has already dropped its file, so there is
  // nothing to clean up. From the package check on, the temporary file is this function's to
  // remove or hand to place_file.
  if (fetched->status < 200 || fetched->status > 299)
    return make_error(fmt::format("Download failed (HTTP {})", fetched->status));
  if (fetched->too_large) return make_error("Download failed: the package is larger than 1 GiB");
  if (fetched->read_error) return make_error(fmt::format("Download failed: {}", *fetched->read_error));
  if (fetched->write_error) return make_error(fmt::format("Could not save {}: {}", text_of(target), *fetched->write_error));
  if (Status usable = check_package(fetched->temp); !usable.ok()) {
    remove_quietly(fetched->temp);
    return make_error(fmt::format("The service sent a damaged package ({}); nothing was saved. Try the download again.",
                                  usable.error()));
  }
  TRY_ASSIGN(fs::path saved, place_file(fetched->temp, target, replace));
  // Taken from the path really used, which may be numbered: recording "out.zip" when the file
  // became "out (2).zip" would point later searches at another job's package.
  const std::string saved_name = saved.filename().string();

  TRY(record_local_file(conn, job_id, saved_name));
  // saved_name stands for the library copy, so a download for review leaves it as it was.
  if (!review) TRY(update_saved_name(conn, job_id, saved_name));
  // Read again so that the retitle uses the artist and title as they stand after the download, not
  // as they were before it.
  TRY_ASSIGN(row, read_track_row(conn, job_id));
  package.unlock();

  if (row) {
    RetitleRequest request{key, saved, row->artist, row->title, track_code(row->seq), job_id};
    if (review) {
      // For review the retitle runs before the call returns. Its failure is reported but does not
      // undo the download, since the package is already saved and recorded.
      if (Status s = import_package(ctx.service, request); !s.ok())
        report_retitle_failure(ctx.events.get(), request, "Quillbox retitle after download failed", s.error());
    } else {
      // The background job may outlive this call, so it gets its own copies of the service, the
      // request and the events handle instead of references into `ctx`.
      StemService service = ctx.service;
      ctx.detach([service, request, events = ctx.events]() mutable {
        retitle_in_background(service, std::move(request), "Quillbox retitle after download failed", events);
      });
    }
  }
  if (!review) {
    // The root is left out on purpose: with it, the search would stop at the library copy just
    // saved and never see an older held one, which is now superseded and removed.
    Result<LocalPackage> copy = locate_local_package(db_path, std::nullopt, job_id);
    if (copy.ok() && copy->place == PackagePlace::Pending) {
      // The same mutex as above, locked a second time in this call; it works only because the
      // first lock was released after the names were recorded.
      std::lock_guard again(*held);
      remove_quietly(copy->path);
    }
  }
  return text_of(saved);
}

// Maps job ids to "library" or "pending" according to the files found on disk now. Jobs known to
// the database but without a file are left out, and a job with copies in both places shows as
// "library".
Result<nlohmann::json> local_state(DbState& db, LibraryWatcherState& watcher) {
  Locations where = locations(db, watcher);
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(where.db_path));
  TRY(ensure_track_meta_table(conn));
  TRY(ensure_local_files_table(conn));
  // A job may be in both tables; the set makes it one lookup.
  std::set<std::string> ids;
  for (const char* sql : {"SELECT job_id FROM qb_track_meta", "SELECT job_id FROM qb_local_files"}) {
    TRY_ASSIGN(catalog::Statement stmt, conn.prepare(sql));
    for (;;) {
      Result<bool> row = stmt.step();
      if (!row.ok() || !*row) break;
      // SQLite allows NULL in a TEXT primary key, so rows without a text id are passed over.
      if (stmt.column_type(0) == SQLITE_TEXT) ids.insert(stmt.column_text(0));
    }
  }
  std::optional<fs::path> library;
  if (where.root) library = fs::path(*where.root) / kLibraryStemFolder;
  const fs::path pending = pending_folder(where.db_path);
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& id : ids) {
    TRY_ASSIGN(std::vector<std::string> names, candidate_names(conn, id));
    LocalPackage found = find_local_package(names, library, pending);
    if (found.place == PackagePlace::Pending) out[id] = "pending";
    if (found.place == PackagePlace::Library) out[id] = "library";
  }
  return out;
}

// Fails also when the job has a library copy, since the search prefers that one and the track then
// no longer counts as waiting.
Result<std::string> pending_path(DbState& db, LibraryWatcherState& watcher, const std::string& job_id) {
  Locations where = locations(db, watcher);
  TRY_ASSIGN(LocalPackage found, locate_local_package(where.db_path, where.root, job_id));
  if (found.place != PackagePlace::Pending)
    return make_error("This track isn't waiting for review — download it for review first");
  return text_of(found.path);
}

Status preview_pending(DbState& db, LibraryWatcherState& watcher, AudioState& audio, const std::string& job_id) {
  Locations where = locations(db, watcher);
  TRY_ASSIGN(LocalPackage found, locate_local_package(where.db_path, where.root, job_id));
  if (found.place != PackagePlace::Pending) return make_error("This track isn't waiting for review");
  AudioCommand::Play play;
  play.path = found.path.string();
  // The package is heard as it came: no crossfade, no pitch shift, normal speed.
  play.crossfade_secs = 0.0;
  play.pitch = 0.0f;
  play.tempo = 1.0f;
  // Outside the rotation: its end completes no turn and counts nothing.
  play.preview = true;
  end_running_fades(audio);
  if (audio.commands.send(AudioCommand(std::move(play))) != SendStatus::Sent)
    return make_error("Audio thread unavailable: sending on a closed channel");
  return ok_status();
}

Result<std::string> add_pending_to_library(const StemContext& ctx, DbState& db, LibraryWatcherState& watcher,
                                           const std::string& job_id) {
  Locations where = locations(db, watcher);
  if (!where.root) return make_error(kNoLibrary);
  // Locked before the search, so the file found can't be moved or discarded by another call for
  // this job before it is moved here.
  std::shared_ptr<std::mutex> held = package_lock(job_id);
  std::unique_lock package(*held);
  TRY_ASSIGN(LocalPackage found, locate_local_package(where.db_path, where.root, job_id));
  if (found.place == PackagePlace::None) return make_error("Nothing is waiting for review for this track");
  // Already there: the call answers with the existing path and moves nothing, so repeating it does
  // no harm.
  if (found.place == PackagePlace::Library) return text_of(found.path);
  const std::string pending_name = found.path.filename().string();
  if (pending_name.empty()) return make_error("Held file has no name");
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(where.db_path));
  TRY_ASSIGN(std::optional<TrackRow> row, read_track_row(conn, job_id));
  // Built from the present row, so a title changed during review names the library file; a job
  // without a row keeps the name it was held under.
  const std::string target_name = row ? package_file_name(row->seq, row->artist, row->title) : pending_name;
  const fs::path folder = fs::path(*where.root) / kLibraryStemFolder;
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error(fmt::format("Could not create {}: {}", text_of(folder), ec.message()));
  }
  // A file that appears under the chosen name meanwhile is never replaced: the move is
  // refused and the next free name taken.
  fs::path target;
  for (;;) {
    std::optional<fs::path> free = unique_target_path(folder, target_name);
    if (!free) return make_error(fmt::format("Could not copy to {}: every numbered name is taken", text_of(folder / target_name)));
    // The library may be on another disk than the pending folder, where a plain rename can't work;
    // this move may copy and then remove the source.
    MoveOutcome moved = move_no_replace(found.path, *free);
    if (moved.ok()) {
      target = *free;
      break;
    }
    if (moved.failure == MoveFailure::TargetExists) continue;
    if (moved.copied_but_kept_source)
      return make_error(fmt::format("Copied, but could not remove {}: {}", text_of(found.path), moved.error));
    return make_error(fmt::format("Could not copy to {}: {}", text_of(*free), moved.error));
  }
  const std::string final_name = target.filename().string();
  // Both records take the final, perhaps numbered, name, so that later searches find the file even
  // after another title change.
  TRY(record_local_file(conn, job_id, final_name));
  TRY(update_saved_name(conn, job_id, final_name));
  package.unlock();
  // A file that keeps its name needs no new retitle here. When one is due, the key is read only
  // now, so the move itself works without a key and a missing one merely skips the retitle.
  if (row && final_name != pending_name) {
    Result<std::string> key = read_api_key(ctx.secrets, ctx.service);
    if (key.ok()) {
      RetitleRequest request{*key, target, row->artist, row->title, track_code(row->seq), job_id};
      StemService service = ctx.service;
      ctx.detach([service, request, events = ctx.events]() mutable {
        retitle_in_background(service, std::move(request), "Quillbox retitle after add failed", events);
      });
    }
  }
  return text_of(target);
}

// Deletes a held copy and nothing else: a job with a library copy, or with no file, is left alone
// and counts as done.
Status discard_pending(DbState& db, LibraryWatcherState& watcher, const std::string& job_id) {
  Locations where = locations(db, watcher);
  std::shared_ptr<std::mutex> held = package_lock(job_id);
  std::lock_guard package(*held);
  TRY_ASSIGN(LocalPackage found, locate_local_package(where.db_path, where.root, job_id));
  if (found.place != PackagePlace::Pending) return ok_status();
  std::error_code ec;
  // A file already gone sets no error, so it too counts as discarded; just a real failure to
  // delete is reported.
  fs::remove(found.path, ec);
  if (ec) return make_error(fmt::format("Could not delete {}: {}", text_of(found.path), ec.message()));
  return ok_status();
}

}  // namespace tunevane::app
