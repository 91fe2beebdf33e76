/*
 * Writes a backup folder, checks one before it is used, and supplies the file steps for putting
 * one back. create_backup takes a new folder, copies the catalog and strips the API keys from the
 * copy, adds the session if there is one and the allowed preferences, then hashes the results and
 * writes the manifest last. A folder whose making broke off therefore has no complete manifest,
 * and read_backup_manifest refuses it. Reading goes the other way: manifest, format version, then
 * the name, kind and checksum of each listed file. Failures come back as Status or Result values.
 */
#include "host-app/backup/backup_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "host-app/secret_store.hpp"

#ifndef TUNEVANE_APP_VERSION
#error "the build names the program's version"
#endif

namespace tunevane::app::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using persistence::os_error_text;

// The only preference keys a backup keeps, compared exactly. A new preference is left out of
// backups until its key is added here.
constexpr std::string_view kAllowedPreferences[] = {
    "app-theme", "tunevane-accepting-requests", "tunevane-audio-device", "tunevane-auto-advance",
    "tunevane-auto-approve", "tunevane-layout-player-h", "tunevane-layout-rot-w", "tunevane-layout-search-pct",
    "tunevane-keyboard-shortcuts", "tunevane-lyrics-scale", "tunevane-lyrics-show-ondeck", "tunevane-lyrics-show-queue",
    "tunevane-lyrics-stretch", "tunevane-lyrics-upcoming-count", "tunevane-network-ip", "tunevane-rotation-display-scale",
    "tunevane-rotation-ticker-secs", "tunevane-selected-gig-id", "tunevane-singer-order", "tunevane-warn-interrupt",
    "host-hidden-photo-accounts", "host-new-returning-rotation", "host-new-returning-ratio",
    "host-new-returning-direction", "host-queue-display-mode", "host-queue-show-photos", "setting_cooldown_hours",
    "setting_crossfade_secs", "setting_duplicate_mode", "tunevane-rotation-ticker-messages",
    "setting_break_track_library_path", "tunevane-ui-scale",
};

// 1,048,576 bytes per read, so hashing a large catalog takes no more memory than hashing a small
// one.
constexpr size_t kDigestBlock = 1 << 20;

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// Also true for a link to a regular file; a caller that must refuse links asks is_symbolic_link as
// well.
bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symbolic_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link whose target is gone still counts as existing here, since it still occupies the name.
bool exists_without_following(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes a small file whole; created or truncated. The I/O error's text alone on failure.
Status write_whole_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The mode applies only when the file is created, and the umask narrows it; a file already there
  // keeps its own mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{os_error_text(errno)};
  size_t done = 0;
  // write may take fewer bytes than offered. With 10 bytes and 4 taken, the next round offers the
  // 6 from offset 4. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it. The code is saved before close,
      // which may overwrite errno.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Error{os_error_text(err)};
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Error{os_error_text(errno)};
  return ok_status();
}

// Copies content and permission bits (narrowed to 0600 for private copies).
Status copy_file_with_mode(const fs::path& from, const fs::path& to, bool private_file) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{os_error_text(ec.value())};
  if (private_file && ::chmod(to.c_str(), 0600) != 0) return Error{os_error_text(errno)};
  return ok_status();
}

// The folder is taken by creating it: a name someone else created meanwhile fails with
// EEXIST, and the next counter is tried.
Result<fs::path> reserve_backup_folder(const fs::path& dest_dir, int64_t seconds, mode_t mode) {
  // Tries the plain name first, then counters: the prefix with 1700000000, then 1700000000-1, then
  // 1700000000-2. name_order reads these same parts back.
  for (uint64_t n = 0;; ++n) {
    std::string name = n == 0 ? fmt::format("{}{}", kBackupFolderPrefix, seconds)
                              : fmt::format("{}{}-{}", kBackupFolderPrefix, seconds, n);
    fs::path candidate = dest_dir / name;
    // Only saves a pointless mkdir; the mkdir below is what decides who owns the name.
    if (exists_without_following(candidate)) continue;
    if (::mkdir(candidate.c_str(), mode) == 0) {
      // The umask can take bits away from mkdir's mode; chmod sets exactly 0700.
      if (mode == 0700) ::chmod(candidate.c_str(), 0700);
      return candidate;
    }
    // Only a taken name is worth another counter. Any other error, such as a destination that
    // can't be written, would repeat forever.
    if (errno != EEXIST) return Error{os_error_text(errno)};
  }
}

