// Restoring a backup over real live files: the snapshot first, the catalog through the
// connections that stay open on it, the saved show, refusals that change nothing, the
// running show's writer held back, a catalog of another page size staged for the next
// start, and the API keys an older backup carries.
#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "host-app/backup/restore.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/secret_store.hpp"

namespace tunevane::app::testing {
namespace {

using namespace backup;

// Restores a small backup over live data that has moved on since, then reads the files, the open
// connections and the outcome to see which side won. The fixture keeps two states apart: the
// backup has three songs and the show "tonight", the live data four songs and the show "later".
// Tests spoil or replace the folder in backup_, run restore() and compare. A changed backup file
// needs its digest in the manifest renewed after the last write to it, or the digest rather than
// the content could decide the result.
class RestoreTest : public BackupFolderTest {
 public:
  // The backup is made before the fourth song and the later show are written, so a count of 3
  // means backup data and 4 means live data in the tests below.
  void SetUp() override {
    BackupFolderTest::SetUp();
    // The second preference is there to be dropped: the first test gets back app-theme and nothing
    // else.
    auto made = create_backup(db_path(), dest(), {{"app-theme", "dark"}, {"not-allowed", "x"}},
                              made_at(1000));
    ASSERT_TRUE(made.ok()) << made.error();
    backup_ = *made;
    // The live data moves on after the backup.
    auto conn = catalog::open_catalog_db(db_path().string());
    ASSERT_TRUE(conn.ok());
    add_song(*conn, "Added later");
    put_file(session_path(), "{\"show\":\"later\"}");
  }

  // The time given must be the one the backup was made at. The default, 1000, fits the backup from
  // SetUp, and a test that backs up at another second passes its own. The "light" theme stands for
  // the preferences in force now, which go into the snapshot, while the backup's "dark" comes back
  // in the outcome.
  Result<RestoreOutcome> restore(int64_t created_at = 1000) {
    RestoreContext context;
    context.stop_catalog_users = [this] { ++stops_; };
    context.secrets = secrets_.get();
    return restore_backup(backup_, db_path(), created_at, {{"app-theme", "light"}}, context);
  }

  // The folder the next restore() reads. Tests may point it at another backup or edit the files in
  // it.
  fs::path backup_;
  // Counts the calls to stop_catalog_users: one for the restore that goes through, none for a
  // refused one.
  int stops_ = 0;
  // Shared with the restore through a plain pointer, so a test can fill it beforehand and read it
  // afterwards.
  std::shared_ptr<SecretStore> secrets_ = make_memory_secret_store();
};

TEST_F(RestoreTest, TheSnapshotComesFirstThenTheCatalogAndTheShowOfTheBackup) {
  // Opened before the restore, so that there is a writer in use for the restore to hold back. The
  // end of the test tries it again, and also the writer that for_path finds for the same file.
  auto writer = persistence::SessionFileWriter::open(session_path());
  auto outcome = restore();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->restored_files, (std::vector<std::string>{"karaoke_catalog.db", "session_state.json"}));
  EXPECT_EQ(outcome->frontend_preferences, (Preferences{{"app-theme", "dark"}}));
  // Backup and live catalog have the same page size here, so the catalog is replaced at once and
  // nothing waits for a restart.
  EXPECT_FALSE(outcome->staged);
  EXPECT_EQ(stops_, 1);
  // Three songs: the one added after the backup is gone from the live catalog.
  EXPECT_EQ(song_count(db_path()), 3);
  EXPECT_EQ(file_bytes(session_path()), "{\"show\":\"tonight\"}");

