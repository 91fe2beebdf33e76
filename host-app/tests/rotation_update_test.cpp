// The snapshot phones get: waits, host slots, taken and blocked songs, every singer's
// queue with the texts of a waiting group song, tip links; on small shows built here.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "host-app/link/rotation_update.hpp"

namespace tunevane::app {
namespace {

using protocol::HostMessage;
using rotation::LineShow;
using rotation::LineSong;
using rotation::RequestId;
using rotation::SingerId;
using rotation::SongId;

// The song id comes from the artist and title, so two calls with the same names give one song
// under two request ids. The parse result is dereferenced unchecked, so the key must be a valid
// song id.
LineSong song(const std::string& artist, const std::string& title) {
  return LineSong{RequestId::random(), *SongId::parse(song_key(artist, title)), artist + " - " + title};
}

// Returns a copy because callers pass a temporary message: a reference into it would dangle after
// the statement, whereas their const reference keeps the copy alive. Another kind of message makes
// std::get throw.
HostMessage::RotationUpdate update_of(const HostMessage& m) {
  return std::get<HostMessage::RotationUpdate>(m.value);
}

// Comparing the whole text pins the key order, and shows that empty lists and texts are sent as []
// and "" rather than left out.
TEST(RotationUpdate, AnEmptyShowHasEmptyListsAndItsTexts) {
  LineShow show;
  show.kj_name = "DJ Ray";
  show.singer_theme = "neon";
  show.on_deck_message = "Up next!";
  const std::string text = build_rotation_update(show, {}).to_json();
  EXPECT_EQ(text,
            "{\"type\":\"rotation_update\",\"line\":[],\"pause_queue\":[],\"is_playing\":false,"
            "\"is_break_playing\":false,\"current_break_track\":\"\",\"show_applause\":false,"
            "\"hidden_avatar_accounts\":[],\"taken_song_keys\":[],\"blocked_song_keys\":[],\"singer_queues\":[],"
            "\"host_slots\":[],\"on_deck_message\":\"Up next!\",\"tip_methods\":[],\"kj_name\":\"DJ Ray\","
            "\"max_singers\":4,\"kj_tip_message\":\"\",\"theme\":\"neon\"}");
}

TEST(RotationUpdate, LineWaitsHostSlotsAndTakenKeys) {
  LineShow show;
  const SingerId ann = show.add_singer("Ann").singer;
  const SingerId bob = show.add_singer("Bob").singer;
  const SingerId cy = show.add_singer("Cy").singer;
  const LineSong africa = song("Toto", "Africa");
  ASSERT_TRUE(show.line.queue_song(ann, africa).ok());
  ASSERT_TRUE(show.line.queue_song(ann, song("ABBA", "Waterloo")).ok());
  // Same song as Ann's first but with its own request id, so the taken keys below have a duplicate
  // to fold.
  ASSERT_TRUE(show.line.queue_song(bob, song("Toto", "Africa")).ok());
  // Cy queues nothing: a seat with an empty pocket.
  show.performed_log.entries.push_back({africa.song_id, {ann}, utc_now(), 7});
  // Entered out of key order, so that the sorted list expected below differs from the order given
  // here.
  show.blocked_songs = {{"zz-key", "Z"}, {"aa-key", "A"}};
  show.account_ids[bob] = "acct-bob";
  RotationUpdateSources sources;
  // The fraction shows where rounding happens. Bob waits for 200.4 seconds, sent as 200; Cy waits
  // for 400.8, sent as 401. Rounding each song first, or cutting off the fraction, would give Cy
  // 400. Ann's second song adds nothing, since only the front song of each seat ahead counts.
  sources.durations = [](const std::string&) { return std::optional<double>(200.4); };

  const auto& u = update_of(build_rotation_update(show, sources));
  ASSERT_EQ(u.line.size(), 3u);
  EXPECT_EQ(u.line[0].wait_secs, 0u);
  EXPECT_EQ(u.line[1].wait_secs, 200u);
  EXPECT_EQ(u.line[2].wait_secs, 401u);
  EXPECT_EQ(u.line[0].night_applause, std::vector<uint32_t>{7});
  EXPECT_EQ(u.line[1].account_ids, (std::vector<std::optional<std::string>>{"acct-bob"}));
  EXPECT_EQ(u.line[0].account_ids, (std::vector<std::optional<std::string>>{std::nullopt}));
  ASSERT_EQ(u.host_slots.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(u.host_slots[i].slot, i);
  EXPECT_EQ(u.host_slots[0].request_id, africa.request_id.to_string());
  EXPECT_EQ(u.host_slots[0].song_title, "Africa");
  EXPECT_EQ(u.host_slots[0].song_artist, "Toto");
  // A seat without a song keeps its host slot, with the singer's name and id filled in and the
  // request and title empty.
  EXPECT_EQ(u.host_slots[2].singer_name, "Cy");
  EXPECT_EQ(u.host_slots[2].singer_id, cy.to_string());
  EXPECT_EQ(u.host_slots[2].request_id, "");
  EXPECT_EQ(u.host_slots[2].song_title, "");
  // Africa is queued twice and was sung: once.
  std::vector<std::string> keys = {song_key("Toto", "Africa"), song_key("ABBA", "Waterloo")};
  // The lists are compared element by element, so the expected keys are put in the sorted order
  // the snapshot uses.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(u.taken_song_keys, keys);
  EXPECT_EQ(u.blocked_song_keys, (std::vector<std::string>{"aa-key", "zz-key"}));
  // Ann has two entries, Bob one and Cy none. The performance in the log adds no entry here,
  // unlike in the get_singer_queue answer, which lists sung songs as Completed.
  ASSERT_EQ(u.singer_queues.size(), 3u);
  EXPECT_EQ(u.singer_queues[0].singer_name, "Ann");
  EXPECT_EQ(u.singer_queues[0].status, "Queued");
  EXPECT_FALSE(u.singer_queues[0].is_group);
  EXPECT_EQ(u.singer_queues[0].group_ready, std::nullopt);
}

TEST(RotationUpdate, TitlesComeFromTheIndexElseFromTheLabel) {
  RotationUpdateSources sources;
  const LineSong indexed = song("Queen", "Bohemian Rhapsody");
  // Knows a single song id; for any other it answers nullopt, which sends the lookup to the label.
  sources.titles = [&](const std::string& id) -> std::optional<rotation::SongInfo> {
    if (id == indexed.song_id.to_string()) return rotation::SongInfo{"Bohemian Rhapsody (Live)", "Queen"};
    return std::nullopt;
  };
  struct Case {
    std::string label;
    std::string title;
    std::string artist;
  };
  // The label is split at its first " - ", so "A - B - C" gives artist A and title "B - C".
  // Without the full separator, as in "A -B", the whole label is the title and the artist stays
  // empty.
  for (const Case& c : {Case{"A - B - C", "B - C", "A"}, Case{"No separator", "No separator", ""},
                        Case{"A -B", "A -B", ""}}) {
    LineSong s = song("x", c.label);
    // song() has built "x - " plus the text, which would always split with artist x, so the label
    // under test replaces it.
    s.label = c.label;
    EXPECT_EQ(song_title_artist(sources, s), std::make_pair(c.title, c.artist)) << c.label;
  }
  // The index title wins over the one in the label, which lacks "(Live)".
  EXPECT_EQ(song_title_artist(sources, indexed), std::make_pair(std::string("Bohemian Rhapsody (Live)"), std::string("Queen")));
}

TEST(RotationUpdate, AWaitingGroupSongTellsEachMemberWhatComesFirst) {
  LineShow show;
  const SingerId ann = show.add_singer("Ann").singer;
  const SingerId bob = show.add_singer("Bob").singer;
  // Both members get solo songs before the group song is added, so it has to wait: Bob has two
  // ahead of it and Ann has one.
  ASSERT_TRUE(show.line.queue_song(bob, song("A", "First")).ok());
  ASSERT_TRUE(show.line.queue_song(bob, song("A", "Second")).ok());
  ASSERT_TRUE(show.line.queue_song(ann, song("B", "Solo")).ok());
  auto group = show.line.add_group_song({ann, bob}, song("Queen", "Under Pressure"), std::nullopt);
  ASSERT_TRUE(group.ok());
  show.line.normalize();

  const auto& u = update_of(build_rotation_update(show, {}));
  // The markers in the members' pockets carry the group's request id, which is how they are picked
  // out. The pointers stay valid as long as u, whose list is not changed.
  std::vector<const protocol::SingerQueueEntryView*> markers;
  for (const auto& e : u.singer_queues)
    if (e.request_id == group->to_string()) markers.push_back(&e);
  // Must stop the test when nothing was found, because front() on an empty vector is undefined.
  ASSERT_FALSE(markers.empty());
  for (const auto* e : markers) {
    EXPECT_TRUE(e->is_group);
    EXPECT_EQ(e->group_ready, std::optional<bool>(false));
    EXPECT_EQ(e->song_title, "Under Pressure");
  }
  std::vector<std::string> waiting = markers.front()->group_waiting_on;
  // The text names the member and then the titles he still has to sing, without their artists,
  // joined by commas.
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), "Bob \u2014 First, Second"), waiting.end())
      << ::testing::PrintToString(waiting);
}

