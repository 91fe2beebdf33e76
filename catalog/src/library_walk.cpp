#include "catalog/library_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <unordered_map>

#include "catalog/filename_parser.hpp"
#include "catalog/quarantine.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "walk_detail.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

// The walk holds at most this many folders open at once, whatever the number of
// workers: each folder is read whole and closed before its subfolders are entered.
constexpr std::ptrdiff_t kMaxOpenFolders = 10;

std::string lower_text(std::string_view raw) { return to_lower(to_valid_utf8(raw)); }

std::string path_text(const fs::path& p);

// "mp3g" for audio with CD+G graphics (beside it, or inside the zip), "mp3" for an MP3
// alone, else the extension.
std::string song_format(std::string_view ext, bool graphics_beside) {
  if (ext == "zip" || (ext == "mp3" && graphics_beside)) return "mp3g";
  return std::string(ext);
}

void report(const DiagnosticSink& diagnostic, std::string line) {
  if (diagnostic)
    diagnostic(line);
  else
    log_line(line);
}

class Walker {
 public:
  explicit Walker(const DiagnosticSink& diagnostic) : diagnostic_(diagnostic) {}

  std::vector<detail::WalkEntry> walk(const fs::path& folder, std::string relative);
  std::vector<std::unique_ptr<detail::FolderListing>> take_listings() {
    return {std::make_move_iterator(listings_.begin()), std::make_move_iterator(listings_.end())};
  }

 private:
  struct Entry {
    bool is_dir = false;
    detail::WalkEntry file;  // the name alone for a folder
  };

  bool read_folder(const fs::path& folder, std::vector<Entry>& entries);
  void walk_error(const fs::path& where, int error) {
    report(diagnostic_, fmt::format("Catalog: directory walk error during library scan: {}: {}", where.string(),
                                    std::strerror(error)));
  }

  const DiagnosticSink& diagnostic_;
  std::counting_semaphore<kMaxOpenFolders> open_slots_{kMaxOpenFolders};
  tbb::concurrent_vector<std::unique_ptr<detail::FolderListing>> listings_;
};

// The entries of one folder whose names end in ".cdg" in any letter case, which are
// the only ones a companion search can pick.
struct CdgNames {
  std::unordered_map<std::string, bool> exact;  // name -> a regular file, not a link
  std::unordered_map<std::string, std::string> by_lower;  // lower-cased name -> first entry in listing order
};

// The companion of an MP3 named `name`: the same stem with cdg, CDG or Cdg whose
// metadata can be read through links, else the first entry whose lower-cased name is the
// lower-cased stem + ".cdg". Read relative to the open folder `dir_fd`.
std::optional<std::string> companion_cdg(int dir_fd, std::string_view name, const CdgNames& cdgs) {
  if (cdgs.exact.empty()) return std::nullopt;
  const std::string_view stem = name.substr(0, name.rfind('.'));
  for (const char* ext : {".cdg", ".CDG", ".Cdg"}) {
    std::string candidate = std::string(stem) + ext;
    auto it = cdgs.exact.find(candidate);
    if (it == cdgs.exact.end()) continue;
    // Only a link can fail to be read: the listing already said a regular file is one.
    struct stat st;
    if (it->second || ::fstatat(dir_fd, candidate.c_str(), &st, 0) == 0) return candidate;
  }
  auto it = cdgs.by_lower.find(lower_text(stem) + ".cdg");
  if (it == cdgs.by_lower.end()) return std::nullopt;
  return it->second;
}

