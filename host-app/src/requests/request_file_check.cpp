#include "host-app/requests/request_file_check.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/library_paths.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/schema.hpp"
#include "catalog/song.hpp"
#include "catalog/song_removal.hpp"
#include "catalog/song_writes.hpp"
#include "common/text.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMovedText = "the file was moved to the Quarantine folder";
constexpr std::string_view kNotMovedText = "the file could not be quarantined (outside the library folder)";
constexpr std::string_view kCorruptReason = "corrupt";

bool is_zip(std::string_view path) { return path.size() >= 4 && ends_with_ascii_ci(path, ".zip"); }

// A file that could not even be opened says nothing about its content.
bool is_passing_failure(std::string_view reason) { return reason.starts_with("cannot open: "); }

Result<std::vector<catalog::Song>> get_song_versions(catalog::Connection& conn, int64_t group_id) {
  DB_TRY_ASSIGN(catalog::Statement stmt,
                conn.prepare(fmt::format("SELECT {} FROM songs WHERE version_group_id = ? "
                                         "ORDER BY is_default_version DESC, id ASC",
                                         catalog::kSongColumns)));
  stmt.bind(1, group_id);
  return catalog::collect_song_rows(stmt);
}

// What the catalog clean-up really did, and the versions that may stand in.
struct Cleanup {
  std::string outcome;  // " and removed from the library", or what happened instead
  std::vector<catalog::Song> alternates;
};

Cleanup clean_catalog(DbState& db, const std::string& requested) {
  std::lock_guard lock(db.mutex());
  Result<catalog::Connection*> conn = db.connection();
  if (!conn.ok()) return {fmt::format(" but could not be removed from the library ({})", conn.error()), {}};
  Cleanup cleanup;
  Result<std::optional<catalog::Song>> song = catalog::find_song_by_filepath(**conn, requested);
  if (song.ok() && *song && (*song)->version_group_id > 0) {
    Result<std::vector<catalog::Song>> versions = get_song_versions(**conn, (*song)->version_group_id);
    if (versions.ok())
      for (catalog::Song& v : *versions)
        if (v.filepath != (*song)->filepath) cleanup.alternates.push_back(std::move(v));
  }
  Result<bool> deleted = catalog::delete_song_by_filepath(**conn, requested);
  if (!deleted.ok())
    cleanup.outcome = fmt::format(" but could not be removed from the library ({})", deleted.error());
  else if (!*deleted)
    cleanup.outcome = " and had no catalog entry to remove";
  else
    cleanup.outcome = " and removed from the library";
  (void)catalog::cleanup_versions_tx(**conn);
  return cleanup;
}

// Links and ".." are settled on both sides first, so a path that only looks inside the
// library (or only looks outside it) is judged by where the file really is.
std::string_view quarantine(const std::optional<std::string>& root, const std::string& resolved) {
  if (!root) return kNotMovedText;
  std::error_code ec;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec) return kNotMovedText;
  const fs::path real_file = fs::canonical(resolved, ec);
  if (ec) return kNotMovedText;
  std::optional<std::string> rel = catalog::path_below_root(real_file.string(), real_root.string());
  if (!rel || rel->empty()) return kNotMovedText;
  catalog::QuarantineReport report = catalog::quarantine_files(real_root, {*rel}, std::string(kCorruptReason));
  return report.moved.empty() ? kNotMovedText : kMovedText;
}

std::optional<std::pair<std::string, const catalog::Song*>> first_working(const std::vector<catalog::Song>& alternates,
                                                                         const std::optional<std::string>& root) {
  for (const catalog::Song& alt : alternates) {
    Result<std::string> path = catalog::resolve_song_path(alt.filepath, root);
    if (!path.ok()) continue;
    if (is_zip(*path) && !catalog::check_song_zip(*path).ok()) continue;
    return std::make_pair(*path, &alt);
  }
  return std::nullopt;
}

void emit_notice(App& app, const RequestFile& file, const std::string& message) {
  nlohmann::ordered_json payload;
  payload["title"] = file.title;
  payload["artist"] = file.artist;
  payload["message"] = message;
  app.emit_json_text(kQueueVerifyNoticeEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

Result<std::string> verify_request_file(App& app, DbState& db, const std::optional<std::string>& library_root,
                                        const RequestFile& file) {
  if (!is_zip(file.resolved)) return file.resolved;
  std::error_code ec;
  Status check = fs::is_regular_file(file.resolved, ec) ? catalog::check_song_zip(file.resolved)
                                                        : Status(Error{"cannot open: not a regular file"});
  if (check.ok()) return file.resolved;
  const std::string& reason = check.error();

  if (is_passing_failure(reason)) {
    std::string message = fmt::format(
        "Couldn\u2019t read \u201c{} - {}\u201d ({}) \u2014 the file was left in the library. Check that it can be "
        "read and try again.",
        file.artist, file.title, reason);
    emit_notice(app, file, message);
    return Error{message};
  }

  Cleanup cleanup = clean_catalog(db, file.requested);
  const std::string_view moved = quarantine(library_root, file.resolved);
  auto chosen = first_working(cleanup.alternates, library_root);
  std::string message =
      chosen ? fmt::format("Bad file for \u201c{} - {}\u201d ({}) \u2014 {}{}. Queued the {} version instead.",
                           file.artist, file.title, reason, moved, cleanup.outcome, chosen->second->manufacturer_code)
             : fmt::format("\u201c{} - {}\u201d failed its file check ({}) \u2014 {}{}. No working alternate version is "
                           "available.",
                           file.artist, file.title, reason, moved, cleanup.outcome);
  emit_notice(app, file, message);
  if (chosen) return chosen->first;
  return Error{message};
}

}  // namespace tunevane::app
