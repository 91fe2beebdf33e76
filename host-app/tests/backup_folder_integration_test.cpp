// Backup folders on real files: what create_backup writes (checked against Python's JSON
// and sha256sum), how folders are named, a copy taken while the catalog is written, the
// API keys an old catalog still holds, and every way a folder is refused when read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_test_support.hpp"
#include "host-app/backup/backup_folder.hpp"

namespace tunevane::app::testing {
namespace {

using namespace backup;

// Python reads the file and writes it again as the format asks: equal bytes mean the
// layout, the member order and the escapes are those of json.dumps.
std::string python_layout(const fs::path& file) {
  // The command is wrapped in single quotes for the shell, so the Python inside can use double
  // quotes freely. sys.stdout.write adds no newline, so a file that ends with one compares
  // unequal. json.load keeps the last of two equal members, so a repeated member also shows as a
  // difference.
  return command_output("python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                        "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' " +
                        quoted(file));
}

TEST_F(BackupFolderTest, ABackupHoldsTheCatalogTheShowAndTheAllowedPreferencesWithTrueDigests) {
  Preferences prefs{{"app-theme", "dark \"night\" \u00e9\u6f22"},
                    {"tunevane-audio-device", "hw:1\t\x1f"},
                    {"App-Theme", "case differs: dropped"},
                    {"secret-thing", "dropped"}};
  auto folder = create_backup(db_path(), dest(), prefs, made_at(1700000000));
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, dest() / "tunevane-backup-1700000000");

  const std::string manifest = file_bytes(*folder / "manifest.json");
  // The file is compared with its own re-serialisation, so this proves the layout but not the
  // content. The checks through read_backup_manifest below cover the values.
  EXPECT_EQ(manifest, python_layout(*folder / "manifest.json"));
  EXPECT_EQ(file_bytes(*folder / "frontend_preferences.json"), python_layout(*folder / "frontend_preferences.json"));
  EXPECT_EQ(file_bytes(*folder / "frontend_preferences.json"),
            "{\n  \"format_version\": 1,\n  \"values\": {\n    \"app-theme\": \"dark \\\"night\\\" \u00e9\u6f22\",\n"
            "    \"tunevane-audio-device\": \"hw:1\\t\\u001f\"\n  }\n}");
  EXPECT_EQ(file_bytes(*folder / "session_state.json"), "{\"show\":\"tonight\"}");
  EXPECT_EQ(mode_of(*folder / "session_state.json"), 0600u);
  EXPECT_EQ(song_count(*folder / "karaoke_catalog.db"), 3);

  auto summary = read_backup_manifest(*folder);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // Fatal on purpose: the loop below indexes three entries and would read past the end of a
  // shorter list.
  ASSERT_EQ(summary->files.size(), 3u);
  uint64_t total = 0;
  // The order is part of the check. Tests further down edit files[0] of the manifest and rely on
  // it being the catalog.
  const char* names[] = {"karaoke_catalog.db", "session_state.json", "frontend_preferences.json"};
  for (size_t i = 0; i < 3; ++i) {
    const BackupFileEntry& e = summary->files[i];
    EXPECT_EQ(e.name, names[i]);
    // sha256sum prints the digest, two spaces, the path as it was given and a newline, so the
    // expected line is built the same way.
    EXPECT_EQ(e.sha256 + "  " + (*folder / e.name).string() + "\n",
              command_output("sha256sum " + quoted(*folder / e.name)));
    EXPECT_EQ(e.bytes, fs::file_size(*folder / e.name));
    total += e.bytes;
  }
  EXPECT_EQ(summary->total_bytes, total);
  EXPECT_EQ(summary->song_count, 3);
  EXPECT_TRUE(summary->has_session);
  EXPECT_EQ(summary->created_at, 1700000000);
  EXPECT_EQ(summary->app_version, "1.30.0");
  // The 68 characters are 2 for the brace line, 23 for format_version, 27 for app_version and 16
  // for the created_at label. The cut therefore falls just before the timestamp.
  EXPECT_EQ(manifest.substr(0, 68), "{\n  \"format_version\": 2,\n  \"app_version\": \"1.30.0\",\n  \"created_at\": ");
}

TEST_F(BackupFolderTest, AnAutomaticBackupsManifestCarriesItsMarkInPythonsLayout) {
  BackupOptions automatic;
  automatic.automatic = true;
  auto folder = create_backup(db_path(), dest(), {}, automatic);
  ASSERT_TRUE(folder.ok()) << folder.error();
  const std::string manifest = file_bytes(*folder / "manifest.json");
  EXPECT_EQ(manifest, python_layout(*folder / "manifest.json"));
  // The mark has to be the last member, after the files array closes. The suffix also pins that
  // nothing follows the final brace.
  EXPECT_TRUE(manifest.ends_with("\n  ],\n  \"automatic\": true\n}")) << manifest;
  auto summary = read_backup_manifest(*folder);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_TRUE(summary->automatic);
  // With no preferences the values object is written as {} on one line, which is how json.dumps
  // prints an empty object even with an indent.
  EXPECT_EQ(file_bytes(*folder / "frontend_preferences.json"), "{\n  \"format_version\": 1,\n  \"values\": {}\n}");
}

TEST_F(BackupFolderTest, BackupsOfOneSecondTakeTheNextFreeCounter) {
  // Anything that already has the name counts as taken, not just a folder. The plain file blocks
  // the bare name, so the three backups get -1, -2 and -3 and none of them is called
  // tunevane-backup-1234.
  put_file(dest() / "tunevane-backup-1234", "a plain file in the way");
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto folder = create_backup(db_path(), dest(), {}, made_at(1234));
    ASSERT_TRUE(folder.ok()) << folder.error();
    made.push_back(*folder);
  }
  EXPECT_EQ(made, (std::vector<fs::path>{dest() / "tunevane-backup-1234-1", dest() / "tunevane-backup-1234-2",
                                          dest() / "tunevane-backup-1234-3"}));
}