bool Walker::read_folder(const fs::path& folder, std::vector<Entry>& entries) {
  open_slots_.acquire();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    int error = errno;
    open_slots_.release();
    walk_error(folder, error);
    return false;
  }
  const int dir_fd = ::dirfd(dir);
  CdgNames cdgs;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) walk_error(folder, errno);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_error(folder / name, errno);
        continue;
      }
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // A name that is not UTF-8 cannot be stored as the path that names it: a row with
    // replacement characters would point at no file, so such files stay out, said once.
    if (!is_valid_utf8(name)) {
      if (type == DT_DIR || ends_with_ascii_ci(name, ".cdg") || file_extension(name)) {
        report(diagnostic_, fmt::format("Catalog: skipped {}: its name is not valid UTF-8, so it cannot be stored",
                                        path_text(folder / name)));
      }
      continue;
    }
    if (ends_with_ascii_ci(name, ".cdg")) {
      cdgs.exact.emplace(name, type == DT_REG);
      cdgs.by_lower.try_emplace(lower_text(name), name);
    }
    // Quarantined files must not come back with the next scan.
    if (type == DT_DIR && is_quarantine_folder_name(name)) continue;
    Entry entry;
    entry.is_dir = type == DT_DIR;
    entry.file.name = name;
    if (type == DT_REG) {
      auto ext = file_extension(name);
      if (!ext || !is_song_extension(*ext)) continue;
      entry.file.extension = std::move(*ext);
      // Read here, relative to the open folder, as `find` does: a look-up by full path
      // later costs a walk of every component again.
      if (have_stat || ::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.file.length = static_cast<uint64_t>(st.st_size);
    } else if (type != DT_DIR) {
      continue;  // links, devices, sockets
    }
    entries.push_back(std::move(entry));
  }
  // The companions once the whole listing is known: a CD+G file may come after its MP3.
  for (Entry& entry : entries)
    if (entry.file.extension == "mp3") entry.file.cdg_name = companion_cdg(dir_fd, entry.file.name, cdgs);
  ::closedir(dir);
  open_slots_.release();
  return true;
}

std::vector<detail::WalkEntry> Walker::walk(const fs::path& folder, std::string relative) {
  std::vector<Entry> entries;
  if (!read_folder(folder, entries)) return {};
  auto listing = std::make_unique<detail::FolderListing>(detail::FolderListing{folder, std::move(relative)});
  const detail::FolderListing* shared = listing.get();
  listings_.push_back(std::move(listing));

  std::vector<size_t> subfolders;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].is_dir) subfolders.push_back(i);
  std::vector<std::vector<detail::WalkEntry>> below(subfolders.size());
  tbb::parallel_for(size_t{0}, subfolders.size(), [&](size_t k) {
    const std::string& name = entries[subfolders[k]].file.name;
    below[k] = walk(folder / name, shared->relative.empty() ? name : shared->relative + "/" + name);
  });

  // Put each subfolder's files where a sequential depth-first walk would have met them.
  size_t total = entries.size() - subfolders.size();
  for (const auto& sub : below) total += sub.size();
  std::vector<detail::WalkEntry> files;
  files.reserve(total);
  size_t next_below = 0;
  for (Entry& entry : entries) {
    if (entry.is_dir) {
      auto& sub = below[next_below++];
      files.insert(files.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    } else {
      entry.file.listing = shared;
      files.push_back(std::move(entry.file));
    }
  }
  return files;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// Components without the empty tail of a trailing "/" and without inner "." parts.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return to_lower(ext);
  std::string lowered(ext);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

bool is_song_extension(std::string_view ext) {
  return ext == "mp3" || ext == "mp4" || ext == "mkv" || ext == "avi" || ext == "zip";
}

std::vector<WalkedFile> walk_library_files(const fs::path& folder, const DiagnosticSink& diagnostic) {
  detail::LibraryWalk walk = detail::walk_library(folder, diagnostic);
  std::vector<WalkedFile> files(walk.files.size());
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { files[i] = WalkedFile{walk.files[i].path(), walk.files[i].length}; });
  return files;
}

