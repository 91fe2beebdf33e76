#include "catalog/schema.hpp"

#include <gtest/gtest.h>

#include "catalog/search.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;

// Names come in table order. ALTER TABLE puts a new column last, so the tail of this list tells
// which columns a migration added, and in what order.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  return query_texts(conn, "SELECT name FROM pragma_table_info('" + table + "')");
}

std::vector<std::string> schema_dump(Connection& conn) {
  // Indexes that SQLite makes itself for UNIQUE have a NULL sql, which would blank the whole line
  // without the COALESCE.
  return query_texts(conn, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
}

void expect_fts_consistent(Connection& conn) {
  // The 1 in rank makes FTS5 compare the index with the rows of songs as well. Without it, an
  // index over external content is checked only for being sound in itself, and entries gone stale
  // would pass.
  Status st = conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(st.ok()) << st.error();
}

std::vector<std::string> found_titles(Connection& conn, const std::string& query) {
  // Only the first page of 50 is read, which is ample for the handful of songs in these catalogs.
  auto page = search_songs(conn, query, 1, 50);
  EXPECT_TRUE(page.ok()) << page.error();
  std::vector<std::string> titles;
  if (page.ok())
    for (const Song& s : page->songs) titles.push_back(s.title);
  return titles;
}

// A catalog as the first releases left it: no search forms, no manual flags, no group
// keys, an index without diacritic folding, older DJ tables, never migrated.
constexpr const char* kOldestShape = R"sql(
PRAGMA foreign_keys=OFF;
CREATE TABLE songs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  artist TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',
  manufacturer_code TEXT NOT NULL DEFAULT '', disk_number TEXT NOT NULL DEFAULT '',
  track_number TEXT NOT NULL DEFAULT '', filename TEXT NOT NULL, filepath TEXT NOT NULL UNIQUE,
  format TEXT NOT NULL DEFAULT '', cdg_path TEXT, file_size INTEGER NOT NULL DEFAULT 0,
  version_group_id INTEGER NOT NULL DEFAULT 0, is_default_version INTEGER NOT NULL DEFAULT 0,
  play_count INTEGER NOT NULL DEFAULT 0, date_added TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE song_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, version_group_id INTEGER NOT NULL,
  song_id INTEGER NOT NULL, manufacturer_code TEXT NOT NULL DEFAULT '',
  disk_number TEXT NOT NULL DEFAULT '', track_number TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL, filepath TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (song_id) REFERENCES songs(id));
CREATE TABLE track_analysis (
  filepath TEXT PRIMARY KEY, file_size INTEGER NOT NULL, mtime INTEGER NOT NULL,
  analysis_version INTEGER NOT NULL, duration_secs REAL NOT NULL, bpm REAL, bpm_confidence REAL,
  beat_anchor_secs REAL, beat_interval_secs REAL, waveform_bins_per_sec INTEGER NOT NULL,
  waveform_blob BLOB NOT NULL, analyzed_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE break_tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, filepath TEXT NOT NULL UNIQUE,
  artist TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0);
CREATE VIRTUAL TABLE songs_fts USING fts5(artist, title, filename, content='songs', content_rowid='id');
CREATE TRIGGER songs_ai AFTER INSERT ON songs BEGIN
  INSERT INTO songs_fts(rowid, artist, title, filename) VALUES (new.id, new.artist, new.title, new.filename);
END;
CREATE TRIGGER songs_ad AFTER DELETE ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, artist, title, filename)
  VALUES ('delete', old.id, old.artist, old.title, old.filename);
END;
CREATE TRIGGER songs_au AFTER UPDATE ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, artist, title, filename)
  VALUES ('delete', old.id, old.artist, old.title, old.filename);
  INSERT INTO songs_fts(rowid, artist, title, filename) VALUES (new.id, new.artist, new.title, new.filename);
END;
INSERT INTO songs (artist, title, filename, filepath, version_group_id, is_default_version) VALUES
  ('Beyoncé', 'Halo', 'Beyonce - Halo.zip', 'B/Beyonce - Halo.zip', 0, 1),
  ('The Beatles', 'Let It Be', 'a.zip', 'a.zip', 0, 1),
  ('AC/DC', 'Back In Black', 'acdc_back.mp3', 'acdc_back.mp3', 0, 1),
  ('Beatles, The', 'Let it be!', 'b.zip', 'b.zip', 0, 1);
INSERT INTO song_versions (version_group_id, song_id, filename, filepath) VALUES (77, 999, 'gone.zip', 'gone.zip');
)sql";

