// Where the exports may write: every command that writes a file the host names refuses a
// place inside the data folder, however the path reaches it, and replaces an old file
// only with a whole new one.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "history_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

struct ExportCommand {
  const char* name;
  const char* path_key;
};

constexpr ExportCommand kExports[] = {
    {"export_history_csv", "destPath"},      {"export_history_openkj", "destPath"},
    {"export_show_report_csv", "destPath"},  {"export_show_report_html", "destPath"},
    {"export_songbook_cmd", "path"},
};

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
  fs::create_symlink(data_dir() / "not-yet-there.csv", dir_ / "elsewhere" / "dangling-link.csv");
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
  EXPECT_TRUE(fs::is_symlink(dir_ / "elsewhere" / "catalog-link.csv"));
}

TEST_F(ExportDestinations, ALinkOutsideTheDataFolderIsWrittenThrough) {
  fs::create_directory(dir_ / "exports");
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path target = dir_ / "exports" / (std::string(e.name) + ".out");
    const fs::path link = dir_ / (std::string(e.name) + ".link");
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
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    own_row("Singer " + n, "Artist", "A long enough title", "2024-03-09 21:00:00");
    sql("INSERT INTO songs (artist, title, filename, filepath, is_default_version) VALUES "
        "('Artist " + n + "', 'Title', 'f" + n + ".zip', 'f" + n + ".zip', 1)");
  }
  fs::create_directory(dir_ / "exports");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const ExportCommand& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path dest = dir_ / "exports" / (std::string(e.name) + ".out");
    std::ofstream(dest) << "the export of last week\n";
    struct rlimit small = old_limit;
    small.rlim_cur = 200;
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

}  // namespace
}  // namespace tunevane::app::testing
