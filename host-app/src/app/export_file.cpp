/*
 * Decides where an export may be written and puts it there without leaving a half-written file.
 * export_destination resolves the links in the requested name and refuses protected folders; its
 * result is the path for the write functions. These look again at what stands there, then either
 * write bytes, let a callback fill a temporary file, or move a finished one into place.
 */
#include "host-app/export_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/leftovers.hpp"
#include "host-app/backup/automatic_backup.hpp"
#include "host-app/backup/backup_folder.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link that leads nowhere";
  return "no plain file";
}

// What stands at an export's file, if anything, may be replaced: a plain file of one name.
Status replaceable(std::string_view dest, const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return Error{fmt::format("{} is {}, not a file; choose a file name to write to.", dest, kind_of(st.st_mode))};
  // A new file in its place would leave the other names with the old content.
  if (st.st_nlink > 1)
    return Error{fmt::format("{} has other names (hard links); writing it anew would part them from it. Choose "
                             "another file, or remove its other names first.",
                             dest)};
  return ok_status();
}

// The mode of the file an export replaces; none when there is none yet.
Result<std::optional<mode_t>> replaced_mode(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // Only a missing file counts as new; any other failure, such as a forbidden folder, stops the
    // export.
    if (errno == ENOENT) return std::optional<mode_t>();
    return Error{std::strerror(errno)};
  }
  TRY(replaceable(file.string(), st));
  return std::optional<mode_t>(st.st_mode & 0777);
}

// Links are followed by hand because the last one may point at a file that does not
// exist yet, which canonical() will not resolve; its parent's links are then resolved.
fs::path follow_links(const fs::path& dest) {
  std::error_code ec;
  fs::path p = fs::absolute(dest, ec);
  if (ec) p = dest;
  // The limit of 40 hops ends a loop of links that point at each other.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own folder: /a/link to ../b/out becomes
    // /a/../b/out, which is tidied below.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

std::optional<fs::path> canonical_folder(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  return follow_links(folder);
}

// Compares whole path components, so /data/show2 is not inside /data/show. Both paths must already
// be resolved, as links are not looked at here.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// A replaced file keeps its mode; a new one is readable as the umask allows.
Result<AtomicWriteOptions> export_options(const fs::path& file) {
  TRY_ASSIGN(std::optional<mode_t> kept, replaced_mode(file));
  AtomicWriteOptions options;
  // A new file starts from 0666 less the umask, so 022 gives 0644; a kept mode is applied without
  // the umask.
  options.mode = kept.value_or(0666);
  options.apply_umask = !kept;
  options.os_error = [](std::string_view, const fs::path&, int err) { return Error{std::strerror(err)}; };
  return options;
}

Error refused_backup_folder(const std::string& dest, const fs::path& folder) {
  return Error{fmt::format("{} is inside a backup folder ({}), whose files an export would damage; choose a place "
                           "outside it.",
                           dest, folder.string())};
}

// Flushes the folder entry, without which a rename could be lost in a power cut.
Status sync_folder_of(const fs::path& file) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder and answer with these two codes; that does not fail the
  // export.
  if (rc != 0 && err != EINVAL && err != EROFS) return Error{std::strerror(err)};
  return ok_status();
}

}  // namespace

// Returns the protected folder that dest falls in, or nothing. The catalog's folder is checked
// besides the data folder because the database, once its links are followed, may lie elsewhere.
std::optional<fs::path> data_folder_holding(const App& app, const std::string& db_path, const std::string& dest) {
  const fs::path file = follow_links(dest);
  std::vector<fs::path> protected_folders;
  if (auto data = canonical_folder(app.paths().data_dir)) protected_folders.push_back(*data);
  if (!db_path.empty()) protected_folders.push_back(follow_links(db_path).parent_path());
  for (const fs::path& folder : protected_folders)
    if (inside(file, folder)) return folder;
  return std::nullopt;
}

Result<fs::path> export_destination(const App& app, const std::string& db_path, const std::string& dest) {
  if (dest.empty()) return Error{"No file was named to write to."};
  if (std::optional<fs::path> own = data_folder_holding(app, db_path, dest))
    return Error{fmt::format("{} is inside the program's data folder ({}), which holds the song catalog and the "
                             "saved show; choose a place outside it.",
                             dest, own->string())};
  const fs::path file = follow_links(dest);
  const fs::path folder = file.parent_path();
  if (backup::peek_backup_manifest(folder) || backup::is_automatic_backup_folder(folder))
    return refused_backup_folder(dest, folder);
  struct stat st {};
  // A failed lstat passes here; replaced_mode meets it again at the write and reports anything but
  // a missing file.
  if (::lstat(file.c_str(), &st) == 0) TRY(replaceable(dest, st));
  return file;
}

// Expects the path from export_destination. The mode is read anew here because the file may have
// changed since that check.
Status write_export_file(const fs::path& file, std::string_view bytes) {
  sweep_export_leftovers(file);
  TRY_ASSIGN(AtomicWriteOptions options, export_options(file));
  return write_file_atomically(file, bytes, options);
}

Status fill_export_file(const fs::path& file, const std::function<Status(const fs::path& temp)>& fill) {
  sweep_export_leftovers(file);
  TRY_ASSIGN(AtomicWriteOptions options, export_options(file));
  return replace_file_atomically(file, fill, options);
}

// Takes over temp: every failure up to the rename deletes it. Both paths must be on one file
// system, or the rename fails. An error from the last step means the new file is in place but its
// folder could not be synced.
Status place_export_file(const fs::path& temp, const fs::path& file) {
  auto fail = [&temp](Error e) -> Status {
    ::unlink(temp.c_str());
    return e;
  };
  Result<AtomicWriteOptions> options = export_options(file);
  if (!options.ok()) return fail(std::move(options).take_error());
  // fchmod ignores the umask, so it is taken off by hand.
  const mode_t mode = options->apply_umask ? options->mode & ~current_umask() : options->mode;
  // O_NOFOLLOW makes a link at temp an error, so the mode is not set on some other file.
  int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error{std::strerror(errno)});
  // Set before the rename, so the file never appears under its final name with the temporary's
  // mode.
  const int rc = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error{std::strerror(err)});
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(Error{std::strerror(errno)});
  return sync_folder_of(file);
}

// The result is dropped on purpose: a failed sweep must not stop the export.
void sweep_export_leftovers(const fs::path& file) { (void)sweep_temporaries_of(file, process_start_time()); }

}  // namespace tunevane::app
