// The show's public settings and the gig of the night with its blocked songs, through the
// dispatcher on the program's real states and catalog file: what is stored, what the
// show's blocked-song map becomes, what the LAN server's hub blocks and what the phones
// are sent.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "catalog/sqlite.hpp"
#include "common/text.hpp"
#include "host-app/app_settings.hpp"
#include "local-server/lan_server.hpp"
#include "local-server/server_hub.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;

class ShowSettings : public testing::RequestShow {
 protected:
  void SetUp() override {
    RequestShow::SetUp();
    server_ = app_->states().get<LocalServerState>();
    gig_ = app_->states().get<ActiveGigState>();
  }
  void TearDown() override {
    std::lock_guard lock(server_->mutex);
    server_->hub.reset();
    if (server_->runtime) server_->runtime->shut_down();
    server_->runtime.reset();
  }
  // A LAN server's hub as the server would hold it; `with_runtime` false leaves the
  // server half set up.
  std::shared_ptr<lan::ServerHub> start_hub(bool with_runtime = true) {
    auto hub = std::make_shared<lan::ServerHub>("token");
    std::lock_guard lock(server_->mutex);
    server_->hub = hub;
    if (with_runtime) server_->runtime = std::make_unique<lan::ServerRuntime>(1);
    return hub;
  }

  catalog::Connection db() {
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    EXPECT_TRUE(conn.ok());
    return std::move(conn).value();
  }
  void store(const std::string& key, const std::string& value) {
    catalog::Connection conn = db();
    ASSERT_TRUE(write_setting(conn, key, value).ok());
  }
  std::optional<std::string> stored(const std::string& key) {
    catalog::Connection conn = db();
    auto value = read_setting(conn, key);
    return value.ok() ? *value : std::nullopt;
  }
  std::map<std::string, std::string> blocked_map() {
    std::lock_guard lock(show_->mutex);
    return show_->show.blocked_songs;
  }
  std::optional<ActiveGig> active_gig() {
    std::lock_guard lock(gig_->mutex);
    return gig_->gig;
  }

  std::shared_ptr<LocalServerState> server_;
  std::shared_ptr<ActiveGigState> gig_;
};

TEST_F(ShowSettings, TheConfigurationIsStoredTrimmedAndClampedAndPushed) {
  link_lan();
  const json config = {{"on_deck_message", "  Next up soon \n"}, {"tip_venmo", " @kay "}, {"tip_paypal", ""},
                       {"tip_cashapp", "$kay"},  {"tip_custom_url", ""}, {"tip_custom_label", " Thanks "},
                       {"kj_name", "\u3000Kay  "}};
  EXPECT_EQ(ok("set_show_config", {{"config", config}}), nullptr);
  EXPECT_EQ(testing::call(*app_, "get_show_config").json_text,
            R"({"on_deck_message":"Next up soon","tip_venmo":" @kay ","tip_paypal":"","tip_cashapp":"$kay",)"
            R"("tip_custom_url":"","tip_custom_label":" Thanks ","kj_name":"Kay","max_singers":4})");
  const std::vector<std::string> updates = sent_of("rotation_update");
  ASSERT_EQ(updates.size(), 1u);
  const json update = json::parse(updates[0]);
  EXPECT_EQ(update["kj_name"], "Kay");
  EXPECT_EQ(update["on_deck_message"], "Next up soon");

  // The array form, with and without its two optional values; the limit is held to 1..4.
  struct Case {
    json config;
    int max_singers;
    std::string kj_name;
  };
  const json six = {"m", "v", "p", "c", "u", "l"};
  auto plus = [](json a, std::initializer_list<json> more) {
    for (const json& v : more) a.push_back(v);
    return a;
  };
  for (const Case& c : {Case{six, 4, ""}, Case{plus(six, {"K"}), 4, "K"}, Case{plus(six, {"K", 0}), 1, "K"},
                        Case{plus(six, {"K", 3}), 3, "K"}, Case{plus(six, {"K", 9}), 4, "K"},
                        Case{plus(six, {"K", 255}), 4, "K"}}) {
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(ok("set_show_config", {{"config", c.config}}), nullptr);
    const json view = ok("get_show_config");
    EXPECT_EQ(view["max_singers"], c.max_singers);
    EXPECT_EQ(view["kj_name"], c.kj_name);
    EXPECT_EQ(view["tip_custom_label"], "l");
  }

  // Refused whole: nothing of it is stored.
  for (const auto& [bad, why] : std::vector<std::pair<json, std::string>>{
           {{{"on_deck_message", "m"}, {"tip_venmo", "v"}, {"tip_paypal", "p"}, {"tip_custom_url", "u"},
             {"tip_custom_label", "l"}},
            "missing field `tip_cashapp`"},
           {plus(six, {"K", 256}), "field `max_singers`"},
           {plus(six, {"K", -1}), "field `max_singers`"},
           {json::array({"m", "v", "p", "c", "u"}), "invalid length 5"},
           {plus(six, {"K", 4, "x"}), "invalid length 9"},
           {json::array({nullptr, "v", "p", "c", "u", "l"}), "field `on_deck_message`"}}) {
    const std::string text = error("set_show_config", {{"config", bad}});
    EXPECT_NE(text.find(why), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("invalid args `config` for command `set_show_config`")) << text;
  }
  EXPECT_EQ(ok("get_show_config")["max_singers"], 4);

  (void)sent();
  EXPECT_EQ(ok("set_show_applause", {{"showApplause", true}}), true);
  EXPECT_EQ(json::parse(sent_of("rotation_update").at(0))["show_applause"], true);
}

