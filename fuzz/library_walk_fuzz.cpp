// A library folder as a host's disk holds it: each line of the input makes one entry
// below the folder, its kind first ("f" a file, "d" a folder, "l" a link to the text after
// a tab, "p" a pipe), then its path; names may be any bytes, old encodings included. The
// folder is walked as a scan walks it (files, lengths and companion CD+G files found with
// each folder open) and each file is prepared again as a watcher's event prepares one.
// Any crash or sanitizer report is a finding; so is a walked file that is no regular file
// of the folder or no song, a stored path that is not the file's, and a companion that
// the two ways of finding one disagree on. (The player itself refuses a companion that
// is no regular file.)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalog/library_walk.hpp"
#include "common/text.hpp"
#include "scratch_dir.hpp"
#include "walk_detail.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::catalog;
using tunevane::fuzzing::finding;

constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxDepth = 6;

const fs::path& library() {
  static const tunevane::fuzzing::ScratchDir dir("library-walk");
  return dir.path();
}

// The relative path of a line, without the parts that would leave the folder.
std::optional<fs::path> entry_path(std::string_view text) {
  fs::path out;
  size_t depth = 0;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos || part.size() > 200)
      continue;
    out /= std::string(part);
    if (++depth > kMaxDepth) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Makes the folders above `rel`, each a real folder: an entry below a file, a pipe or a
// link is skipped, so that nothing is written through a link to outside the folder.
bool make_parents(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const fs::path& part : rel.parent_path()) {
    at /= part;
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (::mkdir(at.c_str(), 0700) != 0) {
      return false;
    }
  }
  return true;
}

void make_tree(std::string_view input) {
  const fs::path& root = library();
  size_t made = 0;
  while (!input.empty() && made < kMaxEntries) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.size() < 2) continue;
    const char kind = line.front();
    line.remove_prefix(1);
    std::string_view target;
    if (const size_t tab = line.find('\t'); tab != std::string_view::npos) {
      target = line.substr(tab + 1);
      line = line.substr(0, tab);
    }
    const std::optional<fs::path> rel = entry_path(line);
    if (!rel) continue;
    if (!make_parents(root, *rel)) continue;
    const fs::path path = root / *rel;
    std::error_code ec;
    if (kind == 'd') {
      fs::create_directory(path, ec);
    } else if (kind == 'l') {
      (void)::symlink(std::string(target).c_str(), path.c_str());
    } else if (kind == 'p') {
      (void)::mkfifo(path.c_str(), 0600);
    } else if (!fs::exists(fs::symlink_status(path, ec))) {
      tunevane::fuzzing::write_file(path, line);
    }
    ++made;
  }
}

bool regular_without_links(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void check(std::string_view input) {
  const fs::path& root = library();
  const detail::LibraryWalk walk = detail::walk_library(root, [](std::string_view) {});
  for (const detail::WalkEntry& entry : walk.files) {
    const fs::path path = entry.path();
    const fs::path relative = path.lexically_relative(root);
    const std::string rel = relative.native();
    // By its first part: "...mp3" is a name inside the folder.
    if (rel.empty() || *relative.begin() == ".." || !regular_without_links(path))
      finding("a walked file that is no file of the folder", input);
    if (!is_song_extension(entry.extension)) finding("a walked file that is no song", input);
    if (entry.relative_path() != rel) finding("a stored path that is not the file's", input);
    std::optional<ScannedSong> again = scan_one_file(root, WalkedFile{path, entry.length});
    if (!again) finding("a walked file that a watcher's event does not take", input);
    if (again->filepath != rel) finding("two stored paths for one file", input);
    if (again->cdg_path != entry.relative_cdg_path()) finding("two companions for one song", input);
  }
  for (const WalkedFile& file : walk_library_files(root, [](std::string_view) {}))
    if (!regular_without_links(file.path)) finding("a walked file that is no file of the folder", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tunevane::fuzzing::clear_folder(library());
  make_tree(input);
  check(input);
  return 0;
}
