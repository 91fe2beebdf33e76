// A catalog file that comes back with a restore is whatever the backup held: the input is
// SQL run by an outside writer on a catalog of the program's own with a few songs in it,
// free to store any value of any type in any column, to change the schema or to damage
// it, but not to reach beyond the file (no other database attached, no copy written
// elsewhere, its statements cut off after a fixed amount of work). The file is then met
// as the next start meets a restored catalog and read as the windows read it. Any crash,
// hang or sanitizer report is a finding; so is an answer the command cannot write as
// JSON the page reads.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "catalog/library_paths.hpp"
#include "catalog/library_report.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/manufacturer_prefs.hpp"
#include "catalog/missing_files.hpp"
#include "catalog/near_duplicates.hpp"
#include "catalog/reparse_pass.hpp"
#include "catalog/schema.hpp"
#include "catalog/search.hpp"
#include "catalog/song.hpp"
#include "catalog/song_metadata.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/version_queries.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/startup_migrations.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;
using fuzzing::finding;

// Enough for every seed's statements many times over; a loop that runs on is cut here.
constexpr int kMaxScriptSteps = 200000;
constexpr int kMaxValueBytes = 1 << 20;

struct Files {
  fuzzing::ScratchDir dir{"restored-catalog"};
  fs::path live = dir / "karaoke_catalog.db";
  std::string template_bytes;

  Files() {
    const std::string made = (dir / "template.db").string();
    {
      auto conn = catalog::open_catalog_db(made);
      if (!conn.ok()) finding("cannot make the catalog file", conn.error());
      const char* files[] = {"SC1001-01 - Queen - Bohemian Rhapsody.mp3", "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
                             "ABBA - Waterloo.zip", "Toto - Africa.mp4"};
      for (const char* file : files) {
        catalog::ScannedSong song = catalog::scanned_song_from_path("/library", fs::path("/library") / file, "mp3g",
                                                                    std::nullopt, 1000);
        if (!catalog::upsert_scanned_song(*conn, song).ok()) finding("cannot add a song", file);
      }
      if (!conn->exec("PRAGMA journal_mode=DELETE").ok()) finding("cannot leave WAL", made);
    }
    std::error_code ec;
    template_bytes.resize(fs::file_size(made, ec));
    std::FILE* f = std::fopen(made.c_str(), "rb");
    if (!f || std::fread(template_bytes.data(), 1, template_bytes.size(), f) != template_bytes.size())
      finding("cannot read the catalog file", made);
    std::fclose(f);
  }
};

Files& files() {
  static Files f;
  return f;
}

int count_steps(void* steps) { return ++*static_cast<int*>(steps) > kMaxScriptSteps / 100; }

// The outside writer: the input's SQL on its own connection, kept to the one file.
void write_backup(const fs::path& file, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) finding("cannot open", file.native());
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  int steps = 0;
  sqlite3_progress_handler(db, 100, count_steps, &steps);
  sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

// As the command writes its answer: a stray byte becomes U+FFFD, and the page must still
// read what it gets.
void write_as_json(const nlohmann::ordered_json& value, const char* what, std::string_view script) {
  std::string text;
  try {
    text = app::dump_json(value);
  } catch (const nlohmann::json::exception& e) {
    finding(what, std::string(e.what()) + "\n" + std::string(script));
  }
  if (!nlohmann::json::accept(text)) finding(what, text + "\n" + std::string(script));
}

void read_songs(catalog::Connection& conn, std::string_view script) {
  (void)catalog::count_songs(conn);
  if (auto page = catalog::search_songs(conn, "queen", 1, 50); page.ok())
    write_as_json(catalog::search_page_to_json(*page), "a search that cannot be answered", script);
  if (auto all = catalog::get_all_songs_paginated(conn, 100, 0); all.ok()) {
    for (const catalog::Song& song : *all) {
      write_as_json(catalog::song_to_json(song), "a song that cannot be answered", script);
      (void)catalog::get_song_by_id(conn, song.id);
      (void)catalog::versions_for_song(conn, song.id);
      (void)catalog::get_song_versions(conn, song.version_group_id);
      (void)catalog::suggest_song_metadata(conn, song.id);
      (void)catalog::find_song_by_filepath(conn, song.filepath);
    }
  }
  if (auto groups = catalog::get_duplicate_groups(conn); groups.ok())
    write_as_json(catalog::duplicate_groups_json(*groups), "duplicate groups that cannot be answered", script);
  if (auto exact = catalog::find_exact_duplicates(conn); exact.ok())
    write_as_json(catalog::exact_duplicates_json(*exact), "exact duplicates that cannot be answered", script);
  if (auto near = catalog::find_near_duplicates(conn); near.ok())
    write_as_json(catalog::near_duplicates_json(*near), "near duplicates that cannot be answered", script);
  if (auto variants = catalog::find_artist_variants(conn); variants.ok())
    write_as_json(catalog::artist_variants_json(*variants), "artist variants that cannot be answered", script);
  if (auto stats = catalog::library_stats(conn); stats.ok())
    write_as_json(catalog::library_stats_json(*stats), "library stats that cannot be answered", script);
  (void)catalog::songbook_csv(conn);
  (void)catalog::get_unparsed_songs(conn);
}

void read_the_rest(catalog::Connection& conn, std::string_view script) {
  if (auto prefs = catalog::list_manufacturer_prefs(conn); prefs.ok())
    write_as_json(catalog::manufacturer_prefs_json(*prefs), "manufacturer preferences that cannot be answered", script);
  (void)catalog::get_library_path(conn);
  for (int64_t deck = 0; deck < 2; ++deck) {
    if (auto tracks = catalog::get_deck_playlist(conn, deck); tracks.ok()) {
      for (const catalog::DeckTrack& t : *tracks) {
        (void)catalog::get_bpm_and_key(conn, t.filepath);
        (void)catalog::get_cue_points(conn, t.filepath);
        (void)catalog::get_track_analysis(conn, t.filepath, catalog::FileStamp{1000, 0});
      }
    }
  }
  (void)catalog::get_legacy_break_tracks(conn);
  for (const char* key : {"dj_output_device", "library_path", "tunevane-selected-gig-id"}) (void)app::read_setting(conn, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Files& f = files();
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(f.live.string() + suffix, ec);
  fuzzing::write_file(f.live, f.template_bytes);
  const std::string script(reinterpret_cast<const char*>(data), size);
  write_backup(f.live, script);

  // As the next start meets it: the program's own open, its migrations, its passes.
  const std::string path = f.live.string();
  (void)catalog::load_library_path(path);
  (void)app::migrate_break_playlist(f.live);
  auto conn = catalog::open_catalog_db(path);
  if (!conn.ok()) return 0;
  (void)catalog::reparse_unparsed_rows(*conn);
  read_songs(*conn, script);
  read_the_rest(*conn, script);
  return 0;
}