TEST_F(ShowSettings, TheGigKeyIsTheTrimmedIdOrDefault) {
  struct Case {
    json args;
    std::string key;
    std::optional<ActiveGig> gig;
  };
  const Case cases[] = {
      {json::object(), "default", std::nullopt},
      {{{"gigId", nullptr}, {"gigLabel", "ignored"}}, "default", std::nullopt},
      {{{"gigId", ""}}, "default", ActiveGig{"", ""}},
      {{{"gigId", " \t"}}, "default", ActiveGig{" \t", " \t"}},
      {{{"gigId", "default"}, {"gigLabel", "Home"}}, "default", ActiveGig{"default", "Home"}},
      {{{"gigId", " g7 "}}, "g7", ActiveGig{" g7 ", " g7 "}},
      {{{"gigId", " g7 "}, {"gigLabel", "   "}}, "g7", ActiveGig{" g7 ", " g7 "}},
      {{{"gigId", "g8"}, {"gigLabel", " Friday "}}, "g8", ActiveGig{"g8", " Friday "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_EQ(ok("set_active_gig", c.args), nullptr);
    const std::optional<ActiveGig> gig = active_gig();
    ASSERT_EQ(gig.has_value(), c.gig.has_value());
    if (gig) {
      EXPECT_EQ(gig->gig_id, c.gig->gig_id);
      EXPECT_EQ(gig->gig_label, c.gig->gig_label);
    }
    store("gig_blocklist:" + c.key, R"([["Key","Of )" + c.key + R"("]])");
    EXPECT_EQ(ok("get_gig_blocklist"), json::parse(R"([{"artist":"Key","title":"Of )" + c.key + R"("}])"));
  }
}

TEST_F(ShowSettings, AGigsListsBecomeTheShowsMapTheHubsIdsAndThePhonesKeys) {
  auto hub = start_hub();
  store("gig_blocklist:g1", R"([["ABBA","Waterloo"],{"title":"WATERLOO","artist":"abba ","note":1}])");
  store("gig_blocklist_cache:g1", R"([[5,"Toto","Africa"],{"id":6,"artist":" ","title":""}])");
  link_lan();
  ASSERT_EQ(ok("set_active_gig", {{"gigId", "g1"}}), nullptr);

  // The later spelling of a song gives its label; a blank cached entry blocks nothing
  // here but its id still goes to the hub.
  const std::map<std::string, std::string> expected = {{song_key("ABBA", "Waterloo"), "abba - WATERLOO"},
                                                       {song_key("Toto", "Africa"), "Toto - Africa"}};
  EXPECT_EQ(blocked_map(), expected);
  EXPECT_TRUE(hub->is_song_id_blocked(5));
  EXPECT_TRUE(hub->is_song_id_blocked(6));
  std::vector<std::string> keys = {song_key("ABBA", "Waterloo"), song_key("Toto", "Africa")};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(json::parse(sent_of("rotation_update").at(0))["blocked_song_keys"], json(keys));
  EXPECT_EQ(ok("get_gig_blocklist"),
            json::parse(R"([{"artist":"ABBA","title":"Waterloo"},{"artist":"abba ","title":"WATERLOO"}])"));
  EXPECT_EQ(testing::call(*app_, "get_gig_blocklist_cache").json_text,
            R"([{"id":5,"artist":"Toto","title":"Africa"},{"id":6,"artist":" ","title":""}])");

  // Every spelling goes from the stored list; the cache keeps its copy, and so does the hub.
  EXPECT_EQ(ok("remove_blocked_song", {{"artist", "abba"}, {"title", "waterloo "}}), json::array());
  EXPECT_EQ(stored("gig_blocklist:g1"), "[]");
  EXPECT_EQ(blocked_map(), (std::map<std::string, std::string>{{song_key("Toto", "Africa"), "Toto - Africa"}}));
  EXPECT_TRUE(hub->is_song_id_blocked(5));
  EXPECT_EQ(ok("remove_blocked_song", {{"artist", "Nobody"}, {"title", "Nothing"}}), json::array());

  // A new cache replaces the old one in the database, the map and the hub.
  ASSERT_EQ(ok("cache_gig_blocklist", {{"entries", {{{"id", 9}, {"artist", "Adele"}, {"title", "Hello"}}}}}), nullptr);
  EXPECT_EQ(stored("gig_blocklist_cache:g1"), R"([{"id":9,"artist":"Adele","title":"Hello"}])");
  EXPECT_EQ(blocked_map(), (std::map<std::string, std::string>{{song_key("Adele", "Hello"), "Adele - Hello"}}));
  EXPECT_TRUE(hub->is_song_id_blocked(9));
  EXPECT_FALSE(hub->is_song_id_blocked(5));
  for (const json& bad : {json{{{"id", 5.0}, {"artist", "A"}, {"title", "B"}}}, json{{{"id", 5}, {"artist", "A"}}}})
    EXPECT_TRUE(error("cache_gig_blocklist", {{"entries", bad}}).starts_with("invalid args `entries`"));
  EXPECT_EQ(stored("gig_blocklist_cache:g1"), R"([{"id":9,"artist":"Adele","title":"Hello"}])");

  // A blocked song cannot be queued; the queued ones stay.
  add_singer("Ann");
  EXPECT_EQ(error("add_song_request", with(song("Adele - Hello.zip", "Adele", "Hello"), {{"singerName", "Ann"}})),
            "\"Adele - Hello\" is on this gig's blocked-song list and can't be added");
}

// The gig stays selected across the end of a show, and so do its blocked songs: the next
// show refuses them, the phones are shown them, the hub still blocks their ids.
TEST_F(ShowSettings, EndingTheShowKeepsTheSelectedGigsSongsBlocked) {
  auto hub = start_hub();
  store("gig_blocklist:g1", R"([["ABBA","Waterloo"]])");
  store("gig_blocklist_cache:g1", R"([[5,"ABBA","Waterloo"]])");
  ASSERT_EQ(ok("set_active_gig", {{"gigId", "g1"}}), nullptr);
  const std::map<std::string, std::string> before = blocked_map();
  link_lan();

  ASSERT_EQ(ok("reset_session"), nullptr);
  EXPECT_EQ(blocked_map(), before);
  EXPECT_EQ(json::parse(sent_of("rotation_update").at(0))["blocked_song_keys"], json({song_key("ABBA", "Waterloo")}));
  EXPECT_TRUE(hub->is_song_id_blocked(5));
  EXPECT_EQ(active_gig()->gig_id, "g1");
  add_singer("Ann");
  EXPECT_EQ(error("add_song_request", with(song("ABBA - Waterloo.zip", "ABBA", "Waterloo"), {{"singerName", "Ann"}})),
            "\"ABBA - Waterloo\" is on this gig's blocked-song list and can't be added");
}

// A gig whose lists cannot be read is not switched to: the evening stays on the
// previous gig with its blocked songs, its hub ids and what the phones were shown.
TEST_F(ShowSettings, AGigWithAnUnreadableListLeavesThePreviousGigInForce) {
  auto hub = start_hub();
  store("gig_blocklist:good", R"([["ABBA","Waterloo"]])");
  store("gig_blocklist_cache:good", R"([[5,"ABBA","Waterloo"]])");
  ASSERT_EQ(ok("set_active_gig", {{"gigId", "good"}, {"gigLabel", "Good night"}}), nullptr);
  const std::map<std::string, std::string> before = blocked_map();
  link_lan();

  store("gig_blocklist:blank", R"([{"artist":"ABBA","title":"  "}])");
  store("gig_blocklist:torn", R"([{"artist":"ABBA")");
  store("gig_blocklist:shape", R"([["ABBA"]])");
  store("gig_blocklist_cache:blank", R"([[7,"Toto","Africa"]])");
  struct Case {
    std::string gig;
    std::string error_start;
  };
  for (const Case& c : {Case{"blank", "A blocked song needs both artist and title"},
                        Case{"torn", "Corrupt blocklist entry: "}, Case{"shape", "Corrupt blocklist entry: "}}) {
    SCOPED_TRACE(c.gig);
    EXPECT_TRUE(error("set_active_gig", {{"gigId", c.gig}}).starts_with(c.error_start));
    const std::optional<ActiveGig> gig = active_gig();
    ASSERT_TRUE(gig.has_value());
    EXPECT_EQ(gig->gig_id, "good");
    EXPECT_EQ(gig->gig_label, "Good night");
    EXPECT_EQ(blocked_map(), before);
    EXPECT_TRUE(hub->is_song_id_blocked(5));
    EXPECT_FALSE(hub->is_song_id_blocked(7));
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_EQ(ok("get_gig_blocklist"), json::parse(R"([{"artist":"ABBA","title":"Waterloo"}])"));

  // The cache is only a copy: one that does not read is an empty one.
  store("gig_blocklist_cache:good", "not json");
  EXPECT_EQ(ok("get_gig_blocklist_cache"), json::array());
}

// A cache that does not read never unblocks the gig's songs on the phones: it is made
// again from the stored list, stored, and the host is told.
TEST_F(ShowSettings, AnUnreadableCacheIsRebuiltFromTheGigsList) {
  auto hub = start_hub();
  int64_t waterloo = 0;
  {
    catalog::Connection conn = db();
    auto stmt = conn.prepare("SELECT id FROM songs WHERE artist = 'ABBA' AND title = 'Waterloo'");
    ASSERT_TRUE(stmt.ok() && *stmt->step());
    waterloo = stmt->column_int64(0);
  }
  store("gig_blocklist:g3", R"([{"artist":" abba ","title":"WATERLOO"},["Nobody","Nothing"]])");
  size_t notices = 0;
  for (const char* torn : {"not json", R"([{"artist":"ABBA","title":"Waterloo"}])", R"([[1,"A","B"],)"}) {
    SCOPED_TRACE(torn);
    store("gig_blocklist_cache:g3", torn);
    ASSERT_EQ(ok("set_active_gig", {{"gigId", "g3"}}), nullptr);
    EXPECT_TRUE(hub->is_song_id_blocked(waterloo));
    EXPECT_EQ(stored("gig_blocklist_cache:g3"),
              R"([{"id":)" + std::to_string(waterloo) + R"(,"artist":" abba ","title":"WATERLOO"}])");
    ASSERT_EQ(events("gig-blocklist-notice").size(), ++notices);
    EXPECT_EQ(json::parse(events("gig-blocklist-notice").back())["gig"], "g3");
    ASSERT_EQ(ok("set_active_gig", {{"gigId", nullptr}}), nullptr);
  }

  // Removing a song reads the cache too; a torn one is rebuilt there as well.
  ASSERT_EQ(ok("set_active_gig", {{"gigId", "g3"}}), nullptr);
  store("gig_blocklist_cache:g3", "{");
  ok("remove_blocked_song", {{"artist", "Nobody"}, {"title", "Nothing"}});
  EXPECT_TRUE(hub->is_song_id_blocked(waterloo));
  EXPECT_EQ(blocked_map().size(), 1u);
  EXPECT_EQ(events("gig-blocklist-notice").size(), notices + 1);

  // A list with a field twice is no list; the gig in force stays.
  store("gig_blocklist:dup", R"([{"artist":"A","artist":"B","title":"C"}])");
  EXPECT_TRUE(error("set_active_gig", {{"gigId", "dup"}}).starts_with("Corrupt blocklist entry: "));
  EXPECT_EQ(active_gig()->gig_id, "g3");
}

TEST_F(ShowSettings, TheLanServersBlockedIdsAreReplacedOnlyWhileItRuns) {
  EXPECT_EQ(ok("replace_local_blocked_song_ids", {{"songIds", {1, 2}}}), nullptr);
  auto hub = start_hub(false);
  EXPECT_EQ(error("replace_local_blocked_song_ids", {{"songIds", {1, 2}}}), "Local server runtime is unavailable");
  EXPECT_FALSE(hub->is_song_id_blocked(1));
  TearDown();
  hub = start_hub();
  EXPECT_EQ(ok("replace_local_blocked_song_ids", {{"songIds", {1, 2, 2}}}), nullptr);
  EXPECT_TRUE(hub->is_song_id_blocked(2));
  EXPECT_EQ(ok("replace_local_blocked_song_ids", {{"songIds", json::array()}}), nullptr);
  EXPECT_FALSE(hub->is_song_id_blocked(2));
}

}  // namespace
}  // namespace tunevane::app
