// Views of the line: engine views, group statuses, the host's rows and the wait estimate.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "line_fixture.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Builds small lines by hand with the fixture's helpers and checks what the view functions report
// about them. One numbering runs through songs and groups, so song 50 in a singer's pocket is the
// marker of group 50; the two lookups map such numbers to titles or durations by comparing id
// text. Some tests pass a bare line straight to a view function, while the row tests feed one
// slot's view, together with its show, into the row builder. Results are mostly compared by
// position, so the order in which slots, groups and members are added decides what is expected.
std::string id_text(uint32_t n) { return song(n).song_id.to_string(); }

// A song-file index that knows songs 1 to 9 as "Title n" by "Artist n".
SongInfoLookup index_of_first_nine() {
  return [](const std::string& id) -> std::optional<SongInfo> {
    for (uint32_t n = 1; n <= 9; ++n)
      if (id == id_text(n)) return SongInfo{"Title " + std::to_string(n), "Artist " + std::to_string(n)};
    // An unknown id is a normal case: a row then leaves its title unset, and the now-playing view
    // falls back to the song's label with an empty artist.
    return std::nullopt;
  };
}

SongDurationLookup durations(std::map<uint32_t, double> secs) {
  // The map is captured by copy because the returned function outlives the parameter. A number
  // missing from the map yields no duration, which the estimate counts as 240 s.
  return [secs](const std::string& id) -> std::optional<double> {
    for (const auto& [n, s] : secs)
      if (id == id_text(n)) return s;
    return std::nullopt;
  };
}

// std::get throws when the slot holds a block, so a slot of the wrong kind fails the test instead
// of being read as a seat.
const SeatView& seat_of(const SlotView& v) { return std::get<SeatView>(v); }

TEST(LineViews, SeatsShowTheirFirstOwnSongInTheLineAndTheFrontSongInThePauseQueue) {
  Line line;
  line.slots = seats({singer('A', {song(50), song(1)}), singer('B', {song(50), song(2)}), singer('C', {song(60)})});
  line.slots.push_back(Slot(block(60, {singer('D'), singer('E')})));
  line.pause_queue = seats({singer('P', {song(50), song(5)})});
  line.pending_groups = {pending(50, {'A', 'B', 'P'})};

  const auto views = line_view(line);
  ASSERT_EQ(views.size(), 4u);
  // Song 50 is at the front of A's pocket but belongs to a pending group, so the view skips it and
  // shows song 1, the first that is A's own.
  EXPECT_EQ(seat_of(views[0]).song, song(1));
  EXPECT_EQ(seat_of(views[2]).song, song(60)) << "a block's id counts as a group song, and all are: the front";
  const auto& b = std::get<BlockView>(views[3]);
  EXPECT_EQ(b.singers, (std::vector<SingerId>{sid('D'), sid('E')}));
  EXPECT_EQ(b.names, (std::vector<std::string>{"D", "E"}));
  // P's pocket has the same shape as A's, yet the front song is shown: this call gets only the
  // slots, not the line's groups, so it can't tell group songs apart.
  EXPECT_EQ(seat_of(slot_view_list(line.pause_queue)[0]).song, song(50));
  EXPECT_EQ(group_waits(line), (std::vector<RequestId>{rid(50), rid(60)}));
}

TEST(LineViews, GroupStatusesOfPendingAndSeatedGroups) {
  Line line;
  line.slots = seats({singer('A', {song(1), song(50)}), singer('B', {song(50)})});
  line.slots.push_back(Slot(block(60, {singer('D'), paused(singer('E'))})));
  line.pause_queue.push_back(Slot(block(70, {singer('F'), singer('G')})));
  // Z is in neither the line nor the pause queue, so the status keeps an empty name in Z's place
  // and names stay aligned with the group's members.
  line.pending_groups = {pending(50, {'A', 'B', 'Z'})};
  const auto statuses = slot_views(line);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].names, (std::vector<std::string>{"A", "B", ""}));
  EXPECT_FALSE(statuses[0].ready);
  // Comparing with the line's own eligibility result ties the two together: a change to the rules
  // in one place must show up in the other.
  EXPECT_EQ(statuses[0].waits, line.group_eligibility(line.pending_groups[0]));
  EXPECT_EQ(statuses[1].waits, (std::vector<MemberWait>{{MemberWaitKind::Paused, sid('E'), 0, "E"}}));
  EXPECT_FALSE(statuses[1].ready);
  // Readiness follows the members' paused flags, not the slot's place: block 70 sits in the pause
  // queue but has no paused member. Statuses come as pending groups, blocks in the line, then
  // blocks in the pause queue.
  EXPECT_TRUE(statuses[2].ready);
  EXPECT_EQ(statuses[2].id, rid(70));
}