  // The snapshot holds the data of the moment before, privately, and restores like any backup.
  EXPECT_EQ(outcome->snapshot_dir.parent_path(), data_dir() / "pre-restore");
  EXPECT_EQ(mode_of(data_dir() / "pre-restore"), 0700u);
  EXPECT_EQ(mode_of(outcome->snapshot_dir), 0700u);
  // The copies hold the same private data as the live files, so neither the folders nor the files
  // in them may be open to group or others.
  for (const auto& e : fs::directory_iterator(outcome->snapshot_dir)) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  auto snapshot = read_backup_manifest(outcome->snapshot_dir);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  // Four songs, the three of the fixture and the later one, so the snapshot was taken before the
  // catalog was replaced.
  EXPECT_EQ(snapshot->song_count, 4);
  EXPECT_EQ(file_bytes(outcome->snapshot_dir / "session_state.json"), "{\"show\":\"later\"}");
  // Compared as exact text, which fixes the indentation and the key order too. The value is
  // "light", the preference passed to restore(), not the "dark" of the backup.
  EXPECT_EQ(file_bytes(outcome->snapshot_dir / "frontend_preferences.json"),
            "{\n  \"format_version\": 1,\n  \"values\": {\n    \"app-theme\": \"light\"\n  }\n}");

  // The running show may not write its own file over the restored one, not even at close.
  EXPECT_EQ(writer->write("{\"show\":\"running\"}", 0), persistence::SessionFileWriter::Outcome::Held);
  EXPECT_EQ(persistence::SessionFileWriter::for_path(session_path())->write_if_changed("{}", 0),
            persistence::SessionFileWriter::Outcome::Held);
  EXPECT_EQ(file_bytes(session_path()), "{\"show\":\"tonight\"}");
}

TEST_F(RestoreTest, ConnectionsLeftOpenOnTheLiveCatalogReadTheRestoredOne) {
  // The program's read pool and other long-lived connections keep the file open.
  auto reader = catalog::open_catalog_db(db_path().string());
  ASSERT_TRUE(reader.ok());
  // Read once before the restore, so this connection has already seen the old pages and may have
  // them cached.
  EXPECT_EQ(*reader->query_int64("SELECT COUNT(*) FROM songs"), 4);
  auto outcome = restore();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The same connection, not reopened, now counts three. A file swapped in by rename would leave
  // it reading the old one.
  EXPECT_EQ(*reader->query_int64("SELECT COUNT(*) FROM songs"), 3);
  auto check = reader->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  // And it goes on writing into the same, restored file.
  add_song(*reader, "After the restore");
  // song_count opens a connection of its own, so 3 + 1 = 4 shows that the old connection's insert
  // went into the file now under this path. Had it still been writing to a replaced file, the
  // count would be 3.
  EXPECT_EQ(song_count(db_path()), 4);
}

TEST_F(RestoreTest, ARefusedRestoreChangesNoFileAndStopsNothing) {
  // One reason to refuse. spoil gets the fixture because it edits the folder in backup_;
  // created_at is the time the user is taken to have confirmed.
  struct Case {
    const char* what;
    std::function<void(RestoreTest&)> spoil;
    int64_t created_at;
    std::string error;
  };
  const Case cases[] = {
      {"another backup's time", [](RestoreTest&) {}, 1001,
       "This backup doesn't match the one you confirmed — re-open the restore dialog and confirm again"},
      {"no songs table",
       [](RestoreTest& t) {
         // A catalog copy without songs, with a manifest that vouches for it.
         fs::path db = t.backup_ / "karaoke_catalog.db";
         {
           // A plain open, since open_catalog_db brings the program's schema with it and could put
           // the table back. The block closes the connection before the file is hashed, so the
           // digest is that of the finished file.
           auto conn = catalog::Connection::open(db.string());
           ASSERT_TRUE(conn->exec("DROP TABLE songs").ok());
         }
         auto m = nlohmann::ordered_json::parse(file_bytes(t.backup_ / "manifest.json"));
         // Entry 0 of the manifest's files is the catalog. With its digest true again, the missing
         // table is what remains to refuse.
         m["files"][0]["sha256"] = sha256_file_hex(db)->sha256;
         put_file(t.backup_ / "manifest.json", m.dump(2));
       },
       1000, "The backup's catalog database has no songs table — refusing to restore it"},
      {"newer preferences",
       [](RestoreTest& t) {
         fs::path prefs = t.backup_ / "frontend_preferences.json";
         put_file(prefs, "{\"format_version\": 2, \"values\": {}}");
         auto m = nlohmann::ordered_json::parse(file_bytes(t.backup_ / "manifest.json"));
         // Entry 2 is the preferences file, renewed for the same reason: the format version, not
         // the digest, must cause the refusal.
         m["files"][2]["sha256"] = sha256_file_hex(prefs)->sha256;
         put_file(t.backup_ / "manifest.json", m.dump(2));
       },
       1000, "Frontend preferences were written by a newer Tunevane"},
  };
  // Taken once before the loop; after each case the live show must still have these very bytes.
  const std::string live_session = file_bytes(session_path());
  auto writer = persistence::SessionFileWriter::open(session_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh backup for each case, because spoil damages the folder it is given. They share the
    // time 1000, so the path is taken from the result and not worked out here.
    auto fresh = create_backup(db_path(), dest(), {}, made_at(1000));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    backup_ = *fresh;
    c.spoil(*this);
    auto outcome = restore(c.created_at);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    // The counter is never set back between cases, so a single stop in any of them fails this and
    // the later checks.
    EXPECT_EQ(stops_, 0) << "the watcher and the connection stay as they were";
    // No snapshot folder either: a refusal comes before the first write to the data folder.
    EXPECT_FALSE(fs::exists(data_dir() / "pre-restore"));
    EXPECT_EQ(song_count(db_path()), 4);
    EXPECT_EQ(file_bytes(session_path()), live_session);
    // The writer stays free, so the running show can go on saving after a refusal.
    EXPECT_FALSE(writer->held_for_restore());
  }
}

TEST_F(RestoreTest, ABackupWithoutShowRemovesTheLiveShowFile) {
  // With no show file in the data folder, the backup made next has none to take in.
  fs::remove(session_path());
  auto made = create_backup(db_path(), dest(), {}, made_at(2000));
  ASSERT_TRUE(made.ok());
  backup_ = *made;
  // Put back after the backup, so that the restore finds a live show its backup knows nothing of.
  // Leaving the file would pair the restored catalog with a show from another time.
  put_file(session_path(), "{\"show\":\"live\"}");
  auto outcome = restore(2000);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Lists what was put in place; the removal of the show is not reported here.
  EXPECT_EQ(outcome->restored_files, std::vector<std::string>{"karaoke_catalog.db"});
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(RestoreTest, ACatalogOfAnotherPageSizeWaitsForTheNextStart) {
  // A backup copy written with other pages: the live WAL file cannot take them in place.
  fs::path db = backup_ / "karaoke_catalog.db";
  {
    auto conn = catalog::Connection::open(db.string());
    // SQLite applies a new page size when VACUUM rebuilds the file, and cannot do so in WAL mode.
    // The read-back below makes sure that the copy really has 8192-byte pages.
    ASSERT_TRUE(conn->exec("PRAGMA page_size = 8192; VACUUM;").ok());
    EXPECT_EQ(*conn->query_int64("PRAGMA page_size"), 8192);
  }
  // The rebuild changed the file's bytes, so the manifest needs the new digest.
  auto m = nlohmann::ordered_json::parse(file_bytes(backup_ / "manifest.json"));
  m["files"][0]["sha256"] = sha256_file_hex(db)->sha256;
  put_file(backup_ / "manifest.json", m.dump(2));

  auto outcome = restore();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->staged);
  EXPECT_EQ(song_count(db_path()), 4) << "the live catalog is not touched under its connections";
  // The staged file is a whole catalog and stays beside the live one until the next start, so it
  // gets the same private mode as the snapshot's files.
  EXPECT_EQ(mode_of(staged_catalog_path(db_path())), 0600u);
  EXPECT_EQ(restore_outcome_json(*outcome)["restart_required"], true);

  // The next start, before anything opens the catalog.
  ASSERT_TRUE(apply_staged_restore(db_path()).ok());
  EXPECT_FALSE(fs::exists(staged_catalog_path(db_path())));
  // A WAL left from the old catalog must not stay beside the new file, whose pages it does not
  // describe.
  EXPECT_FALSE(fs::exists(fs::path(db_path().string() + "-wal")));
  auto conn = catalog::open_catalog_db(db_path().string());
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Three songs and 8192-byte pages: it is the staged backup that now lies under the live path.
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM songs"), 3);
  EXPECT_EQ(*conn->query_int64("PRAGMA page_size"), 8192);
  EXPECT_TRUE(apply_staged_restore(db_path()).ok()) << "nothing staged: nothing to do";
}

TEST_F(RestoreTest, KeysInAnOlderBackupGoToTheKeyringAndLeaveTheCatalog) {
  // An older version's backup still held a key in its catalog.
  fs::path db = backup_ / "karaoke_catalog.db";
  {
    auto conn = catalog::Connection::open(db.string());
    // The table is created if absent, so the inserts work whether or not the copied catalog has
    // it.
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO app_settings VALUES ('acoustid_client_key', 'old-acoustid-key'),"
                           "('quillbox_api_key', 'old-qb-key')").ok());
  }
  auto m = nlohmann::ordered_json::parse(file_bytes(backup_ / "manifest.json"));
  m["files"][0]["sha256"] = sha256_file_hex(db)->sha256;
  put_file(backup_ / "manifest.json", m.dump(2));
  // The keyring's own value wins over the backup's.
  ASSERT_TRUE(secrets_->write("quillbox_api_key", "current-qb-key").ok());

  auto outcome = restore();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*secrets_->read("acoustid_client_key"), std::optional<std::string>("old-acoustid-key"));
  EXPECT_EQ(*secrets_->read("quillbox_api_key"), std::optional<std::string>("current-qb-key"));
  auto conn = catalog::open_catalog_db(db_path().string());
  ASSERT_TRUE(conn.ok());
  // Both setting names end in "key", so this one pattern covers the two rows inserted above.
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM app_settings WHERE key LIKE '%key'"), 0);
  // Moves what is still in the WAL into the main file, since the search below reads that file
  // alone.
  ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  const std::string live = file_bytes(db_path());
  // A search of the raw bytes, because SQLite may leave a deleted row's text in free space where
  // no query shows it. Zero rows above would not prove the text gone.
  EXPECT_EQ(live.find("old-acoustid-key"), std::string::npos);
  EXPECT_EQ(live.find("old-qb-key"), std::string::npos);
}

