// get_line_view and get_singers answered through the dispatcher, with the states that
// setup registers, on shows built here.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "host-app/line_view_commands.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::LineSong;
using rotation::RequestId;
using rotation::SingerId;
using rotation::SongId;
using testing::call;

// Builds shows by changing the registered line state directly, then asks for them through the
// dispatcher and checks the JSON that comes back. Songs are picked by their place in one table,
// from which ids, labels and the song-file index are all derived. Waits add up from the front seat
// backwards, so a test controls them through song lengths, pauses and the playback position.
// Lengths come either from fake sources installed by a test or from files written to a temporary
// library.
struct Song {
  const char* artist;
  const char* title;
};
// Tests name songs by index, so the order is fixed. The unindexed song must stay last: SetUp
// indexes everything before it, and a row added after it would bring it into the index.
const Song kSongs[] = {{"Queen", "Bohemian Rhapsody"}, {"ABBA", "Waterloo"}, {"Toto", "Africa"},
                       {"Adele", "Hello"},             {"Blur", "Song 2"},  {"Unknown", "Not In Index"}};

// The same id, as text, is the key in the song-file index, which is how a queued song finds its
// title and artist.
SongId song_id(size_t i) { return SongId(*Uuid::parse(song_key(kSongs[i].artist, kSongs[i].title))); }
// Each call draws a new random request id, so a test that later compares the id must keep the
// returned value, as the group test does.
LineSong line_song(size_t i) {
  return LineSong{RequestId::random(), song_id(i), std::string(kSongs[i].artist) + " - " + kSongs[i].title};
}

class LineViewCommands : public ::testing::Test {
 protected:
  // The states exist only once setup has run, so show_ and the index are fetched after it. An
  // in-memory secret store and a data folder under dir_ keep the test off the machine's own.
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    show_ = app_->states().get<LineShowState>();
    // Every song but the last is in the show's song-file index.
    auto files = app_->states().get<SongFilesState>();
    for (size_t i = 0; i + 1 < std::size(kSongs); ++i)
      files->files[song_id(i).to_string()] = SongFileInfo{std::string("songs/") + kSongs[i].title + ".zip",
                                                          kSongs[i].title, kSongs[i].artist};
  }

  rotation::LineShow& show() { return show_->show; }
  // Queues the songs in the order given. An empty list adds a singer with no song, which still
  // takes a seat unless auto_remove_empty is on.
  SingerId add(const char* name, std::initializer_list<size_t> songs) {
    SingerId id = show().add_singer(name).singer;
    for (size_t s : songs) EXPECT_TRUE(show().line.queue_song(id, line_song(s)).ok());
    return id;
  }
  json view() {
    testing::Answer a = call(*app_, "get_line_view");
    EXPECT_TRUE(a.ok) << a.json_text;
    return a.value();
  }
  // Reads the seated rows only; the pause queue is not part of it. Values stay json so that a null
  // wait could be told from 0.
  std::vector<json> waits(const json& v) {
    std::vector<json> out;
    for (const auto& row : v["slots"]) out.push_back(row["wait_secs"]);
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the fixture's hold on the app
  // that writes in it.
  TempDir dir_;
  std::shared_ptr<App> app_;
  std::shared_ptr<LineShowState> show_;
};

TEST_F(LineViewCommands, EmptyShow) {
  show().show_applause = true;
  show().current_applause = 7;
  show().hidden_avatar_accounts = {"zed", "amy"};
  show().always_hidden_avatar_accounts = {"amy", "kim"};
  testing::Answer a = call(*app_, "get_line_view");
  ASSERT_TRUE(a.ok);
  // The whole text is compared, so key order counts too. The hidden accounts are the union of both
  // sets, sorted, with "amy" listed once although both hold it.
  EXPECT_EQ(a.json_text,
            R"({"auto_remove_empty":false,"slots":[],"pause_queue":[],"in_progress":null,"show_applause":true,)"
            R"("current_applause":7,"hidden_avatar_accounts":["amy","kim","zed"]})");
  testing::Answer singers = call(*app_, "get_singers");
  ASSERT_TRUE(singers.ok);
  EXPECT_EQ(singers.json_text, "[]");
}

