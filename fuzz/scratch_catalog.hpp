// A catalog file of a fuzz target's own, with a few songs, made once per process in the
// target's scratch folder (the fuzzer opens it thousands of times a second) and removed
// when the process ends. A set-up that fails aborts: nothing can be fuzzed then.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"
#include "scratch_dir.hpp"

namespace tunevane::fuzzing {

struct ScratchSong {
  const char* artist;
  const char* title;
  const char* file;  // its name and its path in the library
};

class ScratchCatalog {
 public:
  ScratchCatalog(std::string_view target, std::initializer_list<ScratchSong> songs, uint64_t file_size = 0)
      : dir_(target), path_((dir_ / "karaoke_catalog.db").string()) {
    auto conn = catalog::open_catalog_db(path_);
    if (!conn.ok()) finding("cannot make the catalog file", conn.error());
    for (const ScratchSong& s : songs) {
      catalog::ScannedSong song;
      song.artist = s.artist;
      song.title = s.title;
      song.filename = s.file;
      song.filepath = s.file;
      song.format = "mp3g";
      song.file_size = file_size;
      if (!catalog::upsert_scanned_song(*conn, song).ok()) finding("cannot add a song", s.file);
    }
  }

  const std::string& path() const { return path_; }

 private:
  ScratchDir dir_;
  std::string path_;
};

}  // namespace tunevane::fuzzing