TEST(LineViews, MemberWaitTexts) {
  // The number is used only by the two kinds that count songs, with a singular for 1. A singer who
  // left has no name, so a fixed phrase replaces the whole text.
  const std::vector<MemberWait> waits = {
      {MemberWaitKind::LeadSongsFirst, sid('A'), 1, "Ann"},   {MemberWaitKind::MemberSongsFirst, sid('B'), 3, "Bo"},
      {MemberWaitKind::SoloTurnFirst, sid('C'), 0, "Cy"},     {MemberWaitKind::Paused, sid('D'), 0, "Di"},
      {MemberWaitKind::SingingNow, sid('E'), 0, "Ed"},        {MemberWaitKind::InAnotherGroup, sid('F'), 0, "Flo"},
      {MemberWaitKind::LeftLine, sid('G'), 0, std::nullopt},
  };
  EXPECT_EQ(describe_member_wait(waits), (std::vector<std::string>{
                                             "Ann \u2014 1 song first",
                                             "Bo \u2014 3 songs first",
                                             "Cy \u2014 solo turn this round",
                                             "Di \u2014 paused",
                                             "Ed \u2014 singing now",
                                             "Flo \u2014 in another group",
                                             "a singer who left the line",
                                         }));
}

TEST(LineViews, WaitEstimate) {
  struct Case {
    const char* what;
    std::function<void(Line&)> build;
    std::map<uint32_t, double> secs;
    double playback;
    std::vector<uint32_t> waits;
  };
  // A slot's wait is the sum of what the slots before it take. In the first case B waits 200 s and
  // C waits 200 + 240 = 440 s, as song 2 has no known duration; song 3's 180 s delays nobody.
  const Case cases[] = {
      {"no turn: 200 s, unknown, 180 s",
       [](Line& l) { l.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})}); },
       {{1, 200}, {3, 180}}, 0, {0, 200, 440}},
      {"solo turn near its end waits at least 15 s",
       [](Line& l) {
         // With 195 of 200 s played, 5 s remain, which is raised to 15. C then waits 15 + 100 =
         // 115 s.
         l.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})});
         (void)l.start_turn();
       },
       {{1, 200}, {2, 100}}, 195, {0, 15, 115}},
      {"a long song waits at most an hour",
       [](Line& l) {
         // 9000 - 10 leaves 8990 s, which is cut to 3600.
         l.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
         (void)l.start_turn();
       },
       {{1, 9000}}, 10, {0, 3600}},
      {"paused slots add nothing, empty seats 240 s, halves round",
       [](Line& l) {
         // A's 100.5 s shows as 101 for both P and E, since P adds nothing. E's empty pocket adds
         // 240, so C gets 340.5, shown as 341.
         l.slots = seats({singer('A', {song(1)}), paused(singer('P', {song(2)})), singer('E'), singer('C', {song(3)})});
         // One paused member is enough for the block to add nothing: G waits the same 401 s as the
         // block itself.
         l.slots.push_back(Slot(block(4, {singer('D'), paused(singer('F'))})));
         l.slots.push_back(Slot::seat(singer('G', {song(5)})));
       },
       {{1, 100.5}, {3, 60}}, 0, {0, 101, 101, 341, 401, 401}},
      {"a group turn counts from the block wherever it sits",
       [](Line& l) {
         l.slots = seats({singer('A', {song(1)})});
         l.slots.push_back(Slot(block(4, {singer('D'), singer('F')})));
         // Setting the turn directly makes the block current while A still sits ahead of it. A's
         // 100 s must not be added to the block's wait, so both slots show 0.
         l.in_progress = Turn{TurnKind::group(rid(4)), song(4), {sid('D'), sid('F')}};
       },
       {{1, 100}, {4, 300}}, 100, {0, 0}},
  };
  for (const auto& c : cases) {
    Line line;
    c.build(line);
    EXPECT_EQ(estimate_wait_secs(line, durations(c.secs), c.playback).waits, c.waits) << c.what;
  }
}