TEST_F(BackupFolderTest, WithoutALiveShowTheBackupListsTwoFiles) {
  // Removing the session file is what makes the show absent. The preferences entry then moves up
  // from index 2 to index 1.
  fs::remove(session_path());
  auto folder = create_backup(db_path(), dest(), {});
  ASSERT_TRUE(folder.ok()) << folder.error();
  auto summary = read_backup_manifest(*folder);
  ASSERT_TRUE(summary.ok()) << summary.error();
  ASSERT_EQ(summary->files.size(), 2u);
  EXPECT_EQ(summary->files[1].name, "frontend_preferences.json");
  EXPECT_FALSE(summary->has_session);
}

TEST_F(BackupFolderTest, ACopyTakenWhileTheCatalogIsWrittenIsWholeAndConsistent) {
  // These two atomics are all the threads share in memory: stop ends the writer, and written
  // counts committed batches. Each thread otherwise meets the other only through the database
  // file.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto conn = catalog::open_catalog_db(db_path().string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    while (!stop) {
      ASSERT_TRUE(conn->exec("BEGIN").ok());
      // The batch number keeps titles distinct: with written at 2, the batch adds Live 40 to Live
      // 59.
      for (int i = 0; i < 20; ++i) add_song(*conn, "Live " + std::to_string(written * 20 + i));
      ASSERT_TRUE(conn->exec("COMMIT").ok());
      // Counted only after COMMIT, so the main thread, which waits for 5, starts copying once at
      // least 100 live songs are committed.
      ++written;
    }
  });
  while (written < 5) std::this_thread::yield();
  std::vector<fs::path> copies;
  for (int i = 0; i < 3; ++i) {
    auto folder = create_backup(db_path(), dest(), {});
    ASSERT_TRUE(folder.ok()) << folder.error();
    copies.push_back(*folder);
  }
  stop = true;
  writer.join();
  // The copies are inspected after the writer has joined, but all of them were made while it was
  // still looping. With 103 songs the remainder below is 0; a copy cut inside a batch, say at 110
  // songs, would leave 7.
  for (const fs::path& folder : copies) {
    auto conn = catalog::Connection::open_read_only((folder / "karaoke_catalog.db").string());
    ASSERT_TRUE(conn.ok());
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    ASSERT_TRUE(*check->step());
    EXPECT_EQ(check->column_text(0), "ok");
    // Whole transactions only: the three first songs and a multiple of 20.
    EXPECT_EQ((song_count(folder / "karaoke_catalog.db") - 3) % 20, 0);
    EXPECT_TRUE(read_backup_manifest(folder).ok());
  }
}

TEST_F(BackupFolderTest, AnApiKeyLeftInAnOldCatalogIsWipedFromTheCopy) {
  const std::string key = "qb-secret-4f1c0ffee";
  {
    // The inner block ends this connection's life before the backup is made.
    auto conn = catalog::open_catalog_db(db_path().string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO app_settings VALUES ('quillbox_api_key', '" + key + "'),"
                           "('acoustid_client_key', 'ac-secret-77'), ('dj_profiles', '[]')").ok());
  }
  auto folder = create_backup(db_path(), dest(), {});
  ASSERT_TRUE(folder.ok()) << folder.error();
  // The raw bytes are searched instead of querying the table, because SQLite can leave the content
  // of deleted rows in unused parts of the file, where a SELECT no longer sees it.
  const std::string copy = file_bytes(*folder / "karaoke_catalog.db");
  EXPECT_EQ(copy.find(key), std::string::npos);
  EXPECT_EQ(copy.find("ac-secret-77"), std::string::npos);
  auto conn = catalog::Connection::open_read_only((*folder / "karaoke_catalog.db").string());
  ASSERT_TRUE(conn.ok());
  // Three settings went in and two were keys, so only dj_profiles is left.
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM app_settings"), 1) << "other settings stay";
  // The digest is of the wiped file.
  EXPECT_TRUE(read_backup_manifest(*folder).ok());
  // Wiping means writing to the copy, and no rollback journal from that may stay behind in the
  // backup folder.
  EXPECT_FALSE(fs::exists(*folder / "karaoke_catalog.db-journal"));
}