TEST_F(LineViewCommands, RowsOfALineWithAPausedSingerAndNoTurn) {
  const SingerId ann = add("Ann", {0});
  add("Bob", {5});
  add("Cy", {});
  const SingerId dee = add("Dee", {2});
  // Dee is not in front, so the pause leaves the seat in place and only marks its row as paused.
  ASSERT_TRUE(show().pause(dee, utc_now()).ok());
  add("Eve", {3});
  ASSERT_TRUE(show().pause(ann, utc_now()).ok());  // in front: to the pause queue
  show().account_ids[ann] = "acct-ann";

  const json v = view();
  ASSERT_EQ(v["slots"].size(), 4u);
  const json& bob = v["slots"][0];
  EXPECT_EQ(bob["kind"], "solo");
  EXPECT_EQ(bob["names"], json::array({"Bob"}));
  EXPECT_EQ(bob["song_title"], nullptr) << "not in the index";
  EXPECT_EQ(bob["song_label"], "Unknown - Not In Index");
  EXPECT_EQ(bob["is_new"], true);
  EXPECT_EQ(bob["night_applause"], json::array({0}));
  EXPECT_EQ(bob["account_ids"], json::array({nullptr}));
  EXPECT_EQ(v["slots"][1]["request_id"], nullptr) << "Cy has no song";
  EXPECT_EQ(v["slots"][2]["paused"], true);
  EXPECT_EQ(v["slots"][2]["song_artist"], "Toto");
  // No turn: unknown lengths count 240 s, an empty seat 240 s, a paused seat nothing.
  EXPECT_EQ(waits(v), (std::vector<json>{0, 240, 480, 480}));

  ASSERT_EQ(v["pause_queue"].size(), 1u);
  const json& queued = v["pause_queue"][0];
  EXPECT_EQ(queued["names"], json::array({"Ann"}));
  // Null rather than 0, since 0 is the wait of the front seat.
  EXPECT_EQ(queued["wait_secs"], nullptr);
  EXPECT_EQ(queued["is_current"], false);
  EXPECT_EQ(queued["account_ids"], json::array({"acct-ann"}));
  EXPECT_EQ(queued["song_title"], "Bohemian Rhapsody");
  EXPECT_EQ(v["in_progress"], nullptr);
  // Every row has its keys in the one order.
  std::vector<std::string> keys;
  for (auto it = queued.begin(); it != queued.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 18u);
  // nlohmann::json sorts object keys when it parses, so the order can only be checked on the raw
  // answer text.
  testing::Answer a = call(*app_, "get_line_view");
  EXPECT_NE(a.json_text.find(R"({"kind":"solo","request_id":)"), std::string::npos);
  EXPECT_NE(a.json_text.find(R"("account_ids":["acct-ann"],"wait_secs":null,"is_new":true,"sang_this_lap":false})"),
            std::string::npos);
}