class LineRows : public ::testing::Test {
 protected:
  // The index counts slots of the line, not of the pause queue, and is not range-checked. The view
  // is rebuilt on each call, so a test can change the show between rows.
  LineSlotView row(size_t index, const Turn* current = nullptr, std::optional<uint32_t> wait = std::nullopt) {
    return build_line_view(line_view(show.line)[index], show, index_of_first_nine(), current, wait);
  }
  LineShow show;
};

TEST_F(LineRows, SeatWaitingForItsGroupSong) {
  // A waits for group 50 with B (paused) and C (songs first); D has only the marker of
  // group 60, whose other member E is ready; F has an empty pocket and belongs to 60 too.
  show.line.slots = seats({singer('A', {song(50)}), singer('D', {song(60)}), singer('F'), singer('X', {song(1)})});
  // B sits in the pause queue, not in the line, and must still be found when A's row looks for the
  // members holding up group 50.
  show.line.pause_queue = seats({paused(singer('B', {song(50)}))});
  show.line.slots.push_back(Slot::seat(singer('C', {song(2), song(3), song(50)})));
  show.line.slots.push_back(Slot::seat(singer('E', {song(60)})));
  show.line.pending_groups = {pending(50, {'A', 'B', 'C'}), pending(60, {'D', 'E', 'F'})};

  LineSlotView a = row(0);
  EXPECT_EQ(a.request_id, rid(50));
  EXPECT_EQ(a.song_label, "song 50");
  EXPECT_EQ(a.song_title, std::nullopt) << "the index lacks song 50";
  EXPECT_EQ(a.waiting_on, (std::vector<std::string>{"B \u2014 paused", "C \u2014 2 songs first"}));

  LineSlotView d = row(1);
  EXPECT_EQ(d.request_id, rid(60));
  // F has no songs at all, yet counts as one song short, because the marker of group 60 is missing
  // from F's pocket. E is ready and so is not named.
  EXPECT_EQ(d.waiting_on, (std::vector<std::string>{"F \u2014 1 song first"}));

  // F's only reason is F's own, so the other members are named instead.
  LineSlotView f = row(2);
  EXPECT_EQ(f.request_id, rid(60)) << "no song: the group's id";
  EXPECT_EQ(f.song_label, "song 60");
  EXPECT_EQ(f.waiting_on, (std::vector<std::string>{"D", "E"}));

  LineSlotView x = row(3);
  EXPECT_EQ(x.song_title, "Title 1");
  EXPECT_EQ(x.song_artist, "Artist 1");
  EXPECT_TRUE(x.waiting_on.empty());
}

TEST_F(LineRows, NewAndSungThisLapAndTheCurrentRow) {
  LineEntry veteran = singer('V', {song(2)});
  veteran.last_performed_turn = 1;
  veteran.had_turn_this_lap = true;
  show.line.slots = seats({singer('A', {song(1)}), veteran});
  EXPECT_TRUE(row(0).is_new);
  EXPECT_FALSE(row(0).sang_this_lap);
  EXPECT_FALSE(row(1).is_new);
  EXPECT_TRUE(row(1).sang_this_lap);

  ASSERT_TRUE(show.line.start_turn().ok());
  const Turn turn = *show.line.in_progress;
  LineSlotView current = row(0, &turn, 0);
  EXPECT_TRUE(current.is_current);
  EXPECT_FALSE(current.is_new) << "the current row is never new";
  EXPECT_EQ(current.song_title, "Title 1") << "the turn's song";
  EXPECT_EQ(current.wait_secs, 0u);
}

