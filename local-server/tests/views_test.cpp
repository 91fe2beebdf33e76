// The view records on their own: the member writers that other subsystems call for
// their views, and the list readers with their refusals.
#include "local-server/views.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace tunevane::protocol {
namespace {

// Text that does not parse fails the test without stopping it: an ASSERT cannot be used in a
// function that returns a value, so a default JsonValue goes back to the caller instead.
JsonValue parse(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

// Writes one member into an object of its own: {"key":value}.
template <typename Fn>
std::string member(Fn&& write) {
  // The view writers put a key and its value into an object that is already open, so the braces
  // have to come from here.
  JsonWriter w;
  w.begin_object();
  write(w);
  w.end_object();
  return w.take();
}

// Fields left unset in the records are part of what is checked: they must appear as null, false,
// [] or "" according to their type, in the fixed key order.
TEST(Views, WritersWriteEveryKeyInOrder) {
  // The account without an id is written as null inside the list, not skipped, so the entries
  // after it would keep their positions.
  EXPECT_EQ(member([](JsonWriter& w) { serialize_line_slot_views(w, "line", {{.names = {"Ann"},
                                                                              .night_applause = {12},
                                                                              .account_ids = {std::nullopt},
                                                                              .wait_secs = 240}}); }),
            R"({"line":[{"names":["Ann"],"is_group":false,"paused":false,"band_name":null,"night_applause":[12],"account_ids":[null],"wait_secs":240}]})");
  EXPECT_EQ(member([](JsonWriter& w) {
              serialize_singer_queues(w, {{.singer_name = "Ann", .request_id = "r1", .status = "Queued",
                                           .is_group = true, .group_ready = false, .group_waiting_on = {"Bo \u2014 paused"}}});
            }),
            "{\"singer_queues\":[{\"singer_name\":\"Ann\",\"request_id\":\"r1\",\"status\":\"Queued\",\"is_group\":true,"
            "\"group_ready\":false,\"group_waiting_on\":[\"Bo \xE2\x80\x94 paused\"],\"song_title\":\"\",\"song_artist\":\"\"}]}");
  // This writer sets the key host_slots itself, while the line and song writers take theirs as an
  // argument. Unset texts such as request_id are written as "", not null.
  EXPECT_EQ(member([](JsonWriter& w) { serialize_host_slots(w, {{.slot = 1, .singer_name = "Ann, Bo"}}); }),
            R"({"host_slots":[{"request_id":"","slot":1,"singer_name":"Ann, Bo","is_current":false,"song_title":"","song_artist":"","singer_id":""}]})");
  // Slashes and the ampersand in a link go out unescaped.
  EXPECT_EQ(member([](JsonWriter& w) { serialize_tip_methods(w, {{"Tip", "https://t.example/a?b=1&c=2"}}); }),
            R"({"tip_methods":[{"label":"Tip","url":"https://t.example/a?b=1&c=2"}]})");
  EXPECT_EQ(member([](JsonWriter& w) { serialize_song_views(w, "suggestions", {{-5, "A", "T", false}}); }),
            R"({"suggestions":[{"id":-5,"artist":"A","title":"T","is_taken":false}]})");
  EXPECT_EQ(member([](JsonWriter& w) { serialize_banned_singers(w, "banned", {{.name = "Ann"}}); }),
            R"({"banned":[{"name":"Ann","device_id":null,"account_id":null}]})");
  // Several members in one object get their separators.
  EXPECT_EQ(member([](JsonWriter& w) {
              serialize_string_list_field(w, "taken_song_keys", {});
              // Calling this twice puts the same key into one object twice, which the writer does
              // not prevent. It is done here just to see both the null and the true form.
              serialize_group_ready(w, std::nullopt);
              serialize_group_ready(w, true);
              // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit
              // type would turn it into -1.
              serialize_night_applause(w, {0, 4294967295u});
              serialize_account_ids(w, {std::nullopt, "a1"});
            }),
            R"({"taken_song_keys":[],"group_ready":null,"group_ready":true,"night_applause":[0,4294967295],"account_ids":[null,"a1"]})");
}

// A record may come as an object with keys or as an array in field order, and one list may mix the
// two. Fields left out take their defaults, so the short form of each record must equal a view
// with few members set.
TEST(Views, ReadersFillDefaultsFromObjectsAndArrays) {
  // The first two entries are the same record in both shapes. The third carries is_new, a key the
  // view does not have, and is accepted all the same; the last fills all seven positions.
  auto slots = read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false},[["Ann"],false],
      {"names":["A","B"],"is_group":true,"is_new":true,"account_ids":[null,"a1"],"wait_secs":null,"night_applause":[]},
      [["C"],false,true,"Band",[1],["x"],4294967295]])"));
  // These two checks stop the test, because the lines below index the list and would read past its
  // end or from a failed result.
  ASSERT_TRUE(slots.ok()) << slots.error();
  ASSERT_EQ(slots->size(), 4u);
  EXPECT_EQ((*slots)[0], (LineSlotSingerView{.names = {"Ann"}}));
  EXPECT_EQ((*slots)[1], (LineSlotSingerView{.names = {"Ann"}}));
  EXPECT_EQ((*slots)[2], (LineSlotSingerView{.names = {"A", "B"}, .is_group = true, .account_ids = {std::nullopt, "a1"}}));
  // By position, false is is_group and the true after it is paused.
  EXPECT_EQ((*slots)[3], (LineSlotSingerView{.names = {"C"}, .paused = true, .band_name = "Band", .night_applause = {1},
                                             .account_ids = {"x"}, .wait_secs = 4294967295u}));

