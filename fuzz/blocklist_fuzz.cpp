// A gig's blocked songs come back from the catalog file's settings, as the host left them
// or as another copy of the program wrote them: the list the host gave and the copy of
// it resolved to catalog songs. The first byte says which of the two the rest is. Any
// crash or sanitizer report is a finding; so is a list that, written back, reads
// otherwise, or a cache rebuilt from a list that does not read back as what it holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalog/schema.hpp"
#include "scratch_catalog.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/show/gig_blocklist.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A catalog file with the songs the corpus names, two of them one artist and title.
const fuzzing::ScratchCatalog& catalog_file() {
  static const fuzzing::ScratchCatalog c("blocklist", {{"Queen", "Bohemian Rhapsody", "SC1001-01 - Queen - Bohemian Rhapsody.zip"},
                                                       {"Queen", "Bohemian Rhapsody", "ZM2002-03 - Queen - Bohemian Rhapsody.zip"},
                                                       {"ABBA", "Waterloo", "ABBA - Waterloo.zip"}});
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool is_cache = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = catalog::Connection::open(catalog_file().path());
  if (!conn.ok()) finding("cannot open the catalog file", conn.error());
  const std::string list_key = app::blocklist_setting_key("default");
  const std::string cache_key = app::blocklist_cache_setting_key("default");
  (void)app::write_setting(*conn, list_key, is_cache ? "[[\"Queen\",\"Bohemian Rhapsody\"]]" : text);
  (void)app::write_setting(*conn, cache_key, is_cache ? text : "not a cache");

  std::vector<app::BlockedSongEntry> blocked;
  if (auto list = app::load_gig_blocklist(*conn, list_key); list.ok()) {
    blocked = *list;
    (void)app::write_setting(*conn, list_key, app::serialize_blocked_songs(blocked));
    auto again = app::load_gig_blocklist(*conn, list_key);
    if (!again.ok() || *again != blocked) finding("the blocked list does not read back", text);
  }
  bool rebuilt = false;
  auto cached = app::load_or_rebuild_gig_blocklist_cache(*conn, cache_key, blocked, rebuilt);
  if (cached.ok()) {
    auto stored = app::read_gig_blocklist_cache(*conn, cache_key);
    if (rebuilt && (!stored.ok() || !*stored || **stored != *cached)) finding("the rebuilt cache does not read back", text);
    (void)app::write_setting(*conn, cache_key, app::serialize_cached_blocked_songs(*cached));
    auto again = app::load_gig_blocklist_cache(*conn, cache_key);
    if (!again.ok() || *again != *cached) finding("the cache does not read back", text);
    (void)app::build_gig_blocklist_lookup(blocked, *cached);
  }
  return 0;
}
