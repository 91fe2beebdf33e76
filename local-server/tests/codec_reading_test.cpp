// How the readers treat the texts that peers may send: key order, unknown keys, the
// reading classes, the array form, integer widths and the refusals between families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "local-server/singer_protocol.hpp"

namespace tunevane::protocol {
namespace {

using namespace codec_test;  // NOLINT: the test helpers

// A row pairs a raw JSON text with the message it must turn into. Unlike the rows of the two
// tables further down, it names no family: the type of the expected message, such as
// S2H::SingerPaused or H::BanSinger, is all that tells which family the text belongs to.
struct Accepted {
  // Raw JSON, in object form or in array form. In the array form the tag comes first and the
  // fields follow by position, so ["singer_paused","Ann"] must give the same message as the object
  // with "name" set to "Ann".
  std::string text;
  // Written out in full, defaults included. A field missing from the text has to appear here with
  // the value the reader fills in, as in H::RequestConfirmed{"Ann", "", 0} for a text that gives
  // only "singer_name" and "slot". Changing a default in the protocol therefore means changing
  // these rows.
  AnyMessage expected;
};

// Three rules about absent values are held here. A field with a default may be left out. A
// std::optional field may be left out or be null, and both give nullopt, as the three "song_id"
// rows of remote_add_song show. In the array form trailing defaulted fields may be dropped, but
// one in the middle needs a placeholder: in ["new_request","Ann",null,5,"A","T",2,["Ann","Bo"]]
// the null stands for "account_id" and keeps 5 in the place of "song_id".
TEST(CodecReading, AcceptsWhatTheRulesAllow) {
  const Accepted cases[] = {
      // envelope: tag anywhere, unknown keys skipped whatever their value, escapes undone
      {R"({"name":"Ann","type":"singer_paused"})", S2H::SingerPaused{"Ann"}},
      {R"({"type":"singer_paused","name":"Ann","extra":[1,{"x":null}]})", S2H::SingerPaused{"Ann"}},
      {R"({"type":"singer_paused","device_id":"d","name":"Ann","big":123456789012345678901234567890})",
       S2H::SingerPaused{"Ann"}},
      {" \t\r\n{\"type\":\"singer_paused\",\"name\":\"Ann\"} \t\r\n", S2H::SingerPaused{"Ann"}},
      {R"(["singer_paused","Ann"])", S2H::SingerPaused{"Ann"}},
      {R"({"type":"check\u005fin"})", SM::CheckIn{}},
      {R"({"type":"ban_singer","singer_name":"Ann","reason":"x"})", H::BanSinger{"Ann"}},
      // variants without fields ignore every other key of the object
      {R"({"type":"applause_received","count":3})", S2H::ApplauseReceived{}},
      {R"(["applause_received"])", S2H::ApplauseReceived{}},
      {R"({"type":"pause_self","name":"Ann","x":{"y":[]}})", SM::PauseSelf{}},
      {R"(["pause_self"])", SM::PauseSelf{}},
      {R"({"type":"remote_play","request_id":"r"})", H::RemotePlay{}},
      {R"(["remote_play"])", H::RemotePlay{}},
      {R"({"type":"remote_stop_break","request_id":"x"})", H::RemoteStopBreak{}},
      {R"({"type":"remote_play_requested","x":1})", S2H::RemotePlayRequested{}},
      // defaulted and optional fields
      {R"({"type":"song_completed"})", H::SongCompleted{}},
      {R"(["song_completed"])", H::SongCompleted{}},
      {R"({"type":"request_confirmed","singer_name":"Ann","slot":0})", H::RequestConfirmed{"Ann", "", 0}},
      {R"({"type":"singer_removed","singer_name":"Ann"})", H::SingerRemoved{"Ann", ""}},
      {R"(["singer_removed","Ann"])", H::SingerRemoved{"Ann", ""}},
      {R"({"type":"rename_result","old_name":"A","new_name":"B","accepted":true})", H::RenameResult{"A", "B", true, ""}},
      {R"({"type":"direct_message_to_singer","message_id":"m","singer_name":"A","text":"t"})",
       H::DirectMessageToSinger{"m", "A", "t", false}},
      {R"({"type":"remote_add_song","singer_name":"Ann","artist":"A","title":"T"})",
       H::RemoteAddSong{"Ann", std::nullopt, "A", "T"}},
      {R"({"type":"remote_add_song","singer_name":"Ann","song_id":null,"artist":"A","title":"T"})",
       H::RemoteAddSong{"Ann", std::nullopt, "A", "T"}},
      {R"({"type":"remote_add_song","singer_name":"Ann","song_id":42,"artist":"A","title":"T"})",
       H::RemoteAddSong{"Ann", 42, "A", "T"}},
      {R"({"type":"lan_join_url"})", H::LanJoinUrl{}},
      {R"({"type":"lan_join_url","url":null})", H::LanJoinUrl{}},
      {R"(["lan_join_url",null])", H::LanJoinUrl{}},
      {R"({"type":"set_banned_singers","banned":[]})", H::SetBannedSingers{}},
      {R"({"type":"new_request","singer_name":"Ann","song_id":5,"singer_count":1,"singer_names":[]})",
       S2H::NewRequest{"Ann", std::nullopt, 5, "", "", 1, {}, std::nullopt}},
      {R"({"type":"new_request","singer_name":"Ann","account_id":null,"song_id":5,"singer_count":1,"singer_names":[],"band_name":null})",
       S2H::NewRequest{"Ann", std::nullopt, 5, "", "", 1, {}, std::nullopt}},
      {R"(["new_request","Ann",null,5,"A","T",2,["Ann","Bo"]])",
       S2H::NewRequest{"Ann", std::nullopt, 5, "A", "T", 2, {"Ann", "Bo"}, std::nullopt}},
      {R"({"type":"request_cancelled","request_id":"r"})", S2H::RequestCancelled{"r", ""}},
      {R"({"type":"show_connected","show_id":"s"})", S2H::ShowConnected{"s", std::nullopt}},
      {R"({"type":"singer_identity","name":"Ann"})", S2H::SingerIdentity{"Ann", std::nullopt, std::nullopt}},
      {R"({"type":"reorder_queue_requested","request_a":"a","request_b":"b"})", S2H::ReorderQueueRequested{"a", "b", ""}},
      {R"(["reorder_queue_requested","a","b"])", S2H::ReorderQueueRequested{"a", "b", ""}},
      {R"(["singer_message_received","m","Ann","hi"])", S2H::SingerMessageReceived{"m", "Ann", "hi"}},
      {R"({"type":"remote_add_song_requested","singer_name":"Ann","artist":"A","title":"T"})",
       S2H::RemoteAddSongRequested{"Ann", std::nullopt, "A", "T"}},
      {R"(["remote_add_song_requested","Ann",null,"A","T"])", S2H::RemoteAddSongRequested{"Ann", std::nullopt, "A", "T"}},
      {R"({"type":"browse_library_forwarded","request_id":"r","singer_name":"A","query":"","page":0,"page_size":500})",
       S2H::BrowseLibraryForwarded{"r", "A", "", 0, 500}},
      {R"({"type":"singer_presence","singer_name":"Ann","state":""})", S2H::SingerPresence{"Ann", ""}},
      {R"({"page":-1,"type":"browse_library","query":"q","page_size":0})", SM::BrowseLibrary{"q", -1, 0, ""}},
      {R"(["browse_library","q",1,20])", SM::BrowseLibrary{"q", 1, 20, ""}},
      {R"({"type":"submit_request","song_id":7,"singer_name":"Ann","singer_count":1,"singer_names":[]})",
       SM::SubmitRequest{7, "", "", "Ann", 1, {}, std::nullopt}},
      {R"({"type":"connect_to_show","name":"Ann"})", SM::ConnectToShow{"Ann", "", std::nullopt}},
      {R"({"type":"connect_to_show","name":"Ann","account_id":null})", SM::ConnectToShow{"Ann", "", std::nullopt}},
      {R"({"type":"send_message_to_host","singer_name":"A","text":"t","kind":null,"artist":null,"title":null,"tip_amount":"5"})",
       SM::SendMessageToHost{"A", "t", std::nullopt, std::nullopt, std::nullopt, "5"}},
      {R"(["send_message_to_host","A","t"])", SM::SendMessageToHost{"A", "t"}},
      {R"({"type":"rename_self","new_name":"  Ann  "})", SM::RenameSelf{"  Ann  "}},
      {R"({"type":"reorder_my_queue","request_a":"a","request_b":"b"})", SM::ReorderMyQueue{"a", "b", ""}},
      // snapshots: only "line" and "is_playing" are required
      {R"({"type":"rotation_update","line":[],"is_playing":false})", H::RotationUpdate{}},
      {R"(["rotation_update",[],[],true])", H::RotationUpdate{.is_playing = true}},
      {R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":0})", H::RotationUpdate{.max_singers = 0}},
      {R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":255})", H::RotationUpdate{.max_singers = 255}},
      {R"({"type":"rotation_state","line":[],"is_playing":true,"theme":"x","taken_song_keys":["k"]})",
       S2H::RotationState{.is_playing = true}},
      {R"(["rotation_state",[],[],false,false,"",[]])", S2H::RotationState{}},
      // 64-bit and 32-bit boundaries
      {R"({"type":"browse_library","query":"q","page":9223372036854775807,"page_size":-9223372036854775808})",
       SM::BrowseLibrary{"q", INT64_MAX, INT64_MIN, ""}},
      {R"({"type":"submit_request","song_id":-5,"singer_name":"A","singer_count":4294967295,"singer_names":[]})",
       SM::SubmitRequest{-5, "", "", "A", 4294967295u, {}, std::nullopt}},
      // -0 is an integer, and it is 0
      {R"({"type":"applause_total","count":-0})", H::ApplauseTotal{0}},
  };
  // The expected message goes first and the text second. No family is passed along, so the helper
  // has only the expected message to go by.
  for (const auto& c : cases) expect_reads(c.expected, c.text);
}

// Pins the exact wording of the refusals as well as the fact of them. With several required fields
// absent, the one named is the first in field order: a bare rotation_update reports "line", not
// "is_playing". The array form skips fields that may be absent when it looks for the culprit, so
// ["remote_add_song","Ann"] complains about "artist" although "song_id" comes right after the
// name.
TEST(CodecReading, RefusesWhatTheRulesForbid) {
  struct Case {
    // Has to be given explicitly, because a refused text yields no message to take the family
    // from. It also decides the outcome: rotation_update is read as a host message but is an
    // unknown tag for kServerToHost.
    Family family;
    // Apart from the rows about several missing fields, a text is best kept to one fault, so that
    // the expected error does not depend on which check runs first.
    std::string text;
    // The complete message, compared character by character. It carries the path to the bad value,
    // for example "singer_names[1]" for the second array element or "songs[0].id" for a field of a
    // nested object, so rewording a reader's error or changing how paths are built means updating
    // these strings.
    std::string error;
  };
  // Null is refused for a field that merely has a default: "request_id":null fails in
  // browse_library although leaving the key out is fine. Key names are case-sensitive, so
  // "New_name" counts as an unknown key and "new_name" is then missing. Duplicates fail even with
  // equal values, as with "max_singers":4 given twice, and inside nested objects too. The reported
  // column is 1-based and points at the opening quote of the second key: in the rename_self row
  // the first "new_name" starts at column 23 and the repeat at 38.
  const Case cases[] = {
      // singer messages
      {Family::kSinger, R"({"type":"browse_library","query":"q","page":1,"page_size":1,"request_id":null})",
       R"(wrong type for "request_id": expected a string, got null)"},
      {Family::kSinger, R"(["browse_library","q",1])", R"(too few elements: "page_size" is required)"},
      {Family::kSinger, R"(["browse_library","q",1,2,"r","x"])", "too many elements: 5 fields given, at most 4"},
      {Family::kSinger, R"(["pause_self",1])", "too many elements: 1 fields given, at most 0"},
      {Family::kSinger, R"({"type":"browse_library","query":"q","page":1.0,"page_size":1})",
       R"(wrong type for "page": expected an integer, got a float)"},
      {Family::kSinger, R"({"type":"browse_library","query":"q","page":"1","page_size":1})",
       R"(wrong type for "page": expected an integer, got a string)"},
      {Family::kSinger, R"({"type":"submit_request","artist":"A","singer_count":1,"singer_names":[]})",
       R"(missing field "song_id")"},
      {Family::kSinger, R"({"type":"submit_request","song_id":1,"singer_name":"A","singer_count":1,"singer_names":"Ann"})",
       R"(wrong type for "singer_names": expected an array, got a string)"},
      {Family::kSinger, R"({"type":"submit_request","song_id":1,"singer_name":"A","singer_count":1,"singer_names":["A",null]})",
       R"(wrong type for "singer_names[1]": expected a string, got null)"},
      {Family::kSinger, R"({"type":"create_band","name":"B","members":[1]})",
       R"(wrong type for "members[0]": expected a string, got an integer)"},
      {Family::kSinger, R"({"type":"respond_to_group_invite","request_id":"g","accept":"true"})",
       R"(wrong type for "accept": expected a bool, got a string)"},
      {Family::kSinger, R"({"type":"respond_to_band_invite","band_id":"b","accept":1})",
       R"(wrong type for "accept": expected a bool, got an integer)"},
      {Family::kSinger, R"({"type":"send_message_to_host","singer_name":"A","text":"t","tip_amount":5})",
       R"(wrong type for "tip_amount": expected a string, got an integer)"},
      {Family::kSinger, R"({"type":"rename_self","new_name":"A","new_name":"B"})", R"(duplicate key "new_name" at line 1 column 38)"},
      {Family::kSinger, R"({"type":"rename_self","New_name":"A"})", R"(missing field "new_name")"},
      {Family::kSinger, R"({"type":"connect_to_show","name":"A","device_id":null})",
       R"(wrong type for "device_id": expected a string, got null)"},
      // host messages
      {Family::kHost, R"({"type":"rotation_update","is_playing":true})", R"(missing field "line")"},
      {Family::kHost, R"({"type":"rotation_update","line":[]})", R"(missing field "is_playing")"},
      {Family::kHost, R"({"type":"rotation_update"})", R"(missing field "line")"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"current_break_track":null})",
       R"(wrong type for "current_break_track": expected a string, got null)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"pause_queue":null})",
       R"(wrong type for "pause_queue": expected an array, got null)"},
      {Family::kHost, R"({"type":"rotation_update","line":null,"is_playing":false})",
       R"(wrong type for "line": expected an array, got null)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":1})",
       R"(wrong type for "is_playing": expected a bool, got an integer)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":-1})",
       R"(value out of range for "max_singers": -1 is not in 0..255)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":4.0})",
       R"(wrong type for "max_singers": expected an integer, got a float)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":4,"max_singers":4})",
       R"(duplicate key "max_singers" at line 1 column 72)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"names":[],"names":[],"is_group":false}],"is_playing":false})",
       R"(duplicate key "names" at line 1 column 47)"},
      {Family::kHost, R"(["rotation_update",[]])", R"(too few elements: "is_playing" is required)"},
      {Family::kHost, R"(["rotation_update"])", R"(too few elements: "line" is required)"},
      {Family::kHost, R"({"type":"song_completed","was_band":null})",
       R"(wrong type for "was_band": expected a bool, got null)"},
      {Family::kHost, R"({"type":"song_completed","applause":-1})",
       R"(value out of range for "applause": -1 is not in 0..4294967295)"},
      {Family::kHost, R"({"type":"request_confirmed","singer_name":"Ann"})", R"(missing field "slot")"},
      {Family::kHost, R"({"type":"request_confirmed"})", R"(missing field "singer_name")"},
      {Family::kHost, R"(["request_confirmed","Ann"])", R"(too few elements: "slot" is required)"},
      {Family::kHost, R"({"type":"request_rejected","singer_name":"Ann"})", R"(missing field "reason")"},
      {Family::kHost, R"({"type":"send_group_invites","request_id":"g","song_title":"s","requestor_name":"A","member_names":[null]})",
       R"(wrong type for "member_names[0]": expected a string, got null)"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":"A","singer_name":"B"})", R"(duplicate key "singer_name" at line 1 column 40)"},
      {Family::kHost, R"(["remote_play",1])", "too many elements: 1 fields given, at most 0"},
      {Family::kHost, R"(["remote_stop_break",1])", "too many elements: 1 fields given, at most 0"},
      {Family::kHost, R"({"type":"remote_add_song","singer_name":"Ann","song_id":"42","artist":"A","title":"T"})",
       R"(wrong type for "song_id": expected an integer, got a string)"},
      {Family::kHost, R"({"type":"remote_add_song","singer_name":"Ann","song_id":42.0,"artist":"A","title":"T"})",
       R"(wrong type for "song_id": expected an integer, got a float)"},
      {Family::kHost, R"(["remote_add_song","Ann"])", R"(too few elements: "artist" is required)"},
      {Family::kHost, R"({"type":"rename_result","old_name":"A","new_name":"B","accepted":true,"reason":null})",
       R"(wrong type for "reason": expected a string, got null)"},
      {Family::kHost, R"({"type":"direct_message_to_singer","message_id":"m","singer_name":"A","text":"t","allow_reply":null})",
       R"(wrong type for "allow_reply": expected a bool, got null)"},
      {Family::kHost, R"({"type":"check_in_result","singer_name":"A","accepted":true,"message":"m"})", R"(missing field "slot")"},
      {Family::kHost, R"({"type":"claim_verdict"})", R"(missing field "account_id")"},
      {Family::kHost, R"({"type":"remote_search_songs","query":"x","page":1,"page_size":20})", R"(missing field "request_id")"},
      {Family::kHost, R"({"type":"broadcast_tip_thank_you","singer_name":"A","amount":5})",
       R"(wrong type for "amount": expected a string, got an integer)"},
      {Family::kHost, R"({"type":"set_banned_singers","banned":null})", R"(wrong type for "banned": expected an array, got null)"},
      {Family::kHost, R"({"type":"set_banned_singers","banned":["Ann"]})",
       R"(wrong type for "banned[0]": expected an object or an array, got a string)"},
      {Family::kHost, R"({"type":"library_results","request_id":"r","songs":[{"id":true,"artist":"A","title":"T"}],"total_count":1,"page":1,"has_more":false})",
       R"(wrong type for "songs[0].id": expected an integer, got a bool)"},
      {Family::kHost, R"({"type":"library_results","request_id":"r","songs":[],"total_count":1.5,"page":1,"has_more":false})",
       R"(wrong type for "total_count": expected an integer, got a float)"},
      // server-to-host messages
      {Family::kServerToHost, R"({"type":"new_request","singer_name":"A","artist":null,"song_id":1,"singer_count":1,"singer_names":[]})",
       R"(wrong type for "artist": expected a string, got null)"},
      {Family::kServerToHost, R"({"type":"new_request","singer_name":"A","song_id":1,"singer_count":2.0,"singer_names":[]})",
       R"(wrong type for "singer_count": expected an integer, got a float)"},
      {Family::kServerToHost, R"({"type":"new_request","singer_name":"A","song_id":"12","singer_count":1,"singer_names":[]})",
       R"(wrong type for "song_id": expected an integer, got a string)"},
      {Family::kServerToHost, R"({"type":"new_request","artist":"A"})", R"(missing field "singer_name")"},
      {Family::kServerToHost, R"(["new_request","Ann"])", R"(too few elements: "song_id" is required)"},
      {Family::kServerToHost, R"({"type":"request_cancelled","request_id":5})",
       R"(wrong type for "request_id": expected a string, got an integer)"},
      {Family::kServerToHost, R"({"type":"banned_singers","singers":null})",
       R"(wrong type for "singers": expected an array, got null)"},
      {Family::kServerToHost, R"({"type":"banned_singers","singers":"Zed"})",
       R"(wrong type for "singers": expected an array, got a string)"},
      {Family::kServerToHost, R"({"type":"banned_singers","singers":["Zed",3]})",
       R"(wrong type for "singers[1]": expected a string, got an integer)"},
      {Family::kServerToHost, R"({"type":"group_invite_response","request_id":"g","singer_name":"A"})",
       R"(missing field "accept")"},
      {Family::kServerToHost, R"({"type":"reorder_queue_requested","request_a":"a","request_b":"b","singer_name":null})",
       R"(wrong type for "singer_name": expected a string, got null)"},
      {Family::kServerToHost, R"({"type":"remote_move_singer_requested","request_id":"r","to_slot":2.5})",
       R"(wrong type for "to_slot": expected an integer, got a float)"},
      {Family::kServerToHost, R"({"type":"remote_search_results","request_id":"r","songs":[],"total_count":0,"page":1,"has_more":1})",
       R"(wrong type for "has_more": expected a bool, got an integer)"},
      {Family::kServerToHost, R"({"type":"singer_identity","name":"A","device_id":null,"device_id":"d"})",
       R"(duplicate key "device_id" at line 1 column 55)"},
      {Family::kServerToHost, R"(["singer_message_received","m","Ann"])", R"(too few elements: "text" is required)"},
      {Family::kServerToHost, R"({"type":"remote_remove_requested","Request_id":"r"})", R"(missing field "request_id")"},
      {Family::kServerToHost, R"({"type":"rotation_state","line":[]})", R"(missing field "is_playing")"},
      {Family::kServerToHost, R"({"type":"rotation_state","is_playing":true})", R"(missing field "line")"},
      {Family::kServerToHost, R"({"type":"rotation_state"})", R"(missing field "line")"},
      {Family::kServerToHost, R"(["rotation_state",[],[],false,false,"",[],1])", "too many elements: 7 fields given, at most 6"},
      // a tag of another family, or a tag with stray white space, is no tag of this one
      {Family::kServerToHost, R"({"type":"rotation_update","line":[],"is_playing":false})", R"(unknown tag "rotation_update")"},
      {Family::kHost, R"({"type":"new_request"})", R"(unknown tag "new_request")"},
      {Family::kHost, R"({"type":"ban_singer "})", R"(unknown tag "ban_singer ")"},
  };
  // One pass per row, with the family and the text put in the failure output, since the rows have
  // no names of their own.
  for (const auto& c : cases) {
    // The result is a variant holding either the decoded message or the error text, so a refusal
    // is recognised by the std::string alternative.
    auto got = decode(c.family, c.text);
    // This must be an ASSERT: the next line calls std::get<std::string>, which throws if the
    // variant holds a message. It also leaves the test at once, so rows after a wrongly accepted
    // text are not run.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << family_name(c.family) << " read " << c.text;
    // An EXPECT is enough here, as a differing message does not affect the rows that follow, and
    // one run can then list several wording changes.
    EXPECT_EQ(std::get<std::string>(got), c.error) << family_name(c.family) << " " << c.text;
  }
}

