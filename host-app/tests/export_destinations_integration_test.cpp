// Where the exports may write: every command that writes a file the host names refuses a
// place inside the data folder, however the path reaches it, and replaces an old file
// only with a whole new one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "history_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

// Pairs a command with the argument that carries its destination, since the commands don't agree
// on that key and the loops below build each call from the pair.
struct ExportCommand {
  const char* name;
  const char* path_key;
};

// The tests loop over this table, so a new export is covered once it has a row here. Its size is
// also the number of files expected in the "exports" folder, which holds if each row writes one
// file.
constexpr ExportCommand kExports[] = {
    {"export_history_csv", "destPath"},      {"export_history_openkj", "destPath"},
    {"export_show_report_csv", "destPath"},  {"export_show_report_html", "destPath"},
    {"export_songbook_cmd", "path"},
};

// Gives each test one history row and one catalog song, so the exports have something to write.
// The refusal test expects counts of exactly 1 for both, so another row added here would break it.
class ExportDestinations : public HistoryApp {
 protected:
  void SetUp() override {
    HistoryApp::SetUp();
    own_row("Ann", "Abba", "Waterloo", "2024-03-09 21:00:00");
    sql("INSERT INTO songs (artist, title, filename, filepath, is_default_version) VALUES "
        "('Abba', 'Waterloo', 'w.zip', 'Abba/w.zip', 1)");
  }

  fs::path data_dir() const { return app_->paths().data_dir; }
};

TEST_F(ExportDestinations, EveryExportRefusesThePlacesOfTheDataFolder) {
  const fs::path db = app_->paths().db_path;
  fs::create_directory(dir_ / "elsewhere");
  fs::create_symlink(db, dir_ / "elsewhere" / "catalog-link.csv");
  fs::create_symlink(data_dir(), dir_ / "elsewhere" / "data-link");
  // The target doesn't exist yet, so a check that only resolves existing files would miss where
  // this link leads, and writing through it would create a file in the data folder.
  fs::create_symlink(data_dir() / "not-yet-there.csv", dir_ / "elsewhere" / "dangling-link.csv");
  // The places cover the catalog and its SQLite side files, the folder itself, a name not yet in
  // use, and detours by "..", by a link to a file, by a link to the folder and by a dangling link.
  const fs::path places[] = {
      db,
      fs::path(db.string() + "-wal"),
      fs::path(db.string() + "-shm"),
      data_dir() / "session_state.json",
      data_dir(),
      data_dir() / "report.csv",
      dir_ / "elsewhere" / ".." / "data" / "karaoke_catalog.db",
      dir_ / "elsewhere" / "catalog-link.csv",
      dir_ / "elsewhere" / "data-link" / "karaoke_catalog.db",
      dir_ / "elsewhere" / "dangling-link.csv",
  };
  for (const ExportCommand& e : kExports) {
    for (const fs::path& place : places) {
      SCOPED_TRACE(std::string(e.name) + " -> " + place.string());
      const std::string refusal = call_error(*app_, e.name, {{e.path_key, place.string()}});
      // The message repeats the path as the caller gave it but shows the data folder in canonical
      // form, so the expected text must resolve links in the temporary folder's own path too.
      EXPECT_EQ(refusal, place.string() + " is inside the program's data folder (" +
                             fs::canonical(data_dir()).string() +
                             "), which holds the song catalog and the saved show; choose a place outside it.");
    }
  }
  // The catalog still answers, with the history it had.
  EXPECT_EQ(ok("stage_name_history_count", {{"name", "Ann"}}), 1);
  EXPECT_EQ(ok("get_library_stats_cmd")["total_songs"], 1);
  EXPECT_FALSE(fs::exists(data_dir() / "report.csv"));
  EXPECT_FALSE(fs::exists(data_dir() / "not-yet-there.csv"));
  // Renaming a finished file over the link would have replaced the link with a plain file, even
  // with the catalog untouched.
  EXPECT_TRUE(fs::is_symlink(dir_ / "elsewhere" / "catalog-link.csv"));
}

TEST_F(ExportDestinations, ALinkOutsideTheDataFolderIsWrittenThrough) {
  fs::create_directory(dir_ / "exports");
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path target = dir_ / "exports" / (std::string(e.name) + ".out");
    const fs::path link = dir_ / (std::string(e.name) + ".link");
    // The target is missing at this point, so the export has to create it at the far end of the
    // link.
    fs::create_symlink(target, link);
    call_ok(*app_, e.name, {{e.path_key, link.string()}});
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_GT(fs::file_size(target), 0u);
  }
  // Only the exports are there: no temporary file was left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "exports"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(std::size(kExports)));
}