TEST_F(BackupFolderTest, ADestinationThatIsNoFolderIsNamedAsTyped) {
  put_file(tmp_.path() / "file.txt", "x");
  // Two different failures, a path that is a plain file and a path that does not exist, must give
  // the same text with the destination unchanged.
  for (const std::string& dest : {(tmp_.path() / "file.txt").string(), (tmp_.path() / "missing").string()}) {
    auto r = run_manual_backup(db_path(), dest, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a folder: " + dest);
  }
  auto ok = run_manual_backup(db_path(), dest().string(), {});
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Only the start is compared, since no creation time is passed here and the folder name ends in
  // one.
  EXPECT_TRUE(ok->starts_with("Backed up to " + (dest() / "tunevane-backup-").string())) << *ok;
}

// Reading: one good backup, then each fault made to it.
class ReadBackupTest : public BackupFolderTest {
 public:
  // The base set-up has to come first, because make_backup uses the paths of that fixture.
  void SetUp() override {
    BackupFolderTest::SetUp();
    make_backup();
  }
  // Can be called repeatedly: the time is always 500, so each call gets the next free folder name,
  // and folder_ and manifest_ then both describe the newest backup. After SetUp has taken
  // tunevane-backup-500, the next call yields tunevane-backup-500-1.
  void make_backup() {
    auto made = create_backup(db_path(), dest(), {{"app-theme", "dark"}}, made_at(500));
    ASSERT_TRUE(made.ok()) << made.error();
    folder_ = *made;
    manifest_ = nlohmann::ordered_json::parse(file_bytes(folder_ / "manifest.json"));
  }
  // Edits to manifest_ stay in memory until they pass through here. The digests of the other files
  // are not recomputed, so a test that changes a listed file on purpose must update its digest
  // itself.
  void rewrite(const nlohmann::ordered_json& m) { put_file(folder_ / "manifest.json", m.dump(2)); }
  fs::path folder_;
  nlohmann::ordered_json manifest_;
};

TEST_F(ReadBackupTest, EachFaultIsRefusedWithItsOwnText) {
  struct Case {
    const char* what;
    // Takes the fixture as an argument because folder_ and manifest_ are replaced before each
    // case; the lambdas capture nothing.
    std::function<void(ReadBackupTest&)> spoil;
    std::string error;  // "{}" stands for the folder
  };
  const Case cases[] = {
      {"format 3", [](ReadBackupTest& t) { t.manifest_["format_version"] = 3; t.rewrite(t.manifest_); },
       "This backup was made by a newer Tunevane (format v3, this app reads up to v2) — update Tunevane before "
       "restoring it"},
      {"one changed byte",
       [](ReadBackupTest& t) {
         std::string s = file_bytes(t.folder_ / "session_state.json");
         // Turns the s of show into an r. The length stays the same and the text is still valid
         // JSON, so only the digest can reveal the change.
         s[2] ^= 1;
         put_file(t.folder_ / "session_state.json", s);
       },
       "Backup file session_state.json failed its checksum — the backup is damaged or was modified"},
      {"a missing file", [](ReadBackupTest& t) { fs::remove(t.folder_ / "frontend_preferences.json"); },
       "Backup is missing frontend_preferences.json"},
      {"a folder in a file's place",
       [](ReadBackupTest& t) {
         // The name still exists afterwards, but as a directory, and the reader must report that
         // just like an absent file.
         fs::remove(t.folder_ / "session_state.json");
         fs::create_directory(t.folder_ / "session_state.json");
       },
       "Backup is missing session_state.json"},
      {"a name leaving the folder",
       [](ReadBackupTest& t) {
         // The outside file really exists, so the refusal comes from the name and not from a
         // failed lookup.
         put_file(t.folder_.parent_path() / "x", "outside");
         t.manifest_["files"][0]["name"] = "../x";
         t.rewrite(t.manifest_);
       },
       "Backup is missing ../x"},
      {"no manifest", [](ReadBackupTest& t) { fs::remove(t.folder_ / "manifest.json"); },
       "No manifest found in {} — this doesn't look like a Tunevane backup (backups made before v1.14 have no manifest; make a fresh one "
           "from Settings → Session & Data)"},
      {"no created_at", [](ReadBackupTest& t) { t.manifest_.erase("created_at"); t.rewrite(t.manifest_); },
       "Corrupt manifest: missing field `created_at`"},
      {"a manifest that is not UTF-8",
       [](ReadBackupTest& t) { put_file(t.folder_ / "manifest.json", "{\"app_version\": \"\xff\"}"); },
       "stream did not contain valid UTF-8"},
      {"a catalog the manifest does not list",
       [](ReadBackupTest& t) { t.manifest_["files"].erase(0); t.rewrite(t.manifest_); },
       "Backup is missing karaoke_catalog.db"},
      {"a listed file that is a link out of the folder",
       [](ReadBackupTest& t) {
         const fs::path outside = t.folder_.parent_path() / "elsewhere.json";
         // The linked file holds the same bytes, so its digest would match; the link itself is
         // what must be refused. The copy has to be taken before the original is removed.
         fs::copy_file(t.folder_ / "session_state.json", outside, fs::copy_options::overwrite_existing);
         fs::remove(t.folder_ / "session_state.json");
         fs::create_symlink(outside, t.folder_ / "session_state.json");
       },
       "Backup file session_state.json is a link to another place — the backup was modified"},
      {"a member twice",
       [](ReadBackupTest& t) { put_file(t.folder_ / "manifest.json", "{\"created_at\": 1, \"created_at\": 2}"); },
       "Corrupt manifest: duplicate key \"created_at\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh backup for each case keeps one fault from hiding the next.
    make_backup();
    c.spoil(*this);
    auto r = read_backup_manifest(folder_);
    ASSERT_FALSE(r.ok());
    std::string expected = c.error;
    // Only the missing-manifest text contains the placeholder; the other texts pass through
    // unchanged.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, folder_.string());
    // The reader's own words end with the place of the fault.
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }
}

TEST_F(ReadBackupTest, WhatTheFormatAllowsStillReads) {
  // An older format, wrong sizes with true digests, an extra file and upper-case-free
  // digests: accepted, and the real sizes are summed.
  manifest_["format_version"] = 1;
  uint64_t real = 0;
  for (auto& f : manifest_["files"]) {
    // The true size is added before it is overwritten. Summing the listed sizes instead would give
    // 3 for the three files.
    real += f["bytes"].get<uint64_t>();
    f["bytes"] = 1;
  }
  manifest_["unknown"] = "skipped";
  rewrite(manifest_);
  put_file(folder_ / "notes.txt", "not listed");
  auto r = read_backup_manifest(folder_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->format_version, 1u);
  EXPECT_EQ(r->total_bytes, real);

  // A catalog copy without songs table still reads, without a count.
  auto conn = catalog::Connection::open((folder_ / "karaoke_catalog.db").string());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("DROP TABLE songs").ok());
  // Assigning an empty connection lets go of the open one before the file is hashed, so the digest
  // is taken of the finished file.
  conn = catalog::Connection();
  auto digest = sha256_file_hex(folder_ / "karaoke_catalog.db");
  ASSERT_TRUE(digest.ok());
  // Dropping the table changed the catalog's bytes, so without the new digest the read would stop
  // at the checksum.
  manifest_["files"][0]["sha256"] = digest->sha256;
  rewrite(manifest_);
  r = read_backup_manifest(folder_);
  ASSERT_TRUE(r.ok()) << r.error();
  // An absent table gives no count at all, which is distinct from a catalog with 0 songs.
  EXPECT_EQ(r->song_count, std::nullopt);
}

TEST_F(BackupFolderTest, AFailedReplaceKeepsTheTargetAndAGoodOneReplacesIt) {
  const fs::path target = data_dir() / "target.json";
  put_file(target, "the live bytes");
  fs::create_directories(tmp_.path() / "a-folder");
  // A directory cannot be copied as a file, which forces the failure while the target itself is
  // perfectly replaceable.
  Status failed = replace_file_from_backup(tmp_.path() / "a-folder", target, std::chrono::milliseconds(0));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("Could not replace " + target.string() + ": ")) << failed.error();
  EXPECT_EQ(file_bytes(target), "the live bytes");

  put_file(tmp_.path() / "source.json", "restored bytes");
  ::chmod((tmp_.path() / "source.json").c_str(), 0640);
  ASSERT_TRUE(replace_file_from_backup(tmp_.path() / "source.json", target, std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(file_bytes(target), "restored bytes");
  // The target takes over the permissions of the source as well as its bytes.
  EXPECT_EQ(mode_of(target), 0640u);
  // Runs after both the failed and the successful replace, so a temporary file left in the
  // target's folder by either one is caught.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();

  ASSERT_TRUE(remove_file_if_present(target, std::chrono::milliseconds(0)).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(remove_file_if_present(target, std::chrono::milliseconds(0)).ok()) << "a missing file is fine";
}

}  // namespace
}  // namespace tunevane::app::testing