TEST(RotationUpdate, DuringAGroupTurnEveryPerformerIsPlayingAndTheBlockOnStageAddsNoQueuedEntries) {
  LineShow show;
  const SingerId ann = show.add_singer("Ann").singer;
  const SingerId bob = show.add_singer("Bob").singer;
  // Neither member has a song yet, so nothing holds the group back and it can take the very first
  // turn.
  auto group = show.line.add_group_song({ann, bob}, song("Queen", "Under Pressure"), std::string("Q"));
  ASSERT_TRUE(group.ok());
  // Queued behind the group song, so Bob has a song of his own waiting while he performs.
  ASSERT_TRUE(show.line.queue_song(bob, song("A", "Later")).ok());
  show.line.normalize();
  auto start = show.line.start_turn();
  // The turn is read only after ok() and its presence are checked; a solo turn would make the
  // checks below meaningless.
  ASSERT_TRUE(start.ok() && start->turn && start->turn->kind.is_group());

  const auto& u = update_of(build_rotation_update(show, {}));
  EXPECT_TRUE(u.is_playing);
  size_t playing = 0;
  for (const auto& e : u.singer_queues) {
    if (e.status == "Playing") {
      ++playing;
      EXPECT_TRUE(e.is_group);
      EXPECT_EQ(e.group_ready, std::optional<bool>(true));
    } else {
      // A queued entry with the group's id would list the song on stage a second time for a
      // performer.
      EXPECT_NE(e.request_id, group->to_string()) << e.singer_name;
    }
  }
  // One playing entry for Ann and one for Bob, although they share a single turn.
  EXPECT_EQ(playing, 2u);
  ASSERT_FALSE(u.host_slots.empty());
  EXPECT_TRUE(u.host_slots[0].is_current);
  // The slot joins the performers' names but has room for one id, that of the first member passed
  // to add_group_song.
  EXPECT_EQ(u.host_slots[0].singer_name, "Ann, Bob");
  EXPECT_EQ(u.host_slots[0].singer_id, ann.to_string());
  EXPECT_EQ(u.line[0].band_name, std::optional<std::string>("Q"));
}