// A write that fails half-way (here the file-size limit stops it) leaves the old export
// as it was, and no temporary file behind.
TEST_F(ExportDestinations, AFailedExportLeavesTheOldFileWhole) {
  // The extra rows are there to push each export past the 200-byte limit set below, so that the
  // write breaks off.
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    own_row("Singer " + n, "Artist", "A long enough title", "2024-03-09 21:00:00");
    sql("INSERT INTO songs (artist, title, filename, filepath, is_default_version) VALUES "
        "('Artist " + n + "', 'Title', 'f" + n + ".zip', 'f" + n + ".zip', 1)");
  }
  fs::create_directory(dir_ / "exports");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the command can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path dest = dir_ / "exports" / (std::string(e.name) + ".out");
    std::ofstream(dest) << "the export of last week\n";
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. An unprivileged process can't raise its hard limit again, so
    // lowering that would make the restore below fail.
    small.rlim_cur = 200;
    // The limit holds for the whole process, not just for the export, so it is set after the old
    // file is written and lifted straight after the one call.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string failure = call_error(*app_, e.name, {{e.path_key, dest.string()}});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_NE(failure, "");
    EXPECT_EQ(read_text(dest), "the export of last week\n");
  }
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "exports"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(std::size(kExports)));
}

// Returns type and permission bits together. lstat reports a link as itself instead of following
// it, and a failed call is recorded as a test failure and yields the zeroed mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// What stands at the destination decides: a pipe, a folder or a device is refused and
// stays what it was; a file with other names is refused, all its names keeping the old
// content; a plain file is replaced and keeps its mode.
TEST_F(ExportDestinations, WhatStandsAtTheDestinationIsKeptWhatItIs) {
  fs::create_directory(dir_ / "exports");
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path base = dir_ / "exports" / e.name;
    const fs::path pipe = base.string() + ".fifo";
    // Nobody reads from this pipe, so an export that opened it for plain writing would block; the
    // refusal has to come before the open.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path folder = base.string() + ".dir";
    fs::create_directory(folder);
    const fs::path linked = base.string() + ".csv";
    const fs::path other_name = base.string() + ".other-name";
    std::ofstream(linked) << "old\n";
    // Both names now share one file. Renaming a new file over one of them would leave the other
    // with the old content and split the pair, which the equivalence check below would show.
    fs::create_hard_link(linked, other_name);
    const struct {
      fs::path dest;
      std::string refusal;
    } refused[] = {
        {pipe, pipe.string() + " is a pipe, not a file; choose a file name to write to."},
        {folder, folder.string() + " is a folder, not a file; choose a file name to write to."},
        {"/dev/null", "/dev/null is a device, not a file; choose a file name to write to."},
        {linked, linked.string() + " has other names (hard links); writing it anew would part them from it. Choose "
                                   "another file, or remove its other names first."},
    };
    for (const auto& r : refused) EXPECT_EQ(call_error(*app_, e.name, {{e.path_key, r.dest.string()}}), r.refusal);
    EXPECT_TRUE(S_ISFIFO(mode_of(pipe)));
    EXPECT_TRUE(S_ISDIR(mode_of(folder)));
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
    EXPECT_EQ(read_text(other_name), "old\n");
    EXPECT_TRUE(fs::equivalent(linked, other_name));

    // A private file stays private, a shared one shared; a new one follows the umask.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
      const fs::path kept = base.string() + ".kept";
      std::ofstream(kept) << "last week\n";
      // The mode is set by chmod because the umask has a say in the mode at creation. None of the
      // three is 0644, the usual result under umask 022, so a replacement with that default would
      // be noticed.
      ASSERT_EQ(::chmod(kept.c_str(), mode), 0);
      call_ok(*app_, e.name, {{e.path_key, kept.string()}});
      // The changed text proves that the file was really written; a mode kept on an untouched file
      // would prove nothing.
      EXPECT_NE(read_text(kept), "last week\n");
      EXPECT_EQ(mode_of(kept) & 07777, mode) << std::oct << mode;
    }
    const fs::path fresh = base.string() + ".new";
    // The umask belongs to the whole process, so it is put back right after the call.
    const mode_t mask = ::umask(027);
    call_ok(*app_, e.name, {{e.path_key, fresh.string()}});
    ::umask(mask);
    // A new file asks for 0666, and umask 027 takes away group write and all rights of others:
    // 0666 & ~027 = 0640.
    EXPECT_EQ(mode_of(fresh) & 07777, 0640u);
  }
}

