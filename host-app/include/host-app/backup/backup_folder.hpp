// The backup folder: a consistent copy of the catalog, the saved show and the allow-listed
// front-end preferences, with a manifest of every file's SHA-256 digest and size, so a
// folder checks itself before anything trusts it. Blocking file and database work; run it
// on the blocking pool. No state between calls; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"

namespace tunevane::app::backup {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kCatalogCopyName = "karaoke_catalog.db";
inline constexpr std::string_view kSessionCopyName = "session_state.json";
inline constexpr std::string_view kPreferencesFileName = "frontend_preferences.json";
inline constexpr std::string_view kBackupFolderPrefix = "tunevane-backup-";
inline constexpr uint32_t kManifestFormatVersion = 2;
inline constexpr uint32_t kPreferencesFormatVersion = 1;

// The program's version text, written into every manifest.
std::string_view app_version();

using Preferences = std::map<std::string, std::string>;

struct BackupFileEntry {
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
};

struct BackupManifest {
  uint32_t format_version = kManifestFormatVersion;
  std::string app_version;
  int64_t created_at = 0;
  std::vector<BackupFileEntry> files;
  // Set by the automatic backups on their own folders, so retention never prunes a
  // backup made by hand. Written as the member "automatic" only when true; readers
  // that do not know it skip it.
  bool automatic = false;
};

struct FrontendPreferencesFile {
  uint32_t format_version = kPreferencesFormatVersion;
  Preferences values;
};

struct BackupSummary {
  std::string folder;
  uint32_t format_version = 0;
  std::string app_version;
  int64_t created_at = 0;
  std::vector<BackupFileEntry> files;
  uint64_t total_bytes = 0;
  std::optional<int64_t> song_count;
  bool has_session = false;
  bool automatic = false;  // not part of the summary the windows see
};

struct BackupOptions {
  // The pre-restore snapshot lives in the data folder, whose files are the user's alone:
  // its folder is made 0700 and its files 0600.
  bool private_files = false;
  // Marks the manifest as made by the automatic backups.
  bool automatic = false;
  // The clock the folder name and created_at come from; empty: the wall clock.
  std::function<UtcTime()> now;
};

// Writes one backup folder "tunevane-backup-<seconds>[-<n>]" into `dest_dir` and answers
// its path. `db_path` is the live catalog; the live show file is the session_state.json
// beside it. API keys an older version left in the catalog's settings are wiped from the
// copy before its digest is taken. Nothing is cleaned up on failure: a folder without
// manifest.json is no backup.
Result<std::filesystem::path> create_backup(const std::filesystem::path& db_path, const std::filesystem::path& dest_dir,
                                            Preferences preferences, const BackupOptions& options = {});

// Reads and verifies a backup folder: the manifest, then every listed file's digest.
Result<BackupSummary> read_backup_manifest(const std::filesystem::path& folder);

// The manifest of `folder`, read and parsed without checking the files it lists: enough
// to know a backup folder when one is met. None when the folder holds no manifest of
// ours (a "manifest.json" of another program is none).
std::optional<BackupManifest> peek_backup_manifest(const std::filesystem::path& folder);

// Only the allow-listed preference keys, ordered by key.
Preferences filter_frontend_preferences(Preferences preferences);

struct FileDigest {
  std::string sha256;
  uint64_t bytes = 0;
};
// Streams the file through SHA-256 in blocks.
Result<FileDigest> sha256_file_hex(const std::filesystem::path& path);

// The whole of a file of a backup, as it lies; the error side is the system's text.
// Callers check its text themselves, each with the words its readers know.
Result<std::string> read_backup_file(const std::filesystem::path& path);

// The manifest's bytes: two-space indented JSON, no newline at the end.
Result<std::string> write_backup_manifest(const BackupManifest& manifest);
std::string write_preferences_file(const FrontendPreferencesFile& file);

// Parses a preferences file strictly (both members required, duplicates refused); the
// error is the reader's text.
Result<FrontendPreferencesFile> parse_preferences_file(std::string_view text);

// Puts a copy of `source` at `target`: written beside the target, flushed and renamed
// over it, so a failed replace leaves the target as it was. Three attempts, `pause`
// between them. "Could not replace {}: {}".
Status replace_file_from_backup(const std::filesystem::path& source, const std::filesystem::path& target,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// Removes the file when it exists; three attempts. "Could not remove {}: {}".
Status remove_file_if_present(const std::filesystem::path& path,
                              std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// Deletes the API-key rows an older version left in a catalog file's settings, with
// secure deletion so their bytes are overwritten; a file without them is not written.
Status wipe_secret_settings(const std::filesystem::path& db_file);

// The body of `backup_data`: "Backed up to {}".
Result<std::string> run_manual_backup(const std::filesystem::path& db_path, const std::string& dest_dir,
                                      Preferences preferences);

}  // namespace tunevane::app::backup