TEST(CatalogSchema, AFreshFileGetsEveryTableAndVersionOne) {
  testing::TestCatalog db;
  EXPECT_EQ(query_int(db.conn, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_texts(db.conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  for (const char* table : {"songs", "song_versions", "manufacturer_pref", "break_tracks", "deck_playlists",
                            "saved_playlists", "saved_playlist_tracks", "track_analysis", "cue_points", "track_id",
                            "near_dupe_dismissals", "songs_fts", "app_settings"})
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1)
        << table;
  for (const char* index : {"idx_songs_artist", "idx_songs_title", "idx_songs_artist_title", "idx_songs_browse",
                            "idx_songs_filepath", "idx_songs_version_group", "idx_versions_group",
                            "idx_versions_song", "idx_songs_group_key", "idx_deck_playlists_deck",
                            "idx_saved_playlist_tracks_playlist"})
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                                     index + "'"),
              1)
        << index;
  for (const char* trigger : {"songs_ai", "songs_ad", "songs_au"})
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '") +
                                     trigger + "'"),
              1);

  // This is the order of a newly created table. A migrated file has the same columns with the
  // later ones at the end, so code must not rely on a column's position.
  std::vector<std::string> songs = columns(db.conn, "songs");
  EXPECT_EQ(songs, (std::vector<std::string>{"id", "artist", "title", "manufacturer_code", "disk_number",
                                             "track_number", "filename", "filepath", "format", "cdg_path",
                                             "file_size", "version_group_id", "is_default_version",
                                             "is_manual_default", "is_manual_meta", "play_count", "date_added",
                                             "search_norm", "group_key", "file_problem"}));
  std::vector<std::string> analysis = columns(db.conn, "track_analysis");
  // Twelve columns from the oldest layout and the four compared next. The assertion also keeps
  // end() - 4 within the vector.
  ASSERT_EQ(analysis.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(analysis.end() - 4, analysis.end()),
            (std::vector<std::string>{"key_camelot", "key_confidence", "manual_anchor_secs", "manual_interval_secs"}));
  EXPECT_EQ(columns(db.conn, "break_tracks").back(), "meta_locked");
  EXPECT_EQ(columns(db.conn, "songs_fts"), (std::vector<std::string>{"artist", "title", "filename", "search_norm"}));
  expect_fts_consistent(db.conn);
}

// Runs the set-up twice more, once on the open connection and once through a new one, and looks
// for writes from both.
TEST(CatalogSchema, RunningTheSetUpAgainWritesNothing) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, testing::scanned("Queen", "Bohemian Rhapsody", "q.zip"));
  std::vector<std::string> before = schema_dump(db.conn);
  auto watcher = Connection::open(db.path);
  ASSERT_TRUE(watcher.ok());
  int64_t data_version = query_int(*watcher, "PRAGMA data_version");
  // Counts rows changed through db.conn alone, and so covers the first of the two runs; the second
  // is left to the watcher.
  int64_t changes = db.conn.total_changes();

  ASSERT_TRUE(init_catalog_schema(db.conn).ok());
  auto reopened = open_catalog_db(db.path);
  ASSERT_TRUE(reopened.ok()) << reopened.error();

  EXPECT_EQ(db.conn.total_changes(), changes);
  EXPECT_EQ(query_int(*watcher, "PRAGMA data_version"), data_version);
  EXPECT_EQ(schema_dump(db.conn), before);
}