TEST_F(RestoreTest, InspectDescribesTheFolderInItsFixedOrder) {
  auto summary = inspect_backup(backup_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // ordered_json keeps the keys as they were inserted. Plain json would sort them, and the check
  // of the order would mean nothing.
  nlohmann::ordered_json j = summary_json(*summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "format_version", "app_version", "created_at", "files",
                                            "total_bytes", "song_count", "has_session"}));
  EXPECT_EQ(j["folder"], backup_.string());
  EXPECT_EQ(j["song_count"], 3);
  EXPECT_EQ(j["created_at"], 1000);
  fs::remove(backup_ / "karaoke_catalog.db");
  // An empty file has no songs table to count. Inspecting still succeeds and gives a null count,
  // while a restore refuses a catalog without that table.
  put_file(backup_ / "karaoke_catalog.db", "");
  auto m = nlohmann::ordered_json::parse(file_bytes(backup_ / "manifest.json"));
  // A catalog copy that opens as no database, its digest true: read, without a count.
  m["files"][0]["sha256"] = sha256_file_hex(backup_ / "karaoke_catalog.db")->sha256;
  put_file(backup_ / "manifest.json", m.dump(2));
  summary = inspect_backup(backup_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_TRUE(summary_json(*summary)["song_count"].is_null());
}

}  // namespace
}  // namespace tunevane::app::testing