// Every integer width, at each end of its range and one past it, in every family that
// reads it. "%" marks where the value goes.
TEST(CodecReading, IntegerFieldsKeepTheirWidth) {
  // One integer field of one message, with the values it must take and those it must refuse. The
  // lists hold JSON source text rather than numbers, which makes it possible to write values that
  // no C++ integer of that width could hold, as well as forms such as -0, 1e3 or null.
  struct Width {
    Family family;
    // Must contain a '%', and the first one must be the placeholder, because only the first is
    // replaced. Without any, find returns npos and replace throws std::out_of_range.
    std::string text;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit integer. "-0" belongs here
  // because the minus sign alone must not push it below the range, while "-1" in the next list
  // must be refused.
  const std::vector<std::string> u32_ok = {"0", "4294967295", "-0"};
  // The first two are integers just outside 0..4294967295. The others have the wrong JSON type:
  // 3.0 and 1e3 count as floats although their values are whole, and "\"3\"" keeps its inner
  // quotes so that a JSON string, not the number 3, lands in the text.
  const std::vector<std::string> u32_bad = {"-1", "4294967296", "3.0", "1e3", "\"3\"", "null", "true"};
  // The ends are -2^63 and 2^63 - 1. Being signed, these fields take "-1", which the unsigned list
  // refuses.
  const std::vector<std::string> i64_ok = {"-9223372036854775808", "-1", "0", "9223372036854775807"};
  // The first two lie one step beyond either end of the signed 64-bit range. "1.0" sits beside
  // "1.5" to show that a float is refused for its form, whether or not it has a fraction.
  const std::vector<std::string> i64_bad = {"9223372036854775808", "-9223372036854775809", "1.5", "1.0", "\"1\"", "null"};
  // Rows use the shared lists where these fit and bring their own where they do not. The range of
  // "max_singers" ends at 255, so 256 is already too large. "song_id" in remote_add_song leaves
  // null out of its refused values, because that field is optional and null reads as nullopt. Some
  // rows reach integers inside nested values, and two of these use the array form for the inner
  // value as well: [%,"A","T"] for a song and ["",%,"A",false] for a host slot.
  const Width widths[] = {
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":%})", {"0", "4", "255"},
       {"256", "-1", "4.0", "null"}},
      {Family::kHost, R"({"type":"applause_total","count":%})", u32_ok, u32_bad},
      {Family::kHost, R"({"type":"request_confirmed","singer_name":"A","slot":%})", u32_ok, u32_bad},
      {Family::kHost, R"({"type":"song_completed","applause":%})", u32_ok, u32_bad},
      {Family::kHost, R"({"type":"remote_move_singer","request_id":"r","to_slot":%})", u32_ok, u32_bad},
      {Family::kHost, R"({"type":"check_in_result","singer_name":"A","accepted":true,"slot":%,"message":""})", u32_ok,
       u32_bad},
      {Family::kHost, R"({"type":"library_results","request_id":"r","songs":[],"total_count":%,"page":1,"has_more":false})",
       i64_ok, i64_bad},
      {Family::kHost, R"({"type":"remote_search_songs","query":"q","page":%,"page_size":1,"request_id":"r"})", i64_ok,
       i64_bad},
      {Family::kHost, R"({"type":"remote_add_song","singer_name":"A","song_id":%,"artist":"A","title":"T"})", i64_ok,
       {"9223372036854775808", "1.0", "\"1\""}},
      {Family::kHost, R"({"type":"rotation_update","line":[{"names":[],"is_group":false,"wait_secs":%}],"is_playing":false})",
       u32_ok, {"-1", "4294967296", "5.0", "\"5\""}},
      {Family::kHost,
       R"({"type":"rotation_update","line":[{"names":[],"is_group":false,"night_applause":[%]}],"is_playing":false})",
       u32_ok, {"-1", "4294967296", "1.0", "null"}},
      {Family::kHost, R"({"type":"rotation_update","line":[],"host_slots":[["",%,"A",false]],"is_playing":false})", u32_ok,
       u32_bad},
      {Family::kHost, R"(["library_results","r",[[%,"A","T"]],0,1,false])", i64_ok, i64_bad},
      {Family::kServerToHost, R"({"type":"new_request","singer_name":"A","song_id":%,"singer_count":1,"singer_names":[]})",
       i64_ok, i64_bad},
      {Family::kServerToHost, R"({"type":"new_request","singer_name":"A","song_id":1,"singer_count":%,"singer_names":[]})",
       u32_ok, u32_bad},
      {Family::kServerToHost, R"({"type":"remote_move_singer_requested","request_id":"r","to_slot":%})", u32_ok, u32_bad},
      {Family::kServerToHost, R"({"type":"browse_library_forwarded","request_id":"r","singer_name":"A","query":"q","page":1,"page_size":%})",
       i64_ok, i64_bad},
      {Family::kSinger, R"({"type":"browse_library","query":"q","page":%,"page_size":20})", i64_ok, i64_bad},
      {Family::kSinger, R"({"type":"submit_request","song_id":1,"singer_name":"A","singer_count":%,"singer_names":[]})",
       u32_ok, u32_bad},
  };
  for (const auto& w : widths) {
    // Works on a fresh copy of the row's text, so the placeholder is still there for the next
    // value. The value goes in as it is, without added quotes: "256" in the first row gives
    // "max_singers":256, a number.
    auto with = [&](const std::string& v) {
      std::string text = w.text;
      text.replace(text.find('%'), 1, v);
      return text;
    };
    // Checks only that a message comes out, not which number it carries. AcceptsWhatTheRulesAllow
    // compares the values themselves for several of these limits, such as INT64_MAX, INT64_MIN and
    // 4294967295u.
    for (const auto& v : w.accepted) {
      auto got = decode(w.family, with(v));
      // The check inside the output matters: std::get<std::string> on a variant that holds another
      // alternative would throw, so the error text is fetched only when it is there.
      EXPECT_TRUE(std::holds_alternative<AnyMessage>(got))
          << with(v) << ": " << (std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : "");
    }
    for (const auto& v : w.refused) {
      auto got = decode(w.family, with(v));
      // Stops the whole test when a value is wrongly read, since the reference taken below needs
      // the std::string alternative to be present.
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << "read " << with(v);
      // Refers into got, which lives until the end of this pass of the loop, so it must not be
      // kept beyond it.
      const std::string& error = std::get<std::string>(got);
      // Either wording will do, so the lists can mix integers that are too large with values of
      // the wrong type, and the test does not fix which of the two a number beyond 64 bits
      // receives. The trailing "for" matters: it is the form that goes on to name the field,
      // whereas "wrong type: ..." for a whole message would not pass.
      bool named = error.starts_with("value out of range for") || error.starts_with("wrong type for");
      EXPECT_TRUE(named) << with(v) << ": " << error;
    }
  }
}