TEST(CatalogSchema, TheOldestShapeIsMigratedInOneRun) {
  TempDir dir;
  std::string path = (dir / "karaoke_catalog.db").string();
  {
    // A plain open runs no schema set-up, so the old layout goes into an empty file. The block
    // closes this connection before the catalog is opened for real.
    auto raw = Connection::open(path);
    ASSERT_TRUE(raw.ok());
    // The script turns foreign keys off first, since its last row names song 999, which does not
    // exist.
    exec_or_die(*raw, kOldestShape);
  }
  Connection conn = testing::open_or_die(path);

  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 1);
  std::vector<std::string> songs = columns(conn, "songs");
  // The five columns the old table lacked, in the order they were added, which differs from their
  // order in a new file.
  EXPECT_EQ(std::vector<std::string>(songs.end() - 5, songs.end()),
            (std::vector<std::string>{"search_norm", "is_manual_default", "is_manual_meta", "group_key",
                                      "file_problem"}));
  EXPECT_EQ(columns(conn, "track_analysis").back(), "manual_interval_secs");
  EXPECT_EQ(columns(conn, "break_tracks").back(), "meta_locked");

  // Group keys were computed, and the two spellings of one song became a version group
  // whose orphaned version row is gone.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(DISTINCT group_key) FROM songs WHERE artist LIKE '%Beatles%'"), 1);
  // The Beatles rows are songs 2 and 4, stored as "The Beatles" and "Beatles, The" with titles
  // that differ in case and punctuation. Both now carry group 2, the smaller of their ids, in
  // place of 0.
  EXPECT_EQ(query_texts(conn, "SELECT version_group_id FROM songs WHERE artist LIKE '%Beatles%' ORDER BY id"),
            (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM song_versions WHERE song_id = 999"), 0);
  // One version row for each of the two spellings.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM song_versions WHERE version_group_id = 2"), 2);

  // The index was rebuilt with folding and with the stored search forms.
  EXPECT_EQ(query_texts(conn, "SELECT search_norm FROM songs WHERE id = 3"),
            std::vector<std::string>{"acdc acdcbackmp3"});
  EXPECT_EQ(found_titles(conn, "beyonce"), std::vector<std::string>{"Halo"});
  // The term is a prefix of acdcbackmp3, the joined form of the file name, and occurs in no other
  // column of that song, so finding it proves that search_norm is indexed.
  EXPECT_EQ(found_titles(conn, "acdcback"), std::vector<std::string>{"Back In Black"});
  expect_fts_consistent(conn);

  // And a second open finds nothing left to do.
  int64_t changes = conn.total_changes();
  ASSERT_TRUE(init_catalog_schema(conn).ok());
  // The counter is compared on the same connection that migrated the file, so its earlier writes
  // are already in the starting value.
  EXPECT_EQ(conn.total_changes(), changes);
}

// Builds a current file, then takes it back to an older state with `downgrade`.
std::string downgraded_catalog(const TempDir& dir, const std::string& downgrade) {
  std::string path = (dir / "karaoke_catalog.db").string();
  {
    // This connection has to close before the path is returned, so that the test's own open is the
    // one that finds the older state.
    Connection conn = testing::open_or_die(path);
    testing::upsert_or_die(conn, testing::scanned("Beyoncé", "Halo", "halo.zip"));
    testing::upsert_or_die(conn, testing::scanned("Queen", "Bohemian Rhapsody", "q.zip"));
    // Runs last, after the songs are in. The user version stays at 1 unless the script changes it,
    // so the file still counts as migrated.
    exec_or_die(conn, downgrade);
  }
  return path;
}

// Takes one column away and plants two marks, an odd group key and a version row without a song. A
// full migration would clear both, so their survival shows that only the column was added.
TEST(CatalogSchema, AMigratedFileOnlyGainsItsMissingColumn) {
  TempDir dir;
  // Foreign keys go off so that the version row for the absent song 999 can be inserted.
  std::string path = downgraded_catalog(dir, R"sql(
    PRAGMA foreign_keys=OFF;
    ALTER TABLE songs DROP COLUMN is_manual_meta;
    UPDATE songs SET group_key = 'left as it was' WHERE filepath = 'q.zip';
    INSERT INTO song_versions (version_group_id, song_id, filename, filepath) VALUES (5, 999, 'x', 'x');
  )sql");
  Connection conn = testing::open_or_die(path);
  EXPECT_EQ(columns(conn, "songs").back(), "is_manual_meta");
  // With the user version at 1 there is neither a key backfill nor a version clean-up.
  EXPECT_EQ(query_texts(conn, "SELECT group_key FROM songs WHERE filepath = 'q.zip'"),
            std::vector<std::string>{"left as it was"});
  // The oldest layout loses such an orphan when it is migrated; here it stays.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM song_versions WHERE song_id = 999"), 1);
}

// Scans before the file check called every MP3 "mp3g": the new column comes with each
// MP3 stored without graphics named for what it is, and every song left unchecked.
TEST(CatalogSchema, ACatalogFromBeforeTheFileCheckNamesItsMp3sWithoutGraphics) {
  TempDir dir;
  // The index is dropped before the column because SQLite refuses to drop a column that an index
  // still uses.
  std::string path = downgraded_catalog(dir, R"sql(
    DROP INDEX idx_songs_listed;
    ALTER TABLE songs DROP COLUMN file_problem;
    INSERT INTO songs (artist, title, filename, filepath, format, cdg_path) VALUES
      ('A', 'Alone', 'a.mp3', 'Pop/a.mp3', 'mp3g', NULL), ('B', 'Paired', 'b.MP3', 'Pop/b.MP3', 'mp3g', 'Pop/b.cdg'),
      ('C', 'Clip', 'c.mp4', 'c.mp4', 'mp4', NULL);
  )sql");
  Connection conn = testing::open_or_die(path);
  EXPECT_EQ(columns(conn, "songs").back(), "file_problem");
  // Only a.mp3 changes, from mp3g to mp3, as it has no cdg_path. b.MP3 has one and stays mp3g, and
  // so do the two zip files. A NULL file_problem reads as unchecked, which is the state of all
  // five.
  EXPECT_EQ(query_texts(conn, "SELECT filepath || ' ' || format || ' ' || COALESCE(file_problem, 'unchecked') "
                              "FROM songs ORDER BY filepath"),
            (std::vector<std::string>{"Pop/a.mp3 mp3 unchecked", "Pop/b.MP3 mp3g unchecked", "c.mp4 mp4 unchecked",
                                      "halo.zip mp3g unchecked", "q.zip mp3g unchecked"}));
  // Its searches read the index of listed songs, made once the column is there.
  for (const char* query : {"", "alone"}) {
    // Asks only for playable songs, so the counts also show that a song not yet checked is still
    // offered.
    auto found = search_songs(conn, query, 1, 10, SongOffer::Playable);
    ASSERT_TRUE(found.ok()) << found.error();
    // The empty query lists all five songs, two from the helper and three from the script; "alone"
    // matches one title.
    EXPECT_EQ(found->total_count, *query ? 1 : 5) << query;
  }
}

TEST(CatalogSchema, AnIndexWithAnotherTokenizerIsRebuiltWithSearchForms) {
  TempDir dir;
  // The triggers go first: with songs_au still in place, the UPDATE of songs would try to write to
  // the index just dropped. Emptying search_norm means that the forms read back below must have
  // been computed anew. The replacement index has the right columns and differs only in its
  // tokenizer setting.
  std::string path = downgraded_catalog(dir, R"sql(
    DROP TRIGGER songs_ai; DROP TRIGGER songs_ad; DROP TRIGGER songs_au; DROP TABLE songs_fts;
    UPDATE songs SET search_norm = '';
    CREATE VIRTUAL TABLE songs_fts USING fts5(artist, title, filename, search_norm,
      content='songs', content_rowid='id', tokenize='unicode61');
    INSERT INTO songs_fts(songs_fts) VALUES('rebuild');
  )sql");
  Connection conn = testing::open_or_die(path);
  // The artist is folded to beyonce and halo.zip is joined to halozip. The title is a plain word
  // already and adds nothing.
  EXPECT_EQ(query_texts(conn, "SELECT search_norm FROM songs WHERE filepath = 'halo.zip'"),
            std::vector<std::string>{"beyonce halozip"});
  auto sql = query_texts(conn, "SELECT sql FROM sqlite_master WHERE name = 'songs_fts'");
  // Guards the sql[0] below, which would be out of range if the index were gone.
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0].find("remove_diacritics 2"), std::string::npos);
  EXPECT_EQ(found_titles(conn, "beyonce halo"), std::vector<std::string>{"Halo"});
  expect_fts_consistent(conn);
}

