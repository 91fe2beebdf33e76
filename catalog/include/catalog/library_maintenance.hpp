// Maintenance passes over the library folder itself (not the catalog): the audit of its
// zip archives, and the clean-up that packs loose MP3 + CD+G pairs into zip archives and
// sets the originals and unpaired MP3 files aside in the quarantine. Neither touches the
// catalog; the watcher or the next scan learns of the changes. Caller's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace tunevane::catalog {

struct AuditIssue {
  std::string filepath;  // library-relative
  std::string reason;    // check_song_zip's text
};

// Every zip archive below `root` that fails check_song_zip, in walk order. Fails only
// with "Library path is not a directory: <root>".
Result<std::vector<AuditIssue>> audit_library(const std::string& root);

// [{"filepath", "reason"}, ...]
nlohmann::ordered_json audit_issues_json(const std::vector<AuditIssue>& issues);

struct CleanupReport {
  std::vector<std::string> zipped;   // MP3 files packed with their CD+G
  std::vector<std::string> moved;    // MP3 files without CD+G set aside in "no-cdg"
  std::vector<std::string> skipped;  // "<mp3> — <why>"
  std::string moved_dir;             // the "no-cdg" quarantine folder
  bool dry_run = false;
  std::string library_path;
};

// Packs each MP3 that has a CD+G beside it (.cdg, .CDG or .Cdg) into "<stem>.zip" beside
// it and moves both originals to "zipped-originals"; moves each MP3 without one to
// "no-cdg". A dry run reports the same lists and changes nothing. One file's failure
// is one `skipped` line. Fails only with "Library path is not a directory: <root>".
Result<CleanupReport> cleanup_loose_files(const std::string& root, bool dry_run);

// {"zipped", "moved", "skipped", "moved_dir", "dry_run", "library_path"}
nlohmann::ordered_json cleanup_report_json(const CleanupReport& report);

}  // namespace tunevane::catalog
