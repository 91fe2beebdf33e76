/*
 * Finds the break tracks below a folder and turns their file names into artist and title. A search
 * walks the tree and stamps each audio file with path, time and size; when the stamps equal those
 * of the previous scan, the parsed entries come from a process-wide cache guarded by a mutex,
 * otherwise they are parsed in parallel and stored. The entries are then filtered, sorted and cut
 * to the search limit. Bpm and key are filled in by a separate step from the database. The path
 * comparison and name parsing also stand on their own for other callers.
 */
#include "catalog/break_tracks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "catalog/dj_library_store.hpp"
#include "catalog/filename_parser.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

// Nanoseconds are kept so that two writes within the same second can still be told apart.
struct ModifiedTime {
  int64_t secs = 0;
  int64_t nanos = 0;
  bool operator==(const ModifiedTime&) const = default;
};

// What tells the scan that a folder's parse can be reused.
struct BreakFileStamp {
  fs::path path;
  // None when the file could not be examined, for instance because it vanished during the walk;
  // its size is then 0.
  std::optional<ModifiedTime> modified;
  uint64_t file_size = 0;
  bool operator==(const BreakFileStamp&) const = default;
};

// Both lists run in step: entry i was parsed from stamp i.
struct ScanCacheEntry {
  std::vector<BreakFileStamp> stamps;
  std::vector<ScannedSong> entries;
};

// Folders compare as paths, so "/breaks" and "/breaks/" share an entry while the texts
// the entries carry keep the folder as each caller wrote it.
struct BreakScanCache {
  std::mutex mutex;
  std::map<fs::path, ScanCacheEntry> folders;
};

// Built on first use, which the language makes thread-safe, and shared by every scan in the
// process. Hold the mutex for any access to the folders.
BreakScanCache& break_scan_cache() {
  static BreakScanCache cache;
  return cache;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// The caller's sink takes the line in place of the log, not in addition to it.
void report(const DiagnosticSink& diagnostic, const std::string& line) {
  if (diagnostic)
    diagnostic(line);
  else
    log_line(line);
}

void walk_error(const DiagnosticSink& diagnostic, const fs::path& where, int error) {
  report(diagnostic, fmt::format("Break tracks: directory walk failed during the break-track scan: {}: {}",
                                 path_text(where), std::strerror(error)));
}

BreakFileStamp stamp_of(fs::path path) {
  BreakFileStamp stamp;
  struct stat st;
  // lstat describes the entry itself, so a file swapped for a link after it was listed is not
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    stamp.file_size = static_cast<uint64_t>(st.st_size);
    stamp.modified = ModifiedTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  // Moved last, since lstat above still reads the path.
  stamp.path = std::move(path);
  return stamp;
}

// The type of a listed entry without following a link; DT_UNKNOWN when it cannot be had.
unsigned char entry_type(int dir_fd, const dirent& de) {
  if (de.d_type != DT_UNKNOWN) return de.d_type;
  struct stat st;
  if (::fstatat(dir_fd, de.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
}

// Every break-audio file below `folder`, in no particular order. Only `folder` itself
// is opened through a link; below it links are neither files nor folders.
std::vector<BreakFileStamp> walk_break_folder(const fs::path& folder, const DiagnosticSink& diagnostic) {
  std::vector<BreakFileStamp> stamps;
  // Folders still to be read wait on this stack instead of in recursive calls, so a deep tree
  // costs no call depth and only one directory is open at a time.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir_path = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) {
      walk_error(diagnostic, dir_path, errno);
      // An unreadable folder is reported and skipped; the rest of the tree is still scanned.
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared before each call because the work on the previous entry may have left a value
      // there.
      errno = 0;
      const dirent* de = ::readdir(dir);
      if (!de) {
        if (errno != 0) walk_error(diagnostic, dir_path, errno);
        break;
      }
      const std::string_view name = de->d_name;
      // Only the folder's links to itself and its parent are dropped, as following them would
      // never end. Other names that start with a dot are walked.
      if (name == "." || name == "..") continue;
      const unsigned char type = entry_type(dir_fd, *de);
      if (type == DT_DIR)
        pending.push_back(dir_path / name);
      else if (type == DT_REG && break_audio_format(name))
        stamps.push_back(stamp_of(dir_path / name));
    }
    ::closedir(dir);
  }
  // The system may list the same files in another order next time, and the cache compares stamps
  // position by position. Sorting keeps an unchanged folder equal to its earlier scan and gives
  // the entries a steady order.
  std::sort(stamps.begin(), stamps.end(),
            [](const BreakFileStamp& a, const BreakFileStamp& b) { return a.path.compare(b.path) < 0; });
  return stamps;
}

// Works on the path alone; the file is not opened.
ScannedSong parse_break_stamp(const BreakFileStamp& stamp) {
  // The raw name is used to find the extension and the stem; only the texts stored in the song go
  // through the UTF-8 conversion.
  const std::string name = stamp.path.filename().native();
  ScannedSong song;
  song.filename = to_valid_utf8(name);
  // This is the walked path, which begins with the folder as the caller gave it, not a
  // library-relative one.
  song.filepath = path_text(stamp.path);
  song.format = break_audio_format(name).value_or("");
  std::tie(song.artist, song.title) = parse_break_track_name(to_valid_utf8(name.substr(0, name.rfind('.'))));
  song.file_size = stamp.file_size;
  return song;
}

// A folder that does not exist, such as one on an unplugged drive, cannot be resolved; its text is
// then compared as it stands.
fs::path resolved_or_as_given(const std::string& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? fs::path(folder) : canonical;
}

}  // namespace