TEST(CatalogSchema, AMissingIndexIsCreatedAndFilledWithTheSongsAlreadyThere) {
  TempDir dir;
  // Only the index and its triggers go, while the songs stay. An index over external content
  // starts empty, so the set-up has to fill it as well as create it.
  std::string path = downgraded_catalog(
      dir, "DROP TRIGGER songs_ai; DROP TRIGGER songs_ad; DROP TRIGGER songs_au; DROP TABLE songs_fts;");
  Connection conn = testing::open_or_die(path);
  // Neither song was written again after the index was dropped, so a hit can only come from that
  // filling.
  EXPECT_EQ(found_titles(conn, "queen"), std::vector<std::string>{"Bohemian Rhapsody"});
  EXPECT_EQ(found_titles(conn, "beyonce"), std::vector<std::string>{"Halo"});
  expect_fts_consistent(conn);
}

// Tells the two kinds of failure apart by the prefix "Database error: ", which a failed set-up
// carries and a failed open does not.
TEST(CatalogSchema, OpenFailuresAndSetUpFailuresKeepTheirOwnTexts) {
  TempDir dir;
  // SQLite would create a missing file, so the path needs missing folders to make the open fail.
  auto missing = open_catalog_db((dir / "no/such/folder/karaoke_catalog.db").string());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix only: npos means the text does not start with it, and
  // 0 further down means it does.
  EXPECT_EQ(missing.error().rfind("Database error: ", 0), std::string::npos) << missing.error();

  std::string path = (dir / "karaoke_catalog.db").string();
  testing::write_file(path, std::string(4096, 'x'));  // not a database at all
  // SQLite does not read the header until the first statement needs it, so this file opens and the
  // failure comes from the set-up.
  auto garbage = open_catalog_db(path);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().rfind("Database error: ", 0), 0u) << garbage.error();
}

}  // namespace
}  // namespace tunevane::catalog
