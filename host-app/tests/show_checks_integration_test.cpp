// The pre-show check and the live analytics as commands on the program's real states: the
// check gathers from the show, the server state, the catalog file and the library folder
// (output devices from lists the test gives); the analytics hand the line's songs to the
// duration worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/sqlite.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/show/show_commands.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ShowChecks : public testing::RequestShow {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the commands are installed into app_.
    RequestShow::SetUp();
    LineViewSources sources;
    sources.request_durations = [this](const rotation::LineShow& show, const std::map<std::string, SongFileInfo>& files,
                                       const std::string& db_path, const std::optional<std::string>& root) {
      // Only counts and copies are kept, since the show and the files arrive as references that
      // belong to the caller.
      asked_.push_back({show.line.slots.size(), files.size(), db_path, root});
    };
    PreShowDevices devices{[] { return std::vector<std::string>{"default", "hw:CARD=USB"}; },
                           [] { return std::vector<std::string>{"default"}; }};
    install_show_commands(app_->commands(), sources, devices);
  }
  json check(json frontend) { return ok("run_preshow_check", {{"frontend", std::move(frontend)}}); }
  // Joins an item's text and status so that one comparison checks both. An item that was not
  // reported gives "(absent)", which lets a test expect its absence.
  static std::string detail(const json& items, const std::string& id) {
    for (const json& item : items)
      if (item["id"] == id) return item["detail"].get<std::string>() + " [" + item["status"].get<std::string>() + "]";
    return "(absent)";
  }

  struct Asked {
    size_t slots, files;
    std::string db_path;
    std::optional<std::string> root;
  };
  std::vector<Asked> asked_;
};

TEST_F(ShowChecks, TheCheckReadsTheCatalogTheFolderTheServerAndTheSettings) {
  // The saved device name carries a leading space on purpose. The check still passes against
  // "hw:CARD=USB" from the list, and the message shows the name with its space, hence the two
  // blanks in the expected text.
  const json frontend = {{"savedKaraokeDevice", " hw:CARD=USB"}, {"acceptingRequests", true},
                         {"rotationWindowOpen", false}, {"lyricsWindowOpen", true}, {"selectedGig", nullptr}};
  json items = check(frontend);
  ASSERT_TRUE(items.is_array()) << items;
  EXPECT_EQ(detail(items, "library"), "6 songs indexed from " + library_.string() + ". [pass]");
  EXPECT_EQ(detail(items, "library-files"), "Every catalog entry's file is present. [pass]");
  EXPECT_EQ(detail(items, "audio"), "Playing through  hw:CARD=USB. [pass]");
  EXPECT_EQ(detail(items, "gig"),
            "No gig selected \u2014 GPS discovery and the venue show code won't point singers here. [warn]");
  EXPECT_EQ(detail(items, "connectivity"),
            "Neither the cloud relay nor the LAN server is up \u2014 singer phones have no way in. [fail]");
  // No break-music output has been stored yet, so the item is left out instead of passing; it
  // appears once the setting is written below.
  EXPECT_EQ(detail(items, "dj-audio"), "(absent)");

  {
    // A song whose file is gone; the library watcher never hears of it.
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    ASSERT_TRUE(conn.ok());
    // The row goes straight into the catalog file and no such file is put in the library folder,
    // which makes exactly one entry missing.
    ASSERT_TRUE(conn->exec("INSERT INTO songs (artist, title, filename, filepath) "
                           "VALUES ('Gone', 'Song', 'Gone - Song.zip', 'Gone - Song.zip')")
                    .ok());
    // This name is in neither of the two device lists given in SetUp.
    ASSERT_TRUE(write_setting(*conn, "dj_output_device", "hw:CARD=Gone").ok());
  }
  {
    // Filling in the address is enough to make the LAN server count as running; none is started.
    // The braces release the lock before the next command runs.
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    server->addr = "192.168.1.20:8080";
  }
  // The config is passed as a list, by position. "@kay" is the only entry besides the name, so it
  // is what turns the tips item to pass, and " Kay " is shown without its blanks.
  ok("set_show_config", {{"config", {"", "@kay", "", "", "", "", " Kay "}}});
  items = check(frontend);
  EXPECT_EQ(detail(items, "library-files"),
            "1 catalog entries point at files that are gone \u2014 they'll fail if someone requests them. Review them "
            "in Library \u2192 Missing Files. [warn]");
  EXPECT_EQ(detail(items, "dj-audio"),
            "The break-music output \"hw:CARD=Gone\" isn't connected \u2014 break music will use the system default. [warn]");
  // With one of the two ways in available the item drops from fail to warn.
  EXPECT_EQ(detail(items, "connectivity"),
            "Cloud relay is down but the LAN server is running \u2014 phones on the venue Wi-Fi still work via the LAN "
            "QR. [warn]");
  EXPECT_EQ(detail(items, "dj-profile"), "Tonight's KJ: Kay. [pass]");
  EXPECT_EQ(detail(items, "tips"), "Tip links configured \u2014 phones show the tip button. [pass]");

  // A folder that became a file is not reachable, and its songs are not counted missing.
  fs::remove_all(library_);
  // The path still exists, so a test for mere existence would not notice that the library is gone.
  testing::write_file(library_, "not a folder");
  items = check(frontend);
  EXPECT_EQ(items[0]["action"], "relink-library");
  // The catalog still holds the 'Gone' row, yet nothing is reported missing: with the folder
  // unreachable every song would look lost.
  EXPECT_EQ(detail(items, "library-files"), "Every catalog entry's file is present. [pass]");

  // Several fields are left out here, and the refusal has to name rotationWindowOpen.
  const std::string refused = error("run_preshow_check", {{"frontend", {{"acceptingRequests", true}}}});
  EXPECT_NE(refused.find("missing field `rotationWindowOpen`"), std::string::npos) << refused;
}

TEST_F(ShowChecks, AnalyticsHandTheLinesSongsToTheDurationWorker) {
  add_singer("Ann");
  ok("add_song_request", with(song("ABBA - Waterloo.zip", "ABBA", "Waterloo"), {{"singerName", "Ann"}}));
  const json a = ok("get_show_analytics");
  EXPECT_EQ(a["summary"]["queued_requests"], 1);
  // Waits of 0 are left out of the mean, so nothing remains to average and the result is null, not
  // 0.
  EXPECT_EQ(a["summary"]["average_wait_secs"], nullptr) << "the one singer is next and waits 0";
  // One analytics command asks the worker once, with the one slot and the one song file that the
  // request created.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].slots, 1u);
  EXPECT_EQ(asked_[0].files, 1u);
  EXPECT_EQ(fs::path(asked_[0].db_path).filename(), "karaoke_catalog.db");
  EXPECT_EQ(asked_[0].root, library_.string());
}

}  // namespace
}  // namespace tunevane::app