// Covers the way in for a caller that already holds a parsed JsonValue: from_value reads a message
// of one family from it and read_tag looks up a tag alone, without going through decode and its
// choice of family.
TEST(CodecReading, ReadsValuesAlreadyParsed) {
  auto value = read_json(R"({"song_id":3,"type":"submit_request","singer_name":"A","singer_count":1,"singer_names":["A"]})");
  // The value is dereferenced on the next line, so a parse failure has to end the test here.
  ASSERT_TRUE(value.ok());
  auto message = SM::from_value(*value);
  ASSERT_TRUE(message.ok()) << message.error();
  // "artist" and "title" are not in the text and must come out as empty strings, and the last,
  // optional field as nullopt. The expected request is wrapped in SM so that both sides have the
  // same type; the comparison then covers which message it is as well as its fields.
  EXPECT_TRUE(*message == SM(SM::SubmitRequest{3, "", "", "A", 1, {"A"}, std::nullopt}));
  EXPECT_EQ(message->tag(), "submit_request");
  // The value as a whole has the wrong type and there is no field to name, hence "wrong type:"
  // with no "for" and no path.
  EXPECT_EQ(SM::from_value(JsonValue(5)).error(), "wrong type: expected an object or an array, got an integer");

  // read_tag takes the bare tag as a JSON string and gives back a number. The exact number is
  // pinned, so a change to the host family that gives lan_join_url another one fails here.
  EXPECT_EQ(*H::read_tag(JsonValue("lan_join_url")), 34u);
  // Zero is an ordinary successful result, so success has to be told from the result object and
  // not from the number being non-zero.
  EXPECT_EQ(*S2H::read_tag(JsonValue("banned_singers")), 0u);
  // The same wording that decode gives for an unknown tag, with the tag quoted back.
  EXPECT_EQ(S2H::read_tag(JsonValue("nope")).error(), R"(unknown tag "nope")");
}

}  // namespace
}  // namespace tunevane::protocol
