// The catalog's looks into song zips: the check that a zip is a usable song, the listing
// and member reads under it, the length estimate of the duration cache and the library
// watcher's check of a zip that just arrived (which may then write the song to a catalog
// file). The bytes go to a zip in a library folder of this process's own. Any crash,
// sanitizer report or hang is a finding; so is a member read that breaks its bound, or a
// zip the check accepts whose listing fails.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/duration_cache.hpp"
#include "catalog/library_watcher.hpp"
#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"
#include "common/zip_archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;

constexpr uint64_t kMemberBound = 1 << 20;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Library {
  fs::path base;
  fs::path root;
  std::string db_path;

  Library() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    base = (fs::is_directory(shm, ec) ? shm : fs::temp_directory_path()) /
           ("tunevane-song-zip-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(base, ec);
    root = base / "Karaoke";
    fs::create_directories(root);
    db_path = (base / "karaoke_catalog.db").string();
    if (!catalog::open_catalog_db(db_path).ok()) finding("cannot make the catalog file");
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const Library& library() {
  static const Library l;
  return l;
}

void read_members(const fs::path& zip) {
  auto listed = list_zip_entries(zip);
  (void)for_each_zip_entry(zip, [](const ZipEntryInfo& info, const ZipEntryReader& read) {
    if (info.is_dir) return true;
    auto bytes = read(kMemberBound);
    if (bytes.ok() && bytes->size() > kMemberBound) finding("a member read broke its bound");
    return true;
  });
  if (listed.ok() && !listed->empty()) (void)read_zip_entry(zip, listed->front().name, kMemberBound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Library& lib = library();
  const fs::path zip = lib.root / "Artist - Title.zip";
  if (std::FILE* f = std::fopen(zip.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    finding("cannot write the zip");
  }

  const Status usable = catalog::check_song_zip(zip);
  if (usable.ok() && !list_zip_entries(zip).ok()) finding("a zip the check accepts cannot be listed");
  read_members(zip);
  (void)catalog::estimate_song_duration(zip.string());

  catalog::LibraryEventContext ctx;
  ctx.root = lib.root.string();
  ctx.db_path = lib.db_path;
  ctx.sinks.diagnostic = [](std::string_view) {};
  catalog::handle_library_events(ctx, std::vector<catalog::PathChange>{{zip.string(), catalog::ChangeKind::Settled}});

  std::error_code ec;
  fs::remove(zip, ec);
  return 0;
}