nlohmann::ordered_json break_track_json(const BreakTrack& track) {
  nlohmann::ordered_json out;
  out["filepath"] = track.filepath;
  out["artist"] = track.artist;
  out["title"] = track.title;
  out["format"] = track.format;
  // Null tells the reader that no value is known, as distinct from a bpm of 0.
  out["bpm"] = track.bpm ? nlohmann::ordered_json(*track.bpm) : nlohmann::ordered_json(nullptr);
  out["key_camelot"] = track.key_camelot ? nlohmann::ordered_json(*track.key_camelot) : nlohmann::ordered_json(nullptr);
  return out;
}

// The format is the extension in upper case; none means the name is not break audio, so this also
// serves as the filter for the walk and the folder listing.
std::optional<std::string> break_audio_format(std::string_view file_name) {
  std::optional<std::string> ext = file_extension(file_name);
  if (!ext || std::find(kBreakAudioExtensions.begin(), kBreakAudioExtensions.end(), *ext) == kBreakAudioExtensions.end())
    return std::nullopt;
  return to_upper(*ext);
}

// Compares whole components, so "/music/breaks2" is not below "/music/breaks", while
// "/music/./breaks/" equals it. A path counts as starting with itself. Nothing is looked up on
// disk and ".." is not resolved, so callers that care about links must resolve both paths first.
bool path_starts_with(const fs::path& path, const fs::path& root) {
  std::vector<std::string> whole, prefix;
  for (const fs::path& part : path)
    if (!part.empty() && part != ".") whole.push_back(part.native());
  for (const fs::path& part : root)
    if (!part.empty() && part != ".") prefix.push_back(part.native());
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Returns the message to show when the folders are the same or either lies inside the other, and
// none when they are apart or no karaoke folder is set. The message quotes both folders as given,
// not as resolved.
std::optional<std::string> check_break_folder_overlap(const std::string& break_folder,
                                                      const std::optional<std::string>& karaoke_folder) {
  if (!karaoke_folder) return std::nullopt;
  const fs::path breaks = resolved_or_as_given(break_folder);
  const fs::path karaoke = resolved_or_as_given(*karaoke_folder);
  if (!path_starts_with(breaks, karaoke) && !path_starts_with(karaoke, breaks)) return std::nullopt;
  return fmt::format(
      "\"{}\" overlaps your karaoke library (\"{}\"). Break music must live in its own folder — karaoke tracks are "
      "not filler tracks.",
      break_folder, *karaoke_folder);
}

std::pair<std::string, std::string> parse_break_track_name(std::string_view stem) {
  std::string work = to_valid_utf8(stem);
  // Underscores go first so that "A_-_B" also contains the separator.
  std::replace(work.begin(), work.end(), '_', ' ');
  constexpr std::string_view kSeparator = " - ";
  // The first separator splits, so "A - B - C" gives artist "A" and title "B - C". A hyphen
  // without spaces, as in "A-B", does not split.
  const size_t at = work.find(kSeparator);
  // No artist is no name at all: the window shows the title alone, as it does for every
  // other track named from its file.
  if (at == std::string::npos) return {std::string(), collapse_whitespace(work)};
  const std::string_view text(work);
  return {collapse_whitespace(text.substr(0, at)), collapse_whitespace(text.substr(at + kSeparator.size()))};
}

std::vector<ScannedSong> scan_break_tracks(const std::string& folder, const DiagnosticSink& diagnostic) {
  // The walk runs on every call, since only fresh stamps can show whether the folder changed; a
  // cache hit saves the parsing alone.
  std::vector<BreakFileStamp> stamps = walk_break_folder(folder, diagnostic);
  BreakScanCache& cache = break_scan_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.folders.find(folder);
    // The copy is made while the lock is held, so another scan cannot replace the entry midway.
    if (it != cache.folders.end() && it->second.stamps == stamps) return it->second.entries;
  }
  // Two scans of one folder may both get here; both parse and the later store wins.
  std::vector<ScannedSong> entries(stamps.size());
  // Each task writes only its own slot of a vector already at full size, so no lock is needed and
  // the order of the stamps is kept.
  tbb::parallel_for(size_t{0}, stamps.size(), [&](size_t i) { entries[i] = parse_break_stamp(stamps[i]); });
  std::lock_guard lock(cache.mutex);
  // The stamps are no longer needed and move into the cache; the entries are copied because they
  // are also the result.
  cache.folders.insert_or_assign(fs::path(folder), ScanCacheEntry{std::move(stamps), entries});
  return entries;
}

