// A catalog file of a fuzz target's own, with a few songs, made once per process in
// /dev/shm where there is one (the fuzzer opens it thousands of times a second) and
// removed when the process ends. A set-up that fails aborts: nothing can be fuzzed then.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"

namespace tunevane::fuzzing {

struct ScratchSong {
  const char* artist;
  const char* title;
  const char* file;  // its name and its path in the library
};

class ScratchCatalog {
 public:
  ScratchCatalog(std::string_view target, std::initializer_list<ScratchSong> songs, uint64_t file_size = 0) {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    dir_ = (std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path()) /
           ("tunevane-" + std::string(target) + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "karaoke_catalog.db").string();
    auto conn = catalog::open_catalog_db(path_);
    if (!conn.ok()) fail("cannot make the catalog file", conn.error());
    for (const ScratchSong& s : songs) {
      catalog::ScannedSong song;
      song.artist = s.artist;
      song.title = s.title;
      song.filename = s.file;
      song.filepath = s.file;
      song.format = "mp3g";
      song.file_size = file_size;
      if (!catalog::upsert_scanned_song(*conn, song).ok()) fail("cannot add a song", s.file);
    }
  }
  ~ScratchCatalog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchCatalog(const ScratchCatalog&) = delete;
  ScratchCatalog& operator=(const ScratchCatalog&) = delete;

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] static void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace tunevane::fuzzing
