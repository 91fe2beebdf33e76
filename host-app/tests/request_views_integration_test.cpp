// The singer queue view and the song preferences through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>

#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;

// Both helpers send their command through the dispatcher, so the tests read the same JSON a caller
// would get.
class RequestViews : public testing::RequestShow {
 protected:
  void queue(const std::string& singer, const std::string& file, const std::string& artist, const std::string& title) {
    ok("add_song_request", with(song(file, artist, title), {{"singerName", singer}}));
  }
  // Starting from an explicit array matters for an empty id list: a default json value would be
  // sent as null instead of [].
  json queue_of(std::vector<rotation::SingerId> ids) {
    json list = json::array();
    for (const auto& id : ids) list.push_back(id.to_string());
    return ok("get_singer_queue", {{"singerIds", list}});
  }
};

TEST_F(RequestViews, ASingersQueueShowsPlayingQueuedAndSungSongs) {
  const rotation::SingerId ann = add_singer("Ann");
  const rotation::SingerId bob = add_singer("Bob");
  EXPECT_EQ(queue_of({}), json::array());
  // A well-formed id that belongs to no singer gives an empty list, while a malformed one below
  // makes the whole command fail.
  EXPECT_EQ(queue_of({rotation::SingerId::random()}), json::array());
  EXPECT_EQ(error("get_singer_queue", {{"singerIds", {"x"}}}).substr(0, 21), "Invalid singer_id: `x");

  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Ann", "Toto - Africa.zip", "Toto", "Africa");
  ok("add_group_song_request_by_names", with(song("Adele - Hello.zip", "Adele", "Hello"), {{"singerNames", {"Bob", "Ann"}}}));
  {
    // The log and the line are changed directly here, so the show's mutex is held; the braces
    // release it before the next command runs on this thread.
    std::lock_guard lock(show_->mutex);
    // The log entry takes only the song id, so this label is dropped. The random id matches no
    // library song, which is why the sung entry comes back as Unknown Song with no artist.
    rotation::LineSong gone{rotation::RequestId::random(), rotation::SongId::random(), "Old - Song"};
    show_->show.performed_log.entries.push_back({gone.song_id, {ann, bob}, utc_now(), 3});
    ASSERT_TRUE(show_->show.line.start_turn().ok());  // Ann sings Waterloo
  }
  json view = queue_of({ann});
  // Ann's four entries come in the order playing, queued, sung: Waterloo, Africa, the group song
  // Hello, then the logged song.
  ASSERT_EQ(view.size(), 4u) << view.dump();
  EXPECT_EQ(view[0]["status"], "Playing");
  EXPECT_EQ(view[0]["song_title"], "Waterloo");
  EXPECT_EQ(view[0]["group_ready"], nullptr);
  EXPECT_EQ(view[1]["song_title"], "Africa");
  EXPECT_EQ(view[1]["status"], "Queued");
  // The group song waits on Ann, who sings now and has Africa first; Bob is the lead.
  EXPECT_EQ(view[2]["song_title"], "Hello");
  EXPECT_EQ(view[2]["is_group"], true);
  EXPECT_EQ(view[2]["group_ready"], false);
  EXPECT_FALSE(view[2]["group_waiting_on"].empty()) << view[2].dump();
  // The song id is copied from the answer itself, so its value is not checked, but the comparison
  // still fails on an extra or lacking key. A sung group song has is_group true and yet a null
  // group_ready.
  EXPECT_EQ(view[3], (json{{"request_id", ""}, {"song_id", view[3]["song_id"]}, {"song_title", "Unknown Song"},
                           {"song_artist", ""}, {"status", "Completed"}, {"is_group", true},
                           {"group_ready", nullptr}, {"group_waiting_on", json::array()}}));
  // Keys in the answer's own order.
  const std::string text = testing::call(*app_, "get_singer_queue", {{"singerIds", {bob.to_string()}}}).json_text;
  // Parsed json objects keep their keys sorted, so the order sent can only be checked in the raw
  // text.
  EXPECT_TRUE(text.starts_with(R"([{"request_id":")")) << text;
  EXPECT_NE(text.find(R"(","song_title":"Hello","song_artist":"Adele","status":"Queued","is_group":true,"group_ready":false,"group_waiting_on":[")"),
            std::string::npos)
      << text;
}

TEST_F(RequestViews, SongPreferencesRoundTripWithCaseBlindKeys) {
  auto save = [&](const std::string& singer, const std::string& artist, float pitch, float tempo) {
    EXPECT_EQ(ok("save_song_pref", {{"singerName", singer}, {"artist", artist}, {"title", "Waterloo"},
                                    {"pitch", pitch}, {"tempo", tempo}}),
              nullptr);
  };
  // Every lookup asks for " waterloo " where "Waterloo" was saved, so a hit needs the title to be
  // trimmed and matched without regard to case.
  auto get = [&](const std::string& singer, const std::string& artist) {
    return ok("get_song_pref", {{"singerName", singer}, {"artist", artist}, {"title", " waterloo "}});
  };
  EXPECT_EQ(get("Alice", "ABBA"), nullptr);
  save(" Alice ", "ABBA", 2.0f, 1.1f);
  EXPECT_EQ(get("alice", "abba"), (json{{"pitch", 2.0f}, {"tempo", 1.1f}}));
  // The stored name is only the beginning of this one, so a match on a prefix would wrongly find
  // the row.
  EXPECT_EQ(get("Alice  Cooper", "ABBA"), nullptr);
  save("ALICE", "abba", -1.0f, 1.0f);  // the same row, the latest values
  EXPECT_EQ(get("Alice", "ABBA"), (json{{"pitch", -1.0f}, {"tempo", 1.0f}}));

  struct Case {
    float pitch, tempo;
    bool stored;
  };
  // Pitch 0 with tempo 1 is neutral and leaves no row. Floats lie about 6e-8 apart just below 1
  // and 1.2e-7 apart just above it, so the nearest lower neighbour still counts as neutral while
  // the nearest upper one is stored.
  const Case table[] = {
      {0.0f, 1.0f, false}, {-0.0f, 1.0f, false}, {0.0f, std::nextafter(1.0f, 0.0f), false},
      {0.0f, std::nextafter(1.0f, 2.0f), true}, {0.0f, 1.1f, true}, {2.0f, 1.0f, true},
  };
  // All cases share one key, and the neutral ones run first, while no row exists. A neutral case
  // placed after a stored one would also require the old row to disappear.
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.pitch) + " " + std::to_string(c.tempo));
    save("Bo", "", c.pitch, c.tempo);
    EXPECT_EQ(get("bo", "").is_null(), !c.stored);
  }
}

}  // namespace
}  // namespace tunevane::app