TEST_F(LineViewCommands, MeasuredDurationsAndTheTurnInProgress) {
  std::map<std::string, double> measured{{song_id(0).to_string(), 200}, {song_id(1).to_string(), 180}};
  struct Request {
    std::string db_path;
    std::optional<std::string> root;
    size_t songs_in_index = 0;
  };
  // Shared and captured by value, because the source is kept by the app's commands, which outlive
  // this test body's locals.
  auto requests = std::make_shared<std::vector<Request>>();
  LineViewSources sources;
  // No value means the length is not known, and the view then counts 240 s.
  sources.song_duration = [measured](const std::string& id) -> std::optional<double> {
    auto it = measured.find(id);
    return it == measured.end() ? std::nullopt : std::optional<double>(it->second);
  };
  sources.request_durations = [requests](const rotation::LineShow&, const std::map<std::string, SongFileInfo>& files,
                                         const std::string& db_path, const std::optional<std::string>& root) {
    requests->push_back({db_path, root, files.size()});
  };
  // Setup has already installed these commands; installing them again puts the fake sources in
  // their place.
  install_line_view_commands(app_->commands(), sources);
  app_->states().get<LibraryWatcherState>()->library_path = "/music";

  add("Ann", {0});
  add("Bob", {2});
  add("Cy", {1});
  add("Dee", {3});
  // Ann's 200 s put Bob at 200, Bob's unmeasured song adds 240 to give Cy 440, and Cy's 180 s give
  // Dee 620. Dee's own length affects nobody.
  EXPECT_EQ(waits(view()), (std::vector<json>{0, 200, 440, 620})) << "200 s, unknown, 180 s";
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].db_path, (dir_ / "data" / "karaoke_catalog.db").string());
  EXPECT_EQ((*requests)[0].root, "/music");
  // The whole index is handed over, five songs, not just the four that are queued.
  EXPECT_EQ((*requests)[0].songs_in_index, 5u);

  ASSERT_TRUE(show().line.start_turn().ok());
  auto audio = app_->states().get<AudioState>();
  audio->cells->position.set(195.0);
  json v = view();
  // At 195 of 200 s only 5 are left, which the floor raises to 15; then 15 + 240 = 255 and 255 +
  // 180 = 435.
  EXPECT_EQ(waits(v), (std::vector<json>{0, 15, 255, 435})) << "five seconds left count as 15";
  const json& current = v["slots"][0];
  EXPECT_EQ(current["is_current"], true);
  // A singer stops being new as soon as the first turn starts, not when it ends.
  EXPECT_EQ(current["is_new"], false);
  EXPECT_EQ(current["song_title"], "Bohemian Rhapsody") << "the song being sung";
  EXPECT_EQ(v["slots"][1]["is_current"], false);
  EXPECT_EQ(v["in_progress"], (json{{"singer_names", {"Ann"}},
                                    {"song_title", "Bohemian Rhapsody"},
                                    {"song_artist", "Queen"},
                                    {"is_group", false},
                                    {"has_file", true}}));

  audio->cells->position.set(20.0);
  // At 20 of 200 s the 180 left are above the floor and count as they are: 180, 180 + 240 = 420,
  // 420 + 180 = 600.
  EXPECT_EQ(waits(view()), (std::vector<json>{0, 180, 420, 600}));
}

// What the probe measures from a song's file is its length, however short the song;
// only a song whose length cannot be known counts 240 s.
TEST_F(LineViewCommands, WaitsAddTheMeasuredLengthsOfShortSongsToo) {
  const std::filesystem::path root = dir_ / "library";
  struct Case {
    const char* what;
    std::optional<int> secs;  // none: a file the probe cannot measure
  };
  const Case cases[] = {{"12 s", 12}, {"19 s", 19}, {"25 s", 25}, {"unknown", std::nullopt}};
  // Holds the running total, starting with the front seat: 0, 12, 31, 56 and, after the
  // unmeasurable song, 296.
  std::vector<json> expected{0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Matches the relative path SetUp gave this song in the index, so that joining it to the
    // library root leads to this file.
    const std::filesystem::path file = root / "songs" / (std::string(kSongs[i].title) + ".zip");
    if (cases[i].secs)
      testing::write_song_zip(file, *cases[i].secs);
    else
      testing::write_zip(file, {{"song.mp4", "video"}});
    add(cases[i].what, {i});
    expected.push_back(expected.back().get<int>() + cases[i].secs.value_or(240));
  }
  // A length shows only in the wait of the next seat, so one more singer is needed behind the
  // unknown song. This one's own length is never counted.
  add("last", {4});
  // Must be set before the first view, since the probe finds the files through this root.
  app_->states().get<LibraryWatcherState>()->library_path = root.string();
  // The first view hands the songs to the probe, which measures them on a thread of its own.
  std::vector<json> seen;
  // Each pass asks for a fresh view and keeps it in seen, so that after a match or 30 s the check
  // below reports the last answer.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (seen = waits(view())) != expected && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, expected) << "after 12 s, 19 s, 25 s and a song of unknown length";
}

