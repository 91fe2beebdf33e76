// The exact bytes the writers produce where peers depend on them, and the two server
// messages derived from a host snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "codec_test_support.hpp"
#include "local-server/singer_protocol.hpp"

namespace tunevane::protocol {
namespace {

using namespace codec_test;  // NOLINT: the test helpers

// Each row pairs a message value with the whole text to_json must return for it. The strings are
// compared in full, so a reordered key, an extra space or a changed number format fails just as a
// wrong value does.
TEST(CodecWriting, WritesTheFixedBytes) {
  struct Case {
    // One field holds messages of the families H, S2H and S2S, so their rows can share a table.
    // The family matters: SongCompleted from S2S writes its tag alone, the one from H adds five
    // fields.
    AnyMessage message;
    std::string written;
  };
  // JSON has no literal for NaN or infinity. The row using these two expects null for both
  // coordinates, the same text as an optional without value, so a peer cannot tell the cases
  // apart.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Floats stay recognisable as floats: 52.0 is not shortened to 52, 1e16 becomes 1e+16 and -0.0
  // keeps its sign. In strings, the lone byte E9 is not valid UTF-8 and is replaced by EF BF BD,
  // while 7F passes unescaped. Raw literals do not process escapes, so such bytes sit in ordinary
  // literals joined to the raw ones.
  const Case cases[] = {
      {S2H::ApplauseReceived{}, R"({"type":"applause_received"})"},
      {H::RemoteNext{}, R"({"type":"remote_next"})"},
      {H::RemoteSkipBreak{}, R"({"type":"remote_skip_break"})"},
      {S2S::SongCompleted{}, R"({"type":"song_completed"})"},
      // defaults are written like any other value; optionals without value as null
      {H::SongCompleted{},
       R"({"type":"song_completed","singer_names":[],"artist":"","title":"","applause":0,"was_band":false})"},
      {H::LanJoinUrl{}, R"({"type":"lan_join_url","url":null})"},
      {S2S::LanJoinUrl{}, R"({"type":"lan_join_url","url":null})"},
      {H::RemoteAddSong{"Ann", std::nullopt, "A", "T"},
       R"({"type":"remote_add_song","singer_name":"Ann","song_id":null,"artist":"A","title":"T"})"},
      {H::RenameResult{"A", "B", true, ""}, R"({"type":"rename_result","old_name":"A","new_name":"B","accepted":true,"reason":""})"},
      {S2H::SingerIdentity{"Ann", std::nullopt, std::nullopt},
       R"({"type":"singer_identity","name":"Ann","device_id":null,"account_id":null})"},
      {S2H::ShowConnected{"s", std::nullopt}, R"({"type":"show_connected","show_id":"s","show_code":null})"},
      {S2S::ConnectionRejected{std::nullopt, "Too long"},
       R"({"type":"connection_rejected","singer_name":null,"reason":"Too long"})"},
      {S2S::DuetSuggestions{}, R"({"type":"duet_suggestions","suggestions":[]})"},
      {S2S::TipThankYou{"Ann", "5"}, R"({"type":"tip_thank_you","singer_name":"Ann","amount":"5"})"},
      // strings: a control character escaped, the slash and é as they are
      {S2H::SingerPaused{"\x1b/\xC3\xA9"}, "{\"type\":\"singer_paused\",\"name\":\"\\u001b/\xC3\xA9\"}"},
      {H::BanSinger{"tab\there \"q\" back\\slash\x7f"},
       R"({"type":"ban_singer","singer_name":"tab\there \"q\" back\\slash)" "\x7f" R"("})"},
      // a title from a Latin-1 file name still makes a valid frame
      {H::SongPlaying{"Ann", "Beyonc\xE9"},
       "{\"type\":\"song_playing\",\"singer_name\":\"Ann\",\"song_title\":\"Beyonc\xEF\xBF\xBD\"}"},
      // numbers
      {S2S::ShowConnected{"Local Show", true, std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"show_connected","show_name":"Local Show","accepting_requests":true,"venue_lat":null,"venue_lng":null,"show_code":null})"},
      {S2S::ShowConnected{"x", false, 52.0, 1e16, std::nullopt},
       R"({"type":"show_connected","show_name":"x","accepting_requests":false,"venue_lat":52.0,"venue_lng":1e+16,"show_code":null})"},
      {S2S::ShowConnected{"x", false, nan, inf, "c"},
       R"({"type":"show_connected","show_name":"x","accepting_requests":false,"venue_lat":null,"venue_lng":null,"show_code":"c"})"},
      {S2S::ShowConnected{"x", false, 2.5e-7, -0.0, std::nullopt},
       R"({"type":"show_connected","show_name":"x","accepting_requests":false,"venue_lat":2.5e-7,"venue_lng":-0.0,"show_code":null})"},
      {H::LibraryResults{"r", {{INT64_MIN, "A", "T", false}}, -1, INT64_MAX, false},
       R"({"type":"library_results","request_id":"r","songs":[{"id":-9223372036854775808,"artist":"A","title":"T","is_taken":false}],"total_count":-1,"page":9223372036854775807,"has_more":false})"},
      {H::RotationUpdate{.line = {}, .is_playing = false, .max_singers = 255},
       R"({"type":"rotation_update","line":[],"pause_queue":[],"is_playing":false,"is_break_playing":false,"current_break_track":"","show_applause":false,"hidden_avatar_accounts":[],"taken_song_keys":[],"blocked_song_keys":[],"singer_queues":[],"host_slots":[],"on_deck_message":"","tip_methods":[],"kj_name":"","max_singers":255,"kj_tip_message":"","theme":""})"},
  };
  // A mismatch does not end the loop, so the tag is printed to tell which message a failure
  // belongs to. Several rows share the tag show_connected; the printed texts tell those apart.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.message), c.written) << tag_of(c.message);
}

// With nothing set, the three texts show what each field defaults to: lists are [], strings are
// "", and max_singers is 4. No key is dropped for being empty, and both derived messages must
// follow the same rule.
TEST(CodecWriting, AnEmptyShowAndItsTwoDerivedMessages) {
  // A const object without an initializer compiles only while plain members such as max_singers
  // have default values in the struct itself.
  const H::RotationUpdate empty;
  EXPECT_EQ(H(empty).to_json(),
            R"({"type":"rotation_update","line":[],"pause_queue":[],"is_playing":false,"is_break_playing":false,"current_break_track":"","show_applause":false,"hidden_avatar_accounts":[],"taken_song_keys":[],"blocked_song_keys":[],"singer_queues":[],"host_slots":[],"on_deck_message":"","tip_methods":[],"kj_name":"","max_singers":4,"kj_tip_message":"","theme":""})");
  // Hosts get the two lists, the play and break state and host_slots; queues, tips, texts and
  // theme stay out.
  EXPECT_EQ(S2H(rotation_state_for_hosts(empty)).to_json(),
            R"({"type":"rotation_state","line":[],"pause_queue":[],"is_playing":false,"is_break_playing":false,"current_break_track":"","host_slots":[]})");
  // The singers' message has the same tag as the full snapshot, rotation_update, but not the same
  // keys or order: singer_queues comes straight after is_playing here, and much later in the
  // snapshot.
  EXPECT_EQ(S2S(rotation_update_for_singers(empty)).to_json(),
            R"({"type":"rotation_update","line":[],"pause_queue":[],"is_playing":false,"singer_queues":[],"show_applause":false,"hidden_avatar_accounts":[],"on_deck_message":"","tip_methods":[],"kj_name":"","max_singers":4,"kj_tip_message":"","theme":""})");
}

// Every field of the snapshot differs from its default, so a field that a derivation forgets to
// copy shows up as a wrong value instead of passing as an empty one.
TEST(CodecWriting, DerivedMessagesSplitTheSnapshot) {
  // Ann's wait_secs of 0 is a value and must be written as 0; Bo's is not set and must come out as
  // null. Designated initializers have to follow the order in which the struct declares its
  // members.
  H::RotationUpdate snapshot{
      .line = {{.names = {"Ann"}, .wait_secs = 0}},
      .pause_queue = {{.names = {"Bo"}, .paused = true}},
      .is_playing = true,
      .is_break_playing = true,
      .current_break_track = "Song 2",
      .show_applause = true,
      .hidden_avatar_accounts = {"a1"},
      .taken_song_keys = {"t"},
      .blocked_song_keys = {"b"},
      .singer_queues = {{.singer_name = "Ann", .request_id = "r1", .status = "Playing"}},
      .host_slots = {{.request_id = "r1", .slot = 0, .singer_name = "Ann", .is_current = true}},
      .on_deck_message = "Next up",
      .tip_methods = {{"Tip", "u"}},
      .kj_name = "KJ",
      .max_singers = 2,
      .kj_tip_message = "Thanks",
      .theme = "dark",
  };
  EXPECT_EQ(S2H(rotation_state_for_hosts(snapshot)).to_json(),
            R"({"type":"rotation_state","line":[{"names":["Ann"],"is_group":false,"paused":false,"band_name":null,"night_applause":[],"account_ids":[],"wait_secs":0}],"pause_queue":[{"names":["Bo"],"is_group":false,"paused":true,"band_name":null,"night_applause":[],"account_ids":[],"wait_secs":null}],"is_playing":true,"is_break_playing":true,"current_break_track":"Song 2","host_slots":[{"request_id":"r1","slot":0,"singer_name":"Ann","is_current":true,"song_title":"","song_artist":"","singer_id":""}]})");
  std::string singers = S2S(rotation_update_for_singers(snapshot)).to_json();
  // The break is on and its track is "Song 2", yet neither may appear here. Ann's queue entry
  // leaves group_ready unset, which is written as null and not as false.
  EXPECT_EQ(singers,
            R"({"type":"rotation_update","line":[{"names":["Ann"],"is_group":false,"paused":false,"band_name":null,"night_applause":[],"account_ids":[],"wait_secs":0}],"pause_queue":[{"names":["Bo"],"is_group":false,"paused":true,"band_name":null,"night_applause":[],"account_ids":[],"wait_secs":null}],"is_playing":true,"singer_queues":[{"singer_name":"Ann","request_id":"r1","status":"Playing","is_group":false,"group_ready":null,"group_waiting_on":[],"song_title":"","song_artist":""}],"show_applause":true,"hidden_avatar_accounts":["a1"],"on_deck_message":"Next up","tip_methods":[{"label":"Tip","url":"u"}],"kj_name":"KJ","max_singers":2,"kj_tip_message":"Thanks","theme":"dark"})");
  // The song keys reach neither message.
  EXPECT_EQ(singers.find("song_keys"), std::string::npos);
}

}  // namespace
}  // namespace tunevane::protocol