// The query must already be lower case, as only the fields are lowered here. It may match inside
// artist, title or file name, extension included; an empty one passes everything.
std::vector<BreakTrack> filter_break_tracks(const std::vector<ScannedSong>& entries, std::string_view lowered_query) {
  std::vector<BreakTrack> rows;
  for (const ScannedSong& e : entries) {
    const bool passes = lowered_query.empty() || to_lower(e.artist).find(lowered_query) != std::string::npos ||
                        to_lower(e.title).find(lowered_query) != std::string::npos ||
                        to_lower(e.filename).find(lowered_query) != std::string::npos;
    if (passes) rows.push_back(BreakTrack{e.filepath, e.artist, e.title, e.format, std::nullopt, std::nullopt});
  }
  return rows;
}

void sort_break_tracks(std::vector<BreakTrack>& tracks) {
  struct Keyed {
    std::string artist, title;
    BreakTrack track;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(tracks.size());
  // The keys are read from the track before its contents move into the struct, as braces evaluate
  // from left to right.
  for (BreakTrack& t : tracks) keyed.push_back({to_lower(t.artist), to_lower(t.title), std::move(t)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Artist decides first, then title. Tracks without an artist have an empty key and so come
    // before the others; equal pairs keep their former order.
    return std::tie(a.artist, a.title) < std::tie(b.artist, b.title);
  });
  for (size_t i = 0; i < keyed.size(); ++i) tracks[i] = std::move(keyed[i].track);
}

std::vector<BreakTrack> find_break_tracks(const std::string& folder, std::string_view query,
                                          const DiagnosticSink& diagnostic) {
  const std::string lowered = to_lower(trim(query));
  std::vector<BreakTrack> rows = filter_break_tracks(scan_break_tracks(folder, diagnostic), lowered);
  sort_break_tracks(rows);
  // Cut only after sorting, so the rows kept are the first in artist and title order rather than
  // in path order.
  if (rows.size() > kBreakSearchLimit) rows.resize(kBreakSearchLimit);
  return rows;
}

void attach_break_track_analysis(std::vector<BreakTrack>& tracks, Connection& conn) {
  for (BreakTrack& t : tracks) {
    Result<std::optional<CachedBpmAndKey>> cached = get_bpm_and_key(conn, t.filepath);
    // A failed lookup counts like a missing one: the track keeps its empty values and the others
    // are still tried.
    if (!cached.ok() || !*cached) continue;
    t.bpm = (*cached)->bpm;
    t.key_camelot = (*cached)->key_camelot;
  }
}

}  // namespace tunevane::catalog