  // In the array shape request_id comes first, so it has to be given to reach slot, although an
  // object may leave it out.
  auto hosts = read_host_slot_view(parse(R"([{"slot":0,"singer_name":"Ann","is_current":true},["r1",2,"Bo",false]])"));
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  EXPECT_EQ((*hosts)[0], (HostSlotView{.slot = 0, .singer_name = "Ann", .is_current = true}));
  EXPECT_EQ((*hosts)[1], (HostSlotView{.request_id = "r1", .slot = 2, .singer_name = "Bo"}));

  // group_ready has three states. A missing key and an explicit null both read as no value, which
  // differs from false.
  auto queues = read_singer_queue_entry_view(
      parse(R"([{"singer_name":"A","request_id":"r","status":"Sung"},["A","r","Queued",true,true],["A","r","Queued",false,null]])"));
  ASSERT_TRUE(queues.ok()) << queues.error();
  EXPECT_EQ((*queues)[0].status, "Sung");
  EXPECT_EQ((*queues)[0].group_ready, std::nullopt);
  EXPECT_EQ((*queues)[1].group_ready, true);
  EXPECT_EQ((*queues)[2].group_ready, std::nullopt);

  // The id 9223372036854775807 must survive exactly; going through a double would round it up to
  // 2^63, beyond the range of int64_t.
  auto songs = read_singer_song_view(parse(R"([{"id":-5,"artist":"A","title":"T"},[9223372036854775807,"B","U",true]])"));
  ASSERT_TRUE(songs.ok()) << songs.error();
  EXPECT_EQ((*songs)[0], (SingerSongView{-5, "A", "T", false}));
  EXPECT_EQ((*songs)[1], (SingerSongView{INT64_MAX, "B", "U", true}));

  // In ["Cy",null,"a2"] the null holds the place of device_id, so that "a2" lands in account_id.
  // ["Bo"] is long enough, since name alone is required.
  auto banned = read_banned_singer_view(parse(R"([{"name":"Ann"},["Bo"],["Cy",null,"a2"]])"));
  ASSERT_TRUE(banned.ok()) << banned.error();
  EXPECT_EQ((*banned)[0], (BannedSingerView{.name = "Ann"}));
  EXPECT_EQ((*banned)[1], (BannedSingerView{.name = "Bo"}));
  EXPECT_EQ((*banned)[2], (BannedSingerView{.name = "Cy", .account_id = "a2"}));

  auto tips = read_tip_method_view(parse(R"([["Tip","u"]])"));
  ASSERT_TRUE(tips.ok()) << tips.error();
  EXPECT_EQ((*tips)[0], (TipMethodView{"Tip", "u"}));

  // An empty list is a successful result with no records, not an error.
  EXPECT_TRUE(read_tip_method_view(parse("[]"))->empty());
}