TEST_F(LineViewCommands, GroupTurnAndAWaitingGroupSong) {
  const SingerId ann = add("Ann", {5});
  const SingerId bob = add("Bob", {});
  add("Cy", {2});
  add("Dee", {3});
  LineSong group = line_song(4);
  ASSERT_TRUE(show().line.add_group_song({ann, bob}, group, "The Pair").ok());
  // Ann sings her own song first, so the pair waits; Bob only has the group song.
  json v = view();
  const json& ann_row = v["slots"][0];
  // Ann holds two requests, and the row shows the one at the front of the pocket, which is her own
  // song and not the group's.
  EXPECT_EQ(ann_row["request_id"], show().line.entry(ann)->pocket.front().request_id.to_string());
  // Copied out of the loop; it stays null when no row is Bob's, which the assertion below catches.
  json bob_row;
  for (const auto& row : v["pause_queue"])
    if (row["names"] == json::array({"Bob"})) bob_row = row;
  ASSERT_FALSE(bob_row.is_null()) << v.dump();
  EXPECT_EQ(bob_row["request_id"], group.request_id.to_string());
  EXPECT_EQ(bob_row["song_title"], "Song 2");
  EXPECT_EQ(bob_row["waiting_on"], json::array({"Ann \u2014 1 song first"}));

  // Ann sings, then the pair is seated and sings; Cy, not in the group, is not current.
  ASSERT_TRUE(show().line.start_turn().ok());
  ASSERT_TRUE(show().line.complete_turn().ok());
  auto started = show().line.start_turn();
  ASSERT_TRUE(started.ok());
  // The number of solo turns before the pair's is not assumed: each is completed and the next
  // started until a group turn comes or there is no turn at all.
  while (started->turn && !started->turn->kind.is_group()) {
    ASSERT_TRUE(show().line.complete_turn().ok());
    started = show().line.start_turn();
    ASSERT_TRUE(started.ok());
  }
  ASSERT_TRUE(started->turn) << "the pair sings";
  v = view();
  // Counts the current rows, because the pair must appear as one group row and not as one per
  // member.
  size_t current = 0;
  for (const auto& row : v["slots"]) {
    if (row["is_current"] == true) {
      ++current;
      EXPECT_EQ(row["kind"], "group");
      EXPECT_EQ(row["band_name"], "The Pair");
      EXPECT_EQ(row["group_id"], group.request_id.to_string());
      EXPECT_EQ(row["waiting_on"], json::array());
      EXPECT_EQ(row["wait_secs"], 0);
    }
    if (row["names"] == json::array({"Cy"})) {
      EXPECT_EQ(row["is_current"], false);
    }
  }
  EXPECT_EQ(current, 1u);
  EXPECT_EQ(v["in_progress"]["is_group"], true);
  EXPECT_EQ(v["in_progress"]["singer_names"], json::array({"Ann", "Bob"}));
}

TEST_F(LineViewCommands, SingersListEveryEntryInShowOrder) {
  const SingerId ann = add("Ann", {0});
  const SingerId bob = add("Bob", {1});
  const SingerId cy = add("Cy", {2});
  add("Dee", {3});
  ASSERT_TRUE(show().line.add_group_song({ann, bob}, line_song(4), std::nullopt).ok());
  // With their own songs gone, Ann and Bob sit together in a block at the front.
  ASSERT_TRUE(show().line.remove_song(ann, show().line.entry(ann)->pocket.front().request_id).ok());
  ASSERT_TRUE(show().line.remove_song(bob, show().line.entry(bob)->pocket.front().request_id).ok());
  ASSERT_TRUE(show().pause(cy, utc_now()).ok());
  // Switched on before Eve is added, so that a singer without songs goes to idle_singers instead
  // of taking a seat.
  show().line.auto_remove_empty = true;
  const SingerId eve = add("Eve", {});
  ASSERT_EQ(show().line.idle_singers.size(), 1u);

  testing::Answer a = call(*app_, "get_singers");
  ASSERT_TRUE(a.ok);
  const json rows = a.value();
  std::vector<std::string> names;
  std::vector<bool> paused;
  for (const auto& row : rows) {
    names.push_back(row["name"]);
    paused.push_back(row["is_paused"]);
  }
  // Members of a block are listed one by one. Cy was added before Dee but comes after once paused,
  // and the idle Eve is last.
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob", "Dee", "Cy", "Eve"})) << a.json_text;
  EXPECT_EQ(paused, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(rows[4]["id"], eve.to_string());
  EXPECT_NE(a.json_text.find(R"({"id":")" + ann.to_string() + R"(","name":"Ann","is_paused":false})"),
            std::string::npos);
}

}  // namespace
}  // namespace tunevane::app