// An API key an older version kept in the catalog's settings must not travel in a
// backup: the row is deleted with secure deletion, so its bytes are overwritten on the
// page and not merely unlinked.
Status wipe_secret_rows_of(const fs::path& db_copy) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_copy.string()));
  // A catalog without the settings table has nothing to wipe, and the next query would fail on it.
  TRY_ASSIGN(std::optional<int64_t> has_table,
             conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'app_settings'"));
  if (!has_table || *has_table == 0) return ok_status();
  TRY_ASSIGN(std::optional<int64_t> rows,
             conn.query_int64("SELECT COUNT(*) FROM app_settings WHERE key IN ('quillbox_api_key', 'acoustid_client_key')"));
  // With no such rows the copy is left unwritten.
  if (!rows || *rows == 0) return ok_status();
  // secure_delete is a setting of the connection, so it must be set on this one and before the
  // DELETE.
  return conn.exec("PRAGMA secure_delete = ON;"
                   "DELETE FROM app_settings WHERE key IN ('quillbox_api_key', 'acoustid_client_key');");
}

// Reads the live catalog through a connection of its own and has SQLite write the copy.
Status copy_catalog(const fs::path& db_path, const fs::path& target, bool private_file) {
  if (private_file) {
    // VACUUM INTO accepts an empty file, and then keeps its mode.
    if (Status s = write_whole_file(target, "", 0600); !s.ok()) return s;
  }
  Result<catalog::Connection> conn = catalog::Connection::open(db_path.string());
  if (!conn.ok()) return Error{fmt::format("Failed to open catalog: {}", conn.error())};
  // VACUUM INTO copies one consistent state of the database, including pages still in a
  // write-ahead log, which a plain file copy could miss or catch half written. The target must be
  // absent or empty, and in a newly reserved folder it is.
  Result<catalog::Statement> stmt = conn->prepare("VACUUM INTO ?1");
  if (!stmt.ok()) return Error{fmt::format("Catalog backup failed: {}", stmt.error())};
  // Bound as a parameter, so a quote in the path needs no escaping.
  stmt->bind(1, path_text(target));
  if (Status s = stmt->run(); !s.ok()) return Error{fmt::format("Catalog backup failed: {}", s.error())};
  return ok_status();
}

std::string corrupt(std::string_view what) { return fmt::format("Corrupt manifest: {}", what); }

// A missing field is an error and not a default, so an incomplete manifest is refused whole.
template <typename T>
Result<T> required_integer(const ordered_json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return Error{fmt::format("missing field `{}`", key)};
  return json_integer<T>(*it, key);
}

Result<std::string> required_text(const ordered_json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return Error{fmt::format("missing field `{}`", key)};
  if (!it->is_string()) return Error{json_wrong_type_text(key, "a string", *it)};
  return it->get<std::string>();
}

// Checks shape and types only; checksums and the format version are for read_backup_manifest to
// judge. Keys it doesn't know are ignored.
Result<BackupManifest> parse_manifest(std::string_view text) {
  TRY_ASSIGN(ordered_json root, read_json(text));
  if (!root.is_object()) return Error{json_wrong_type_text("manifest", "an object", root)};
  BackupManifest m;
  TRY_ASSIGN(m.format_version, required_integer<uint32_t>(root, "format_version"));
  TRY_ASSIGN(m.app_version, required_text(root, "app_version"));
  TRY_ASSIGN(m.created_at, required_integer<int64_t>(root, "created_at"));
  auto files = root.find("files");
  if (files == root.end()) return Error{"missing field `files`"};
  if (!files->is_array()) return Error{json_wrong_type_text("files", "an array", *files)};
  for (const ordered_json& entry : *files) {
    if (!entry.is_object()) return Error{json_wrong_type_text("files entry", "an object", entry)};
    BackupFileEntry e;
    TRY_ASSIGN(e.name, required_text(entry, "name"));
    TRY_ASSIGN(e.sha256, required_text(entry, "sha256"));
    TRY_ASSIGN(e.bytes, required_integer<uint64_t>(entry, "bytes"));
    m.files.push_back(std::move(e));
  }
  auto automatic = root.find("automatic");
  // Optional: absent, or anything but a JSON true, reads as a manual backup. Pruning removes only
  // automatic ones, so a doubtful value keeps the backup.
  m.automatic = automatic != root.end() && automatic->is_boolean() && automatic->get<bool>();
  return m;
}