TEST(RotationUpdate, TipLinks) {
  struct Case {
    rotation::TipConfig tips;
    std::vector<protocol::TipMethodView> links;
  };
  // Handles are trimmed and lose their leading signs: " @@ray " becomes ray, " $kj " becomes kj
  // with one $ put back in the link, and "$$$" leaves nothing, so it gives no link. A blank custom
  // label falls back to "Tip link". A custom address counts only with a lowercase http or https
  // scheme, so the last two cases give an empty list.
  const std::vector<Case> cases = {
      {{" @@ray ", "", "", "", ""}, {{"Venmo", "https://venmo.com/u/ray"}}},
      {{"", "@kj", "$$$", "", ""}, {{"PayPal", "https://paypal.me/kj"}}},
      {{"", "", " $kj ", "", ""}, {{"Cash App", "https://cash.app/$kj"}}},
      {{"", "", "", " https://tips.example/kj ", "  "}, {{"Tip link", "https://tips.example/kj"}}},
      {{"", "", "", "http://tips.example", " Buy me a drink "}, {{"Buy me a drink", "http://tips.example"}}},
      {{"", "", "", "HTTPS://tips.example", "x"}, {}},
      {{"", "", "", "ftp://tips.example", "x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_tip_methods(c.tips), c.links) << c.tips.custom_url << c.tips.venmo;
  LineShow show;
  // Only the label is set, so the tip message is the trimmed label and does not depend on a custom
  // address being there.
  show.tip_config.custom_label = "  Thanks!  ";
  EXPECT_EQ(update_of(build_rotation_update(show, {})).kj_tip_message, "Thanks!");
}

}  // namespace
}  // namespace tunevane::app