// A backup folder is no place for an export, whether made by hand or by the automatic
// backups, nor is the automatic backups' folder itself; a folder whose "manifest.json"
// belongs to another program is.
TEST_F(ExportDestinations, BackupFoldersAreRefusedLikeTheDataFolder) {
  fs::create_directories(dir_ / "by-hand");
  fs::create_directories(dir_ / "automatic");
  fs::create_directories(dir_ / "web-app");
  const std::string made =
      ok("backup_data", {{"destDir", (dir_ / "by-hand").string()}, {"frontendPreferences", json::object()}})
          .get<std::string>();
  // The command answers with a sentence, and the path is what follows its fixed 13-character
  // opening.
  const fs::path backup = made.substr(std::string("Backed up to ").size());
  ok("run_automatic_backup", {{"destDir", (dir_ / "automatic").string()},
                              {"intervalHours", 24},
                              {"retention", 3},
                              {"frontendPreferences", json::object()}});
  fs::path automatic_backup;
  // Keeps the last entry seen, in no set order, so it relies on the single run above leaving just
  // one visible entry here.
  for (const auto& entry : fs::directory_iterator(dir_ / "automatic")) automatic_backup = entry.path();
  std::ofstream(dir_ / "web-app" / "manifest.json") << R"({"name": "My app", "start_url": "/"})";
  const std::string catalog_copy = read_text(backup / "karaoke_catalog.db");
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    // Each pair is a destination and the folder the message must name. For a file directly in
    // "automatic" that is the folder of the backups, not one of the backups in it.
    const std::pair<fs::path, fs::path> refused[] = {
        {backup / "karaoke_catalog.db", backup},
        {backup / "report.csv", backup},
        {automatic_backup / "manifest.json", automatic_backup},
        {dir_ / "automatic" / "report.csv", dir_ / "automatic"},
    };
    for (const auto& [dest, folder] : refused)
      EXPECT_EQ(call_error(*app_, e.name, {{e.path_key, dest.string()}}),
                dest.string() + " is inside a backup folder (" + folder.string() +
                    "), whose files an export would damage; choose a place outside it.");
    call_ok(*app_, e.name, {{e.path_key, (dir_ / "web-app" / "report.csv").string()}});
  }
  // The bytes are compared with those read before the exports, so even a change that leaves the
  // database readable would show.
  EXPECT_EQ(read_text(backup / "karaoke_catalog.db"), catalog_copy);
  EXPECT_TRUE(ok("inspect_backup_cmd", {{"backupDir", backup.string()}}).is_object());
  EXPECT_TRUE(ok("inspect_backup_cmd", {{"backupDir", automatic_backup.string()}}).is_object());
}

// A backup kept in the data folder would go with the data it keeps.
TEST_F(ExportDestinations, BackupsAreRefusedInsideTheDataFolder) {
  fs::create_directories(data_dir() / "backups");
  // The subfolder exists already, so the refusal can only come from where it lies, not from its
  // being missing.
  for (const fs::path& dest : {data_dir(), data_dir() / "backups"}) {
    const std::string refusal = dest.string() + " is inside the program's data folder (" +
                                fs::canonical(data_dir()).string() +
                                "); a backup there would be lost with the data it keeps. Choose another folder, on "
                                "another drive if you can.";
    EXPECT_EQ(call_error(*app_, "backup_data", {{"destDir", dest.string()}, {"frontendPreferences", json::object()}}),
              refusal);
    EXPECT_EQ(call_error(*app_, "run_automatic_backup", {{"destDir", dest.string()},
                                                         {"intervalHours", 24},
                                                         {"retention", 3},
                                                         {"frontendPreferences", json::object()}}),
              refusal);
  }
  // The refusal must come before anything is created. The subfolder can be checked for being
  // empty, but the data folder holds the catalog, so there the names are checked for the backup
  // prefix instead.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "backups"), fs::directory_iterator()), 0);
  for (const auto& entry : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tunevane-backup-")) << entry.path();
}

}  // namespace
}  // namespace tunevane::app::testing