// A listed name that could leave the folder names no file of it.
bool names_a_file_of_the_folder(std::string_view name) {
  // A slash would allow names like "../x". A NUL byte would end the path early for the system
  // calls, so that the file opened isn't the one named.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// nullopt means the songs couldn't be counted, while 0 is a real count of an empty table. The copy
// is opened read-only because it has a checksum to keep.
std::optional<int64_t> count_songs(const fs::path& db_copy) {
  if (!is_regular_following_links(db_copy)) return std::nullopt;
  Result<catalog::Connection> conn = catalog::Connection::open_read_only(db_copy.string());
  if (!conn.ok()) return std::nullopt;
  Result<std::optional<int64_t>> n = conn->query_int64("SELECT COUNT(*) FROM songs");
  if (!n.ok() || !n->has_value()) return std::nullopt;
  return **n;
}

}  // namespace

// The whole file ends up in memory; catalogs go through sha256_file_hex instead, which reads in
// blocks.
Result<std::string> read_backup_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return Error{os_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// create_backup must call this before it hashes the copy, since deleting rows changes the file's
// bytes.
Status wipe_secret_settings(const fs::path& db_file) {
  if (Status s = wipe_secret_rows_of(db_file); !s.ok())
    return Error{fmt::format("Could not remove the API keys from {}: {}", path_text(db_file), s.error())};
  return ok_status();
}

std::string_view app_version() { return TUNEVANE_APP_VERSION; }

Preferences filter_frontend_preferences(Preferences preferences) {
  Preferences kept;
  for (auto& [key, value] : preferences) {
    if (std::find(std::begin(kAllowedPreferences), std::end(kAllowedPreferences), key) != std::end(kAllowedPreferences))
      kept.emplace(key, std::move(value));
  }
  return kept;
}

// Returns the digest together with the number of bytes that went into it.
Result<FileDigest> sha256_file_hex(const fs::path& path) {
  // Takes the error code as an argument, so calls made while building the message can't change it.
  auto failed = [&](int err) { return Error{fmt::format("Failed to read {}: {}", path_text(path), os_error_text(err))}; };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // Freed on every way out, including the early return on a read error.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(kDigestBlock);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
    // Counted from the bytes hashed, so size and digest describe the same read even if the file
    // changes meanwhile.
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  FileDigest out;
  out.bytes = total;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: the byte 0xaf gives 10 and 15, so "af". SHA-256's 32 bytes become
    // 64 lower-case characters, and the check in read_backup_manifest compares them exactly, case
    // included.
    out.sha256.push_back(kHex[digest[i] >> 4]);
    out.sha256.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

Result<std::string> write_backup_manifest(const BackupManifest& manifest) {
  ordered_json root = ordered_json::object();
  root["format_version"] = manifest.format_version;
  root["app_version"] = manifest.app_version;
  root["created_at"] = manifest.created_at;
  ordered_json files = ordered_json::array();
  for (const BackupFileEntry& e : manifest.files) {
    ordered_json entry = ordered_json::object();
    entry["name"] = e.name;
    entry["sha256"] = e.sha256;
    entry["bytes"] = e.bytes;
    files.push_back(std::move(entry));
  }
  root["files"] = std::move(files);
  // Written only when true; a manual backup's manifest has no such key, and parse_manifest reads
  // that as false.
  if (manifest.automatic) root["automatic"] = true;
  try {
    // The strict handler throws on text that isn't valid UTF-8; the catch turns that into an
    // ordinary error, so no manifest with altered names is written.
    return root.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// Unlike the manifest, bad UTF-8 in a value is replaced here, so one odd preference can't make the
// whole backup fail.
std::string write_preferences_file(const FrontendPreferencesFile& file) {
  ordered_json root = ordered_json::object();
  root["format_version"] = file.format_version;
  ordered_json values = ordered_json::object();
  for (const auto& [key, value] : file.values) values[key] = value;
  root["values"] = std::move(values);
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<FrontendPreferencesFile> parse_preferences_file(std::string_view text) {
  TRY_ASSIGN(ordered_json root, read_json(text));
  if (!root.is_object()) return Error{json_wrong_type_text("preferences", "an object", root)};
  FrontendPreferencesFile file;
  TRY_ASSIGN(file.format_version, required_integer<uint32_t>(root, "format_version"));
  auto values = root.find("values");
  if (values == root.end()) return Error{"missing field `values`"};
  if (!values->is_object()) return Error{json_wrong_type_text("values", "an object", *values)};
  for (const auto& [key, value] : values->items()) {
    // One value that isn't a string refuses the whole file; no partial set of preferences is
    // returned.
    if (!value.is_string()) return Error{json_wrong_type_text(key, "a string", value)};
    file.values[key] = value.get<std::string>();
  }
  return file;
}

Result<fs::path> create_backup(const fs::path& db_path, const fs::path& dest_dir, Preferences preferences,
                               const BackupOptions& options) {
  struct stat dest_info {};
  if (::stat(dest_dir.c_str(), &dest_info) != 0 || !S_ISDIR(dest_info.st_mode))
    return Error{fmt::format("Not a folder: {}", path_text(dest_dir))};
  // Uses the caller's clock if one is set, otherwise the current time. A time before 1970 becomes
  // 0, so the folder name never carries a minus sign. The same number goes into the manifest as
  // created_at.
  const int64_t seconds =
      std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(options.now ? options.now() : utc_now()).time_since_epoch().count());
  // 0777 here, like 0666 for the files below, is narrowed by the process's umask.
  TRY_ASSIGN(fs::path folder, reserve_backup_folder(dest_dir, seconds, options.private_files ? 0700 : 0777));

  TRY(copy_catalog(db_path, folder / kCatalogCopyName, options.private_files));
  TRY(wipe_secret_settings(folder / kCatalogCopyName));
  std::vector<std::string_view> names{kCatalogCopyName};
  const fs::path live_session = db_path.parent_path() / kSessionCopyName;
  // The session is optional: without one the backup still succeeds, and the manifest doesn't list
  // it.
  if (struct stat st {}; ::stat(live_session.c_str(), &st) == 0) {
    TRY(copy_file_with_mode(live_session, folder / kSessionCopyName, options.private_files));
    names.push_back(kSessionCopyName);
  }
  FrontendPreferencesFile prefs{kPreferencesFormatVersion, filter_frontend_preferences(std::move(preferences))};
  const mode_t file_mode = options.private_files ? 0600 : 0666;
  TRY(write_whole_file(folder / kPreferencesFileName, write_preferences_file(prefs), file_mode));
  names.push_back(kPreferencesFileName);

  BackupManifest manifest;
  manifest.app_version = std::string(app_version());
  manifest.created_at = seconds;
  manifest.automatic = options.automatic;
  // Only files actually written are listed, and the digest is taken from the copy in the folder,
  // not from the live file, which may have moved on.
  for (std::string_view name : names) {
    TRY_ASSIGN(FileDigest digest, sha256_file_hex(folder / name));
    manifest.files.push_back({std::string(name), std::move(digest.sha256), digest.bytes});
  }
  TRY_ASSIGN(std::string bytes, write_backup_manifest(manifest));
  // Must stay the last write: it marks the backup as complete. Written earlier, it could vouch for
  // files that never arrived.
  TRY(write_whole_file(folder / kManifestFileName, bytes, file_mode));
  return folder;
}

// A quick look without checksums or a version check, for asking what a folder is, not whether it
// can be restored. Every failure gives nullopt.
std::optional<BackupManifest> peek_backup_manifest(const fs::path& folder) {
  // Far more than a manifest of the most files a backup holds.
  constexpr off_t kMaxManifestBytes = 1 << 20;
  const fs::path manifest_path = folder / kManifestFileName;
  struct stat st {};
  // Only a regular file is opened, as opening a pipe could block. The size limit of 1,048,576
  // bytes keeps a huge file from being read into memory.
  if (::stat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxManifestBytes)
    return std::nullopt;
  Result<std::string> text = read_backup_file(manifest_path);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  Result<BackupManifest> parsed = parse_manifest(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// The full check: succeeds only if each listed file is present, is no link and matches its
// checksum, so its cost grows with the size of the backup.
Result<BackupSummary> read_backup_manifest(const fs::path& folder) {
  const fs::path manifest_path = folder / kManifestFileName;
  if (!is_regular_following_links(manifest_path))
    return Error{fmt::format("No manifest found in {} — this doesn't look like a Tunevane backup (backups made before "
                             "v1.14 have no manifest; make a fresh one from Settings → Session & Data)",
                             path_text(folder))};
  TRY_ASSIGN(std::string text, read_backup_file(manifest_path));
  if (!is_valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
  Result<BackupManifest> parsed = parse_manifest(text);
  if (!parsed.ok()) return Error{corrupt(parsed.error())};
  BackupManifest manifest = std::move(parsed).value();
  // Older formats pass, newer ones are refused before any listed file is looked at, because their
  // rules aren't known here.
  if (manifest.format_version > kManifestFormatVersion)
    return Error{fmt::format("This backup was made by a newer Tunevane (format v{}, this app reads up to v{}) — update "
                             "Tunevane before restoring it",
                             manifest.format_version, kManifestFormatVersion)};
  BackupSummary summary;
  // Also catches an empty file list, which would pass the loop without a single check.
  bool lists_catalog = false;
  for (const BackupFileEntry& entry : manifest.files) {
    const fs::path file = folder / entry.name;
    // The name is tested first, so an entry such as "../x" is turned down without touching the
    // path it points to.
    if (!names_a_file_of_the_folder(entry.name) || !is_regular_following_links(file))
      return Error{fmt::format("Backup is missing {}", entry.name)};
    // A link would have the restore put a file from outside the backup in place of the
    // live one, checked or not; a backup never writes one.
    if (is_symbolic_link(file))
      return Error{fmt::format("Backup file {} is a link to another place — the backup was modified", entry.name)};
    lists_catalog = lists_catalog || entry.name == kCatalogCopyName;
    TRY_ASSIGN(FileDigest digest, sha256_file_hex(file));
    if (digest.sha256 != entry.sha256)
      return Error{fmt::format("Backup file {} failed its checksum — the backup is damaged or was modified", entry.name)};
    // Adds the size counted while hashing, not the number in the manifest.
    summary.total_bytes += digest.bytes;
    if (entry.name == kSessionCopyName) summary.has_session = true;
  }
  // The catalog is what a restore puts in place first; unlisted, it was never checked.
  if (!lists_catalog) return Error{fmt::format("Backup is missing {}", kCatalogCopyName)};
  // Comes after the checksums, so the database opened is the one the manifest describes. A failed
  // count leaves the field empty and doesn't fail the check.
  summary.song_count = count_songs(folder / kCatalogCopyName);
  summary.folder = path_text(folder);
  summary.format_version = manifest.format_version;
  summary.app_version = std::move(manifest.app_version);
  summary.created_at = manifest.created_at;
  summary.files = std::move(manifest.files);
  summary.automatic = manifest.automatic;
  return summary;
}

// Tries up to three times with a pause after a failure, for obstacles that may pass. Only the last
// attempt's error is reported.
Status replace_file_from_backup(const fs::path& source, const fs::path& target, std::chrono::milliseconds pause) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    AtomicWriteOptions options;
    // Keeps the permission bits and drops the file type: 0100644 & 07777 is 0644. If the source
    // can't be examined, the mode is 0600, for the owner alone.
    options.mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    options.os_error = [](std::string_view, const fs::path&, int err) { return Error{os_error_text(err)}; };
    Status s = replace_file_atomically(
        target,
        [&](const fs::path& temp) -> Status {
          std::error_code ec;
          // Fills the temporary file, not the target, so a copy that breaks off doesn't leave the
          // target half written.
          fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
          if (ec) return Error{os_error_text(ec.value())};
          return ok_status();
        },
        options);
    if (s.ok()) return ok_status();
    last = s.error();
    std::this_thread::sleep_for(pause);
  }
  return Error{fmt::format("Could not replace {}: {}", path_text(target), last)};
}

// A file that is already gone counts as success, so calling this twice does no harm.
Status remove_file_if_present(const fs::path& path, std::chrono::milliseconds pause) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Asked again on each attempt, so a file that vanished during the pause ends the loop well. A
    // link with no target is still found, and unlink removes the link itself, not what it points
    // to.
    if (!exists_without_following(path)) return ok_status();
    if (::unlink(path.c_str()) == 0) return ok_status();
    last = os_error_text(errno);
    std::this_thread::sleep_for(pause);
  }
  return Error{fmt::format("Could not remove {}: {}", path_text(path), last)};
}

// Neither looks at the age of earlier backups nor prunes any; perform_automatic_backup does both.
Result<std::string> run_manual_backup(const fs::path& db_path, const std::string& dest_dir, Preferences preferences) {
  TRY_ASSIGN(fs::path folder, create_backup(db_path, dest_dir, std::move(preferences)));
  return fmt::format("Backed up to {}", path_text(folder));
}

}  // namespace tunevane::app::backup