TEST_F(LineRows, BlockRow) {
  LineEntry c = singer('C');
  c.last_performed_turn = 2;
  Block b = block(3, {singer('A'), paused(singer('B')), c});
  b.band_name = "The Trio";
  show.line.slots.push_back(Slot(b));
  show.account_ids[sid('B')] = "acct-b";
  // A gets 5 + 7 = 12: the second entry lists A twice but adds its 7 only once. B gets 5 from the
  // first entry, and C, who is in neither, gets 0.
  show.performed_log.entries = {
      PerformedSong{song(1).song_id, {sid('A'), sid('B')}, UtcTime{}, 5},
      PerformedSong{song(2).song_id, {sid('A'), sid('A')}, UtcTime{}, 7},
  };
  LineSlotView r = row(0, nullptr, 42);
  EXPECT_TRUE(r.is_group);
  EXPECT_EQ(r.group_id, rid(3));
  EXPECT_EQ(r.request_id, rid(3));
  EXPECT_TRUE(r.paused);
  EXPECT_FALSE(r.flagged_no_show);
  EXPECT_EQ(r.band_name, "The Trio");
  EXPECT_EQ(r.song_title, "Title 3");
  EXPECT_EQ(r.song_artist, "Artist 3");
  EXPECT_EQ(r.night_applause, (std::vector<uint32_t>{12, 5, 0})) << "an entry counts once per singer";
  EXPECT_EQ(r.account_ids, (std::vector<std::optional<std::string>>{std::nullopt, "acct-b", std::nullopt}));
  EXPECT_FALSE(r.is_new) << "one member has sung";
  // B is paused, but a seated block reports that through its paused flag and lists nobody to wait
  // for.
  EXPECT_TRUE(r.waiting_on.empty());
  EXPECT_EQ(r.wait_secs, 42u);
}

TEST(LineViewsJson, RowsAreWrittenWithTheirKeysInOrder) {
  LineSlotView seat;
  seat.request_id = rid(1);
  seat.singer_ids = {sid('A')};
  seat.names = {"A \"the\" singer"};
  seat.song_label = "song 1";
  seat.waiting_on = {"B \u2014 paused"};
  seat.night_applause = {3};
  seat.account_ids = {std::nullopt};
  seat.is_new = true;
  JsonWriter w;
  w.begin_object();
  serialize_line_slot_view(w, "slots", {seat});
  serialize_line_slot_view(w, "pause_queue", {});
  w.end_object();
  // The whole text is compared, so key order is part of the contract. Unset fields are written as
  // null or false rather than left out, and an empty list still gets its key.
  EXPECT_EQ(w.text(),
            "{\"slots\":[{\"kind\":\"solo\",\"request_id\":\"" + rid(1).to_string() +
                "\",\"group_id\":null,\"singer_ids\":[\"" + sid('A').to_string() +
                "\"],\"names\":[\"A \\\"the\\\" singer\"],\"song_title\":null,\"song_artist\":null,"
                "\"song_label\":\"song 1\",\"paused\":false,\"flagged_no_show\":false,\"is_current\":false,"
                "\"band_name\":null,\"waiting_on\":[\"B \u2014 paused\"],\"night_applause\":[3],"
                "\"account_ids\":[null],\"wait_secs\":null,\"is_new\":true,\"sang_this_lap\":false}],"
                "\"pause_queue\":[]}");
}

TEST(LineViews, NowPlaying) {
  Line line;
  line.slots.push_back(Slot(block(12, {singer('A'), singer('B')})));
  // Z is not in the line and is dropped from the names, unlike in a group status, where a blank
  // keeps the place.
  const Turn missing{TurnKind::group(rid(12)), song(12), {sid('A'), sid('Z'), sid('B')}};
  EXPECT_EQ(now_playing(line, missing, index_of_first_nine()),
            (NowPlaying{{"A", "B"}, "song 12", "", true, false}));
  // A is seated inside a block, and a solo turn must still find the name there.
  const Turn known{TurnKind::solo(), song(4), {sid('A')}};
  EXPECT_EQ(now_playing(line, known, index_of_first_nine()), (NowPlaying{{"A"}, "Title 4", "Artist 4", false, true}));
}

}  // namespace
}  // namespace tunevane::rotation