std::optional<ScannedSong> scan_one_file(const fs::path& folder, const WalkedFile& file) {
  // As the walk leaves it out: the part below the library would be stored unreadable.
  if (!is_valid_utf8(file.path.lexically_relative(folder).native())) return std::nullopt;
  auto ext = file_extension(file.path.filename().native());
  if (!ext || !is_song_extension(*ext)) return std::nullopt;
  std::optional<fs::path> cdg = *ext == "mp3" ? find_companion_cdg(file.path) : std::nullopt;
  ScannedSong song = scanned_song_from_path(folder, file.path, song_format(*ext, cdg.has_value()), cdg, file.length);
  if (*ext == "zip") song.file_problem = zip_file_problem(file.path);
  return song;
}

// The artist, title and disc fields a song's file name gives.
static void fill_from_filename(ScannedSong& song) {
  ParsedFilename parsed = parse_filename(song.filename);
  song.artist = std::move(parsed.artist);
  song.title = std::move(parsed.title);
  song.manufacturer_code = std::move(parsed.manufacturer_code);
  song.disk_number = std::move(parsed.disk_number);
  song.track_number = std::move(parsed.track_number);
}

ScannedSong scanned_song_from_path(const fs::path& folder, const fs::path& path, std::string format,
                                   const std::optional<fs::path>& cdg_path, uint64_t length) {
  ScannedSong song;
  song.filename = to_valid_utf8(path.filename().native());
  fill_from_filename(song);
  song.filepath = library_relative_path(folder, path);
  song.format = std::move(format);
  if (cdg_path) song.cdg_path = library_relative_path(folder, *cdg_path);
  song.file_size = length;
  return song;
}

std::optional<fs::path> find_companion_cdg(const fs::path& mp3_path) {
  const fs::path folder = mp3_path.parent_path();
  const std::string stem = mp3_path.stem().native();
  for (const char* ext : {".cdg", ".CDG", ".Cdg"}) {
    fs::path candidate = folder / (stem + ext);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  const std::string wanted = lower_text(stem) + ".cdg";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<fs::path> found;
  while (dirent* de = ::readdir(dir)) {
    // As in the walk: a name that is not UTF-8 is stored as no file's path, and its
    // lower-cased form (replacement characters for its bad bytes) may match a stem that
    // holds them literally.
    if (ends_with_ascii_ci(de->d_name, ".cdg") && is_valid_utf8(de->d_name) && lower_text(de->d_name) == wanted) {
      found = folder / de->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// "\" is an ordinary character of a file name here, not a separator, so it is kept:
// turning it into "/" would store a path that names no file.
std::string library_relative_path(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> base = components(folder);
  std::vector<fs::path> full = components(path);
  bool inside = full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin());
  if (!inside) return path_text(path);
  std::string rest;
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += full[i].native();
  }
  return to_valid_utf8(rest);
}

namespace detail {

std::string WalkEntry::relative_path() const {
  return listing->relative.empty() ? name : listing->relative + "/" + name;
}

std::optional<std::string> WalkEntry::relative_cdg_path() const {
  if (!cdg_name) return std::nullopt;
  return listing->relative.empty() ? *cdg_name : listing->relative + "/" + *cdg_name;
}

LibraryWalk walk_library(const fs::path& folder, const DiagnosticSink& diagnostic) {
  Walker walker(diagnostic);
  LibraryWalk walk;
  walk.files = walker.walk(folder, std::string());
  walk.listings = walker.take_listings();
  return walk;
}

uint64_t file_length(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The walk keeps only names that are UTF-8, so the stored texts are the names as they are.
std::optional<ScannedSong> scan_entry(const fs::path& folder, const WalkEntry& entry, uint64_t length) {
  if (!is_song_extension(entry.extension)) return std::nullopt;
  ScannedSong song;
  song.filename = entry.name;
  fill_from_filename(song);
  song.filepath = entry.relative_path();
  if (entry.extension == "mp3") song.cdg_path = entry.relative_cdg_path();
  song.format = song_format(entry.extension, song.cdg_path.has_value());
  song.file_size = length;
  // A cut or damaged zip is known as broken from the scan on, not when it is sung.
  if (entry.extension == "zip") song.file_problem = zip_file_problem(folder / song.filepath);
  return song;
}

}  // namespace detail
}  // namespace tunevane::catalog
