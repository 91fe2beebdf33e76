// A restore of the real program killed between its catalog step and its show step, and
// the next start: the restore is finished from the backup, or undone from the snapshot
// when the backup is gone, and the host is told which. The kill lands in that gap
// because a second program holds the catalog's write lock until the show step is made
// to wait (the live show file is, for that moment, a folder it cannot replace).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HarnessClient;
using testing::json;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_song(const fs::path& library, const std::string& name) {
  fs::create_directories(library);
  std::ofstream(library / (name + ".mp3")) << "audio";
  std::ofstream(library / (name + ".cdg")) << "graphics";
}

int64_t song_count(const fs::path& db) {
  auto conn = catalog::Connection::open_read_only(db.string());
  if (!conn.ok()) return -1;
  auto n = conn->query_int64("SELECT COUNT(*) FROM songs");
  return n.ok() && n->has_value() ? **n : -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Another program's write transaction on the catalog, held until released.
class WriteLockHolder {
 public:
  WriteLockHolder(const fs::path& db, fs::path release_flag) : flag_(std::move(release_flag)) {
    const std::string code = "import os,sqlite3,sys,time\n"
                             "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                             "c.execute(\"BEGIN IMMEDIATE\")\n"
                             "print(\"held\",flush=True)\n"
                             "while not os.path.exists(sys.argv[2]): time.sleep(0.002)\n"
                             "c.execute(\"ROLLBACK\")\n";
    pipe_ = ::popen(("python3 -c '" + code + "' '" + db.string() + "' '" + flag_.string() + "'").c_str(), "r");
    char said[16] = {};
    EXPECT_TRUE(pipe_ != nullptr && std::fgets(said, sizeof said, pipe_) != nullptr);
    EXPECT_STREQ(said, "held\n");
  }
  void release() {
    if (pipe_ == nullptr) return;
    std::ofstream(flag_) << "go";
    ::pclose(pipe_);
    pipe_ = nullptr;
  }
  ~WriteLockHolder() { release(); }

 private:
  fs::path flag_;
  FILE* pipe_ = nullptr;
};

class RestoreCrash : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path db() const { return data() / "karaoke_catalog.db"; }
  fs::path session() const { return data() / "session_state.json"; }
  fs::path journal() const { return data() / "restore-journal.json"; }

  // A show of Ann over two songs backed up, then Bob and a third song; a restore of the
  // backup killed once its catalog is in place and before its show is. Answers the
  // backup's folder.
  fs::path restore_killed_between_the_steps() {
    const fs::path library = dir_ / "library";
    const fs::path backups = dir_ / "backups";
    fs::create_directories(backups);
    write_song(library, "Abba - Waterloo");
    write_song(library, "Madonna - Vogue");
    HarnessClient program(data(), {"--autosave-ms", "20"});
    program.call("scan_library_cmd", {{"libraryPath", library.string()}});
    program.call("add_singer", {{"name", "Ann"}});
    EXPECT_TRUE(wait_for([&] { return file_text(session()).find("Ann") != std::string::npos; }));
    const std::string made = program.call("backup_data", {{"destDir", backups.string()}, {"frontendPreferences", json::object()}});
    const fs::path folder = made.substr(std::string("Backed up to ").size());
    const json summary = program.call("inspect_backup_cmd", {{"backupDir", folder.string()}});

    write_song(library, "Queen - Radio Ga Ga");
    program.call("scan_library_cmd", {{"libraryPath", library.string()}});
    program.call("add_singer", {{"name", "Bob"}});
    EXPECT_TRUE(wait_for([&] { return file_text(session()).find("Bob") != std::string::npos; }));
    EXPECT_EQ(song_count(db()), 3);

    WriteLockHolder lock(db(), dir_ / "release-the-lock");
    program.send("restore_backup_cmd", {{"backupDir", folder.string()},
                                        {"expectedCreatedAt", summary["created_at"]},
                                        {"currentFrontendPreferences", json::object()}});
    // The journal is down and the snapshot taken; the catalog step waits for the lock.
    EXPECT_TRUE(wait_for([&] { return fs::exists(journal()); })) << "the restore never began its live changes";
    const std::string show_before = file_text(session());
    fs::rename(session(), data() / "show-before");
    fs::create_directories(session() / "in-the-way");
    lock.release();
    EXPECT_TRUE(wait_for([&] { return song_count(db()) == 2; })) << "the catalog was never restored";
    program.kill();

    // What a kill between the two steps leaves: the backup's catalog beside the show
    // from before, and the journal.
    fs::remove_all(session());
    fs::rename(data() / "show-before", session());
    EXPECT_EQ(file_text(session()), show_before);
    EXPECT_TRUE(fs::exists(journal()));
    return folder;
  }

  // The start after the kill: the host is told `told`, and the catalog and the show
  // come from one moment, with `songs` songs and the singer `present` but not `absent`.
  void expect_the_next_start(const char* told, int songs, const char* present, const char* absent) {
    // Unplugged, the library is not rescanned at the start, so the songs counted are the
    // catalog's that was put in place, not the files the folder holds now.
    fs::rename(dir_ / "library", dir_ / "library-unplugged");
    HarnessClient program(data());
    const json note = program.call("take_session_recovery_note");
    ASSERT_TRUE(note.is_string()) << note;
    EXPECT_NE(note.get<std::string>().find(told), std::string::npos) << note;
    EXPECT_EQ(program.call("get_song_count_cmd"), songs);
    const std::string singers = program.call("get_singers").dump();
    EXPECT_NE(singers.find(present), std::string::npos) << singers;
    if (absent != nullptr) {
      EXPECT_EQ(singers.find(absent), std::string::npos) << "the show is the backup's: " << singers;
    }
    EXPECT_FALSE(fs::exists(journal()));
  }

  TempDir dir_{"restore-crash"};
};

TEST_F(RestoreCrash, TheNextStartFinishesTheRestoreFromTheBackup) {
  restore_killed_between_the_steps();
  expect_the_next_start("it was finished now", 2, "Ann", "Bob");
}

TEST_F(RestoreCrash, WithoutItsBackupTheNextStartPutsTheDataFromBeforeBack) {
  fs::remove_all(restore_killed_between_the_steps());
  expect_the_next_start("from before the restore were put back", 3, "Bob", nullptr);
}

}  // namespace
}  // namespace tunevane::app