// A list is read whole or not at all. In the case for line[1].is_group the first record is good,
// yet the result is an error. Its text gives the list's name, the index counted from 0 and the
// field.
TEST(Views, ReadersRefuseTheWholeListForOneBadRecord) {
  struct Case {
    std::string error;
    // The readers return lists of different types; keeping just the size or the error lets all of
    // them share this table.
    Result<size_t> got;
  };
  auto count = [](auto result) -> Result<size_t> {
    if (!result.ok()) return std::move(result).take_error();
    return result->size();
  };
  // Objects report a missing field, arrays too few elements, naming the first required one: an
  // empty host slot array names slot, not request_id, which has a default. A default does not make
  // null acceptable: paused and night_applause refuse it. Whole floats such as 5.0 are refused for
  // integers. The last case passes its own list name, which replaces "line" in the message.
  const Case cases[] = {
      {R"(wrong type for "line": expected an array, got null)", count(read_line_slot_singer_view(parse("null")))},
      {R"(missing field "line[0].names")", count(read_line_slot_singer_view(parse(R"([{"is_group":false}])")))},
      {R"(missing field "line[0].names")", count(read_line_slot_singer_view(parse("[{}]")))},
      {R"(missing field "line[1].is_group")",
       count(read_line_slot_singer_view(parse(R"([{"names":[],"is_group":true},{"names":[]}])")))},
      {R"(too few elements in "line[0]": "is_group" is required)", count(read_line_slot_singer_view(parse(R"([[["Ann"]]])")))},
      {R"(too many elements in "line[0]": 8 given, at most 7)",
       count(read_line_slot_singer_view(parse(R"([[["A"],false,false,null,[],[],null,1]])")))},
      {R"(wrong type for "line[0].paused": expected a bool, got null)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"paused":null}])")))},
      {R"(wrong type for "line[0].night_applause": expected an array, got null)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"night_applause":null}])")))},
      {R"(wrong type for "line[0].account_ids[1]": expected a string, got an integer)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"account_ids":[null,1]}])")))},
      {R"(wrong type for "line[0].band_name": expected a string, got a bool)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"band_name":false}])")))},
      {R"(value out of range for "line[0].wait_secs": -1 is not in 0..4294967295)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"wait_secs":-1}])")))},
      {R"(wrong type for "line[0].wait_secs": expected an integer, got a float)",
       count(read_line_slot_singer_view(parse(R"([{"names":["Ann"],"is_group":false,"wait_secs":5.0}])")))},
      {R"(missing field "host_slots[0].slot")", count(read_host_slot_view(parse(R"([{"singer_name":"Ann"}])")))},
      {R"(too few elements in "host_slots[0]": "is_current" is required)",
       count(read_host_slot_view(parse(R"([["r1",0,"Ann"]])")))},
      {R"(too few elements in "host_slots[0]": "slot" is required)", count(read_host_slot_view(parse("[[]]")))},
      {R"(wrong type for "host_slots[0]": expected an object or an array, got an integer)",
       count(read_host_slot_view(parse("[5]")))},
      {R"(wrong type for "songs[0].id": expected an integer, got a float)",
       count(read_singer_song_view(parse(R"([{"id":2.0,"artist":"A","title":"T"}])")))},
      {R"(wrong type for "singer_queues[0].group_ready": expected a bool, got an integer)",
       count(read_singer_queue_entry_view(parse(R"([{"singer_name":"A","request_id":"r","status":"s","group_ready":1}])")))},
      {R"(missing field "singer_queues[0].status")",
       count(read_singer_queue_entry_view(parse(R"([{"singer_name":"Ann","request_id":"r1"}])")))},
      {R"(too few elements in "banned[0]": "name" is required)", count(read_banned_singer_view(parse("[[]]")))},
      {R"(missing field "tip_methods[0].url")", count(read_tip_method_view(parse(R"([{"label":"Tip"}])")))},
      {R"(too few elements in "tip_methods[0]": "url" is required)", count(read_tip_method_view(parse(R"([["Tip"]])")))},
      {R"(wrong type for "pause_queue[0]": expected an object or an array, got null)",
       count(read_line_slot_singer_view(parse("[null]"), "pause_queue"))},
  };
  for (const auto& c : cases) {
    // Stops at a row that was read without error, since the next line needs an error to look at; a
    // wrong text alone lets the remaining rows run.
    ASSERT_FALSE(c.got.ok()) << c.error;
    EXPECT_EQ(c.got.error(), c.error);
  }
}

// Ties the writer to the reader: a key renamed or a type changed on one side only breaks the round
// trip.
TEST(Views, WrittenRecordsReadBackEqual) {
  // The first record is nearly all defaults, the second sets every field. Its quotes in band_name
  // must be escaped and restored, and its wait_secs of 0 must come back as 0, not as no value.
  const std::vector<LineSlotSingerView> line = {
      {.names = {"Ann"}},
      {.names = {"A", "B"}, .is_group = true, .paused = true, .band_name = "\"Q\"", .night_applause = {0, 7},
       .account_ids = {std::nullopt, "a1"}, .wait_secs = 0},
  };
  JsonWriter w;
  w.begin_object();
  serialize_line_slot_views(w, "line", line);
  w.end_object();
  auto doc = read_json(w.text());
  ASSERT_TRUE(doc.ok());
  // The reader takes the array itself, so it is first picked out of the object that the writer
  // needed around it.
  auto back = read_line_slot_singer_view(doc->at("line"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, line);
}

}  // namespace
}  // namespace tunevane::protocol
