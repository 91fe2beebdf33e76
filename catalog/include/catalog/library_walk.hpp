// Finding the song files of a library folder and preparing each as a ScannedSong. The
// walk runs its folders in parallel but yields files in the order of a sequential
// depth-first walk, since the import writes songs (and hands out ids) in that order.
// Any thread; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/song_writes.hpp"

namespace tunevane::catalog {

// Receives one diagnostic line (no trailing newline). May be called from several
// threads at once.
using DiagnosticSink = std::function<void(std::string_view line)>;

struct WalkedFile {
  std::filesystem::path path;
  uint64_t length = 0;  // 0 when it cannot be read
};

// The lower-cased extension of a file name: the text after its last ".", none for a
// name whose only dot leads it, for "..", and for an extension that is not UTF-8.
std::optional<std::string> file_extension(std::string_view name);

// True for the extensions the catalog keeps: mp3, mp4, mkv, avi, zip.
bool is_song_extension(std::string_view lowered_extension);

// Every regular file with a song extension under `folder`, depth first, each folder's
// entries in the order the system lists them. Links are not followed (the folder itself
// may be one). A folder that cannot be read is reported to `diagnostic` and skipped.
std::vector<WalkedFile> walk_library_files(const std::filesystem::path& folder, const DiagnosticSink& diagnostic);

// The song of one walked file, or none for a file that is no song.
std::optional<ScannedSong> scan_one_file(const std::filesystem::path& folder, const WalkedFile& file);

ScannedSong scanned_song_from_path(const std::filesystem::path& folder, const std::filesystem::path& path,
                                   std::string format, const std::optional<std::filesystem::path>& cdg_path,
                                   uint64_t length);

// The CD+G file beside an MP3: the same name with the extension cdg, CDG or Cdg, else
// the first entry of the folder whose lower-cased name is the lower-cased stem + ".cdg".
std::optional<std::filesystem::path> find_companion_cdg(const std::filesystem::path& mp3_path);

// The path as the catalog stores it: relative to `folder` when it lies inside it
// (compared component by component), otherwise whole; ill-formed UTF-8 becomes U+FFFD.
std::string library_relative_path(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace tunevane::catalog
