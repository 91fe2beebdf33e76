// Every record of the session file read from the forms a file may hold, and written back:
// defaults of left-out keys, required keys, null only where a value is optional, the
// array form, UUID and time forms, integer limits, repeated keys and unknown keys. Each
// case is the text read and either the text it is written back as or ("!...") a part of
// its refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session_test_support.hpp"

namespace tunevane::app::persistence {
namespace {

using rotation::Line;
using rotation::LineShow;
using testing::check_record_cases;
using testing::write_record_text;

const std::string S = "01000000-0000-4000-8000-0000000000ab";
const std::string S2 = "01000000-0000-4000-8000-000000000002";
const std::string R1 = "02000000-0000-4000-8000-000000000001";
const std::string G1 = "03000000-0000-4000-8000-000000000001";
std::string q(const std::string& s) { return "\"" + s + "\""; }

const std::string kSong = R"({"request_id":")" + R1 + R"(","song_id":")" + G1 + R"(","label":"Song 1"})";

TEST(SessionRecords, LineSong) {
  check_record_cases<rotation::LineSong>({
      {kSong, kSong},
      {R"({"label":"","extra":[1,{"a":2}],"song_id":")" + G1 + R"(","request_id":")" + R1 + R"("})",
       R"({"request_id":")" + R1 + R"(","song_id":")" + G1 + R"(","label":""})"},
      {"[" + q(R1) + "," + q(G1) + R"(,"x"])", R"({"request_id":")" + R1 + R"(","song_id":")" + G1 + R"(","label":"x"})"},
      {"[" + q(R1) + "," + q(G1) + "]", "!invalid length 2, expected struct LineSong with 3 elements"},
      {R"({"request_id":")" + R1 + R"(","song_id":")" + G1 + R"("})", "!missing field `label`"},
      {R"({"request_id":")" + R1 + R"(","song_id":")" + G1 + R"(","label":null})",
       "!invalid type: null, expected a string"},
      {R"({"request_id":"1234","song_id":")" + G1 + R"(","label":""})", "!invalid value: string \"1234\", expected a UUID"},
      {R"({"request_id":5,"song_id":")" + G1 + R"(","label":""})", "!invalid type: integer `5`, expected a UUID string"},
      {R"({"song_id":")" + G1 + R"(","song_id":")" + G1 + R"("})", "!duplicate field `song_id` at line 1 column 51"},
      {R"("x")", "!invalid type: string \"x\", expected struct LineSong at line 1 column 1"},
  });
}

std::string entry_json(const std::string& singer, const std::string& rest = "") {
  return R"({"singer":")" + singer + R"(","name":"Ann","pocket":[],"strikes":0,"flagged_no_show":false,"paused":false)" +
         rest + "}";
}
std::string entry_canon(const std::string& strikes = "0", const std::string& last = "null",
                        const std::string& pocket = "[]") {
  return R"({"singer":")" + S + R"(","name":"Ann","pocket":)" + pocket + R"(,"strikes":)" + strikes +
         R"(,"flagged_no_show":false,"paused":false,"last_performed_turn":)" + last + R"(,"had_turn_this_lap":false})";
}

TEST(SessionRecords, LineEntry) {
  const std::string base = R"("name":"Ann","pocket":[],"flagged_no_show":false,"paused":false)";
  check_record_cases<rotation::LineEntry>({
      {entry_json(S), entry_canon()},
      {entry_json(S, R"(,"last_performed_turn":null)"), entry_canon()},
      {entry_json(S, R"(,"unknown":{"deep":[1]})"), entry_canon()},
      {"{" + base + R"(,"singer":")" + S + R"("})", "!missing field `strikes`"},
      {R"({"pocket":[],"strikes":0})", "!missing field `singer`"},
      // UUID forms: upper case, 32 digits, braces, URN.
      {entry_json("01000000-0000-4000-8000-0000000000AB"), entry_canon()},
      {entry_json("010000000000400080000000000000ab"), entry_canon()},
      {entry_json("{01000000-0000-4000-8000-0000000000ab}"), entry_canon()},
      {entry_json("urn:uuid:01000000-0000-4000-8000-0000000000ab"), entry_canon()},
      {entry_json("01000000-0000-4000-8000-0000000000a"), "!expected a UUID"},
      {entry_json("URN:uuid:01000000-0000-4000-8000-0000000000ab"), "!expected a UUID"},
      // Integer limits.
      {R"({"singer":")" + S + R"(",)" + base + R"(,"strikes":255})", entry_canon("255")},
      {R"({"singer":")" + S + R"(",)" + base + R"(,"strikes":256})", "!invalid value: integer `256`, expected u8"},
      {R"({"singer":")" + S + R"(",)" + base + R"(,"strikes":-1})", "!invalid value: integer `-1`, expected u8"},
      {R"({"singer":")" + S + R"(",)" + base + R"(,"strikes":1.0})", "!invalid type: floating point `1.0`, expected u8"},
      {R"({"singer":")" + S + R"(",)" + base + R"(,"strikes":"1"})", "!invalid type: string \"1\", expected u8"},
      {entry_json(S, R"(,"last_performed_turn":18446744073709551615)"), entry_canon("0", "18446744073709551615")},
      {entry_json(S, R"(,"last_performed_turn":18446744073709551616)"), "!invalid type: floating point"},
      {entry_json(S, R"(,"last_performed_turn":-1)"), "!invalid value: integer `-1`, expected u64"},
      // null only where the value is optional.
      {entry_json(S, R"(,"had_turn_this_lap":null)"), "!invalid type: null, expected a boolean"},
      {R"({"singer":")" + S + R"(","name":"Ann","pocket":[],"strikes":0,"flagged_no_show":false,"paused":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"singer":")" + S + R"(","name":"Ann","pocket":null,"strikes":0,"flagged_no_show":false,"paused":false})",
       "!invalid type: null, expected a sequence"},
      // The pocket keeps its order and repeated songs.
      {R"({"singer":")" + S + R"(","name":"Ann","pocket":[)" + kSong + "," + kSong +
           R"(],"strikes":0,"flagged_no_show":false,"paused":false})",
       entry_canon("0", "null", "[" + kSong + "," + kSong + "]")},
      // Array form: seven values at least, eight at most.
      {"[" + q(S) + R"(,"Ann",[],0,false,false,null])", entry_canon()},
      {"[" + q(S) + R"(,"Ann",[],0,false,false,3,false])", entry_canon("0", "3")},
      {"[" + q(S) + R"(,"Ann",[],0,false,false])", "!invalid length 6, expected struct LineEntry with 8 elements"},
      {"[" + q(S) + R"(,"Ann",[],0,false,false,null,false,1])",
       "!invalid length 9, expected struct LineEntry with 8 elements"},
      {entry_json(S, R"(,"name":"Bo")"), "!duplicate field `name`"},
      {"true", "!invalid type: boolean `true`, expected struct LineEntry"},
  });
}

TEST(SessionRecords, TurnKindAndTurn) {
  const std::string group = R"({"Group":{"group_id":")" + R1 + R"("}})";
  check_record_cases<rotation::TurnKind>({
      {R"("Solo")", R"("Solo")"},
      {R"({"Solo":null})", R"("Solo")"},
      {R"({"Solo":1})", "!invalid type: integer `1`, expected unit variant TurnKind::Solo"},
      {R"("Group")", "!expected struct variant TurnKind::Group"},
      {group, group},
      {R"({"Group":{"other":1,"group_id":")" + R1 + R"("}})", group},
      {R"({"Group":[")" + R1 + R"("]})", group},
      {R"({"Group":[]})", "!invalid length 0, expected struct variant TurnKind::Group with 1 element"},
      {R"({"Group":{}})", "!missing field `group_id`"},
      {R"({"Group":{"group_id":")" + R1 + R"("},"Solo":null})", "!map with 2 keys"},
      {R"("Duet")", "!unknown variant `Duet`, expected `Solo` or `Group`"},
      {R"({"Duet":null})", "!unknown variant `Duet`, expected `Solo` or `Group`"},
      {"3", "!invalid type: integer `3`, expected enum TurnKind"},
  });
  const std::string turn = R"({"kind":"Solo","song":)" + kSong + R"(,"performers":[")" + S + R"("]})";
  check_record_cases<rotation::Turn>({
      {turn, turn},
      {R"({"performers":[")" + S + R"("],"song":)" + kSong + R"(,"kind":{"Solo":null}})", turn},
      {R"(["Solo",)" + kSong + ",[" + q(S) + "]]", turn},
      {R"(["Solo",)" + kSong + "]", "!invalid length 2, expected struct Turn with 3 elements"},
      {R"({"kind":"Solo","song":)" + kSong + "}", "!missing field `performers`"},
      {"1", "!expected struct Turn"},
  });
}

TEST(SessionRecords, SlotsBlocksAndPendingGroups) {
  const std::string seat = R"({"Seat":)" + entry_canon() + "}";
  const std::string block_canon = R"({"Block":{"id":")" + R1 + R"(","song":)" + kSong + ",\"seats\":[" + entry_canon() +
                                  "],\"band_name\":null}}";
  check_record_cases<std::vector<rotation::Slot>>({
      {R"([{"Seat":)" + entry_json(S) + "}]", "[" + seat + "]"},
      {R"([{"Seat":)" + entry_json(S) + R"(,"x":1}])", "!map with 2 keys"},
      {R"(["Block"])", "!invalid type: string \"Block\", expected enum Slot"},
      {R"([{"Bench":{}}])", "!unknown variant `Bench`, expected `Seat` or `Block`"},
      {R"([{}])", "!map with 0 keys"},
      {R"([{"Block":{"id":")" + R1 + R"(","song":)" + kSong + ",\"seats\":[" + entry_json(S) + "]}}]",
       "[" + block_canon + "]"},
      {R"([{"Block":[")" + R1 + "\"," + kSong + ",[" + entry_json(S) + "]]}]", "[" + block_canon + "]"},
      {R"([{"Block":[")" + R1 + "\"," + kSong + "]}]",
       "!invalid length 2, expected struct variant Slot::Block with 4 elements"},
      {R"([{"Block":{"id":")" + R1 + R"(","song":)" + kSong + "}}]", "!missing field `seats`"},
      {R"([{"Block":"x"}])", "!expected struct variant Slot::Block"},
      {"null", "!invalid type: null, expected a sequence"},
  });
  const std::string group = R"({"id":")" + R1 + R"(","song":)" + kSong + R"(,"members":[")" + S + "\",\"" + S2 +
                            R"("],"band_name":null})";
  check_record_cases<rotation::PendingGroup>({
      {R"({"id":")" + R1 + R"(","song":)" + kSong + R"(,"members":[")" + S + "\",\"" + S2 + "\"]}", group},
      {"[" + q(R1) + "," + kSong + ",[" + q(S) + "," + q(S2) + "],null]", group},
      {"[" + q(R1) + "," + kSong + ",[" + q(S) + "," + q(S2) + "]]",
       "!invalid length 3, expected struct PendingGroup with 4 elements"},
      {R"({"id":")" + R1 + R"(","song":)" + kSong + "}", "!missing field `members`"},
      {R"({"id":")" + R1 + R"(","song":)" + kSong + R"(,"members":[],"band_name":1})",
       "!invalid type: integer `1`, expected a string"},
      {"\"g\"", "!expected struct PendingGroup"},
  });
}

std::string line_with(const std::function<void(Line&)>& change) {
  Line line;
  change(line);
  return write_record_text(line);
}

TEST(SessionRecords, LineSnapshot) {
  const std::string empty = write_record_text(Line{});
  std::string twenty = "[[],[],[],null";
  for (int i = 0; i < 16; ++i) twenty += ",null";
  twenty += "]";
  check_record_cases<rotation::LineSnapshot>({
      {R"({"slots":[]})", empty},
      {R"({"slots":[],"in_progress":null,"alternation_cadence":null,"future":{"setting":[1]}})", empty},
      {R"({"pause_queue":[],"guest_tax":5})", "!missing field `slots`"},
      {R"({"slots":[],"pause_queue":null})", "!invalid type: null, expected a sequence"},
      {R"({"slots":[],"guest_tax":250})", line_with([](Line& l) { l.guest_tax = 250; })},
      {R"({"slots":[],"guest_tax":256})", "!invalid value: integer `256`, expected u8"},
      {R"({"slots":[],"guest_tax":-1})", "!invalid value: integer `-1`, expected u8"},
      {R"({"slots":[],"turns_completed":18446744073709551615})",
       line_with([](Line& l) { l.turns_completed = UINT64_MAX; })},
      {R"({"slots":[],"slots":[]})", "!duplicate field `slots`"},
      {"[[],[],[],null]", empty},
      {"[[],[],[]]", "!invalid length 3, expected struct LineSnapshot with 19 elements"},
      {twenty, "!invalid length 20, expected struct LineSnapshot with 19 elements"},
      {R"({"slots":[],"performed_turns":{")" + S + R"(":1,")" + S + R"(":5}})",
       line_with([](Line& l) { l.performed_turns[testing::singer_id(0xab)] = 5; })},
      {R"({"slots":[],"performed_turns":{"01000000000040008000000000000ABx":5}})",
       "!invalid value: string \"01000000000040008000000000000ABx\", expected a UUID"},
      {R"({"slots":[],"performed_turns":{"01000000000040008000000000000AB":5}})", "!expected a UUID"},
      {R"({"slots":[],"restored_from_pause":["01000000-0000-4000-8000-0000000000AB"]})",
       line_with([](Line& l) { l.restored_from_pause = {testing::singer_id(0xab)}; })},
      {R"({"slots":[],"settled_reservations":["b","a","b"],"group_solo_turns":[")" + S + "\",\"" + S + "\"]}",
       line_with([](Line& l) {
         l.settled_reservations = {"a", "b"};
         l.group_solo_turns = {testing::singer_id(0xab)};
       })},
      {R"({"slots":[],"incoming_reservations":{"k":["a"],"k":["b","c"]}})",
       line_with([](Line& l) { l.incoming_reservations = {{"k", {"b", "c"}}}; })},
      {R"({"slots":[],"incoming_identities":{"k":{"ann":")" + S + "\"}}}",
       line_with([](Line& l) { l.incoming_identities = {{"k", {{"ann", testing::singer_id(0xab)}}}}; })},
      {R"({"slots":[],"incoming_identities":{"k":{"ann":"bad"}}})", "!expected a UUID"},
      {R"({"slots":[],"waiting_successors":{")" + S + R"(":[")" + S2 + "\"]}}",
       line_with([](Line& l) { l.waiting_successors = {{testing::singer_id(0xab), {testing::singer_id(2)}}}; })},
      {R"("x")", "!invalid type: string \"x\", expected struct LineSnapshot"},
  });
}

TEST(SessionRecords, JoinPolicyAndAlternation) {
  check_record_cases<rotation::JoinPolicy>({
      {R"("end-of-lap")", R"("end-of-lap")"},
      {R"("alternate-new-returning")", R"("alternate-new-returning")"},
      {R"({"end-of-lap":null})", R"("end-of-lap")"},
      {R"("End-of-lap")",
       "!unknown variant `End-of-lap`, expected one of `end-of-line`, `end-of-lap`, `alternate-new-returning`"},
      {R"({"end-of-lap":1})", "!invalid type: integer `1`, expected unit variant"},
      {R"({"end-of-lap":null,"end-of-line":null})", "!map with 2 keys"},
      {"0", "!expected enum JoinPolicy"},
  });
  check_record_cases<rotation::Alternation>({
      {R"({"ratio":9,"new_per_returning":true})", R"({"ratio":9,"new_per_returning":true})"},
      {"[2,false]", R"({"ratio":2,"new_per_returning":false})"},
      {"[2]", "!invalid length 1, expected struct Alternation with 2 elements"},
      {"[2,false,1]", "!invalid length 3"},
      {R"({"ratio":2,"x":[],"new_per_returning":true})", R"({"ratio":2,"new_per_returning":true})"},
      {R"({"ratio":2})", "!missing field `new_per_returning`"},
      {R"({"ratio":256,"new_per_returning":true})", "!invalid value: integer `256`, expected u8"},
      {R"({"ratio":2,"ratio":3,"new_per_returning":true})", "!duplicate field `ratio`"},
  });
  check_record_cases<rotation::AlternationCadence>({
      {R"({"new":true,"run":3})", R"({"new":true,"run":3})"},
      {R"({"run":255,"new":false})", R"({"new":false,"run":255})"},
      {"[true]", "!invalid length 1, expected struct AlternationCadence with 2 elements"},
      {R"({"new":true})", "!missing field `run`"},
      {R"({"new":1,"run":3})", "!invalid type: integer `1`, expected a boolean"},
  });
}

TEST(SessionRecords, IncomingRequestBook) {
  const std::string delivery = R"({"sequence":1,"request_id":")" + R1 + R"(","approved":false})";
  const std::string upper = "02000000-0000-4000-8000-00000000000A";
  check_record_cases<rotation::OrderedDelivery>({
      {delivery, delivery},
      {R"({"approved":false,"extra":"x","request_id":"{)" + R1 + R"(}","sequence":1})", delivery},
      {R"({"sequence":1,"request_id":"urn:uuid:)" + R1 + R"(","approved":false})", delivery},
      {R"({"sequence":1,"request_id":")" + upper + R"(","approved":true})",
       R"({"sequence":1,"request_id":"02000000-0000-4000-8000-00000000000a","approved":true})"},
      {R"({"sequence":1,"request_id":")" + R1.substr(1) + R"(","approved":false})", "!expected a UUID"},
      {R"({"sequence":3.0,"request_id":")" + R1 + R"(","approved":false})",
       "!invalid type: floating point `3.0`, expected u64"},
      {R"({"sequence":-1,"request_id":")" + R1 + R"(","approved":false})", "!invalid value: integer `-1`, expected u64"},
      {R"({"sequence":1,"request_id":")" + R1 + R"("})", "!missing field `approved`"},
      {"[1," + q(R1) + ",false]", delivery},
      {"[1," + q(R1) + "]", "!invalid length 2, expected struct OrderedDelivery with 3 elements"},
  });
  check_record_cases<rotation::ManualOrder>({
      {R"({"through":2,"anchors":[")" + R1 + "\",\"" + R1 + "\"]}", R"({"through":2,"anchors":[")" + R1 + "\"]}"},
      {"[2,[]]", R"({"through":2,"anchors":[]})"},
      {"[2]", "!invalid length 1, expected struct ManualOrder with 2 elements"},
      {R"({"anchors":[]})", "!missing field `through`"},
  });
  const std::string book = R"({"next":5,"deliveries":{"k":)" + delivery + R"(},"songs":{")" + R1 +
                           R"(":2},"manual_barriers":{")" + S + R"(":{"through":2,"anchors":[]}}})";
  check_record_cases<rotation::IncomingOrder>({
      {book, book},
      {R"([5,{"k":)" + delivery + R"(},{")" + R1 + R"(":2},{")" + S + R"(":[2,[]]}])", book},
      {R"([5,{},{}])", "!invalid length 3, expected struct IncomingOrder with 4 elements"},
      {R"({"next":0,"deliveries":{},"songs":{}})", "!missing field `manual_barriers`"},
      {R"({"next":0,"next":1,"deliveries":{},"songs":{},"manual_barriers":{}})", "!duplicate field `next`"},
      {R"({"next":0,"deliveries":{},"songs":{"bad":1},"manual_barriers":{}})", "!expected a UUID"},
      {R"({"next":0,"deliveries":{"k":)" + delivery + R"(,"k":{"sequence":9,"request_id":")" + R1 +
           R"(","approved":true}},"songs":{},"manual_barriers":{}})",
       R"({"next":0,"deliveries":{"k":{"sequence":9,"request_id":")" + R1 +
           R"(","approved":true}},"songs":{},"manual_barriers":{}})"},
  });
}

TEST(SessionRecords, PerformedSongsAndTimes) {
  auto performed = [](const std::string& time, const std::string& applause = "0") {
    return R"({"song_id":")" + G1 + R"(","singer_ids":[")" + S + R"("],"performed_at":")" + time +
           R"(","applause":)" + applause + "}";
  };
  auto input = [](const std::string& time) {
    return R"({"singer_ids":[")" + S + R"("],"performed_at":")" + time + R"(","song_id":")" + G1 + "\"}";
  };
  check_record_cases<rotation::PerformedSong>({
      {input("2026-03-01T20:00:00Z"), performed("2026-03-01T20:00:00Z")},
      // Offsets, separators and fractions: the instant in UTC, 0, 3, 6 or 9 digits.
      {input("2026-03-01T22:00:00+02:00"), performed("2026-03-01T20:00:00Z")},
      {input("2026-03-01T19:30:00-00:30"), performed("2026-03-01T20:00:00Z")},
      {input("2026-03-01 20:00:00.5utc"), performed("2026-03-01T20:00:00.500Z")},
      {input("2026-03-01t20:00:00.000Z"), performed("2026-03-01T20:00:00Z")},
      {input("2026-03-01T20:00:00.001500Z"), performed("2026-03-01T20:00:00.001500Z")},
      {input("2026-03-01T20:00:00.123456789Z"), performed("2026-03-01T20:00:00.123456789Z")},
      {input("2026-03-01T20:00:00.1234567891Z"), performed("2026-03-01T20:00:00.123456789Z")},
      // Far dates are kept as the nearest instant the clock holds, so they still read.
      {input("9999-12-31T23:59:59Z"), performed("2261-12-31T23:59:59.999999999Z")},
      {input("2262-04-11T23:00:00Z"), performed("2261-12-31T23:59:59.999999999Z")},
      {input("0000-01-01T00:00:00Z"), performed("1678-01-01T00:00:00Z")},
      {input("1677-09-21T01:00:00+01:00"), performed("1678-01-01T00:00:00Z")},
      {input("+010000-01-01T00:00:00Z"), performed("2261-12-31T23:59:59.999999999Z")},
      {input("-000001-01-01T00:00:00Z"), performed("1678-01-01T00:00:00Z")},
      {input("2026-03-01T20:00:00"), "!invalid RFC 3339 date-time"},
      {input("2026-02-30T20:00:00Z"), "!invalid RFC 3339 date-time"},
      {R"({"song_id":")" + G1 + R"(","singer_ids":[],"performed_at":5})",
       "!invalid type: integer `5`, expected an RFC 3339 date and time"},
      {"[" + q(G1) + ",[" + q(S) + R"(],"2026-03-01T20:00:00Z"])", performed("2026-03-01T20:00:00Z")},
      {"[" + q(G1) + ",[" + q(S) + "]]", "!invalid length 2, expected struct PerformedSong with 4 elements"},
      {input("2026-03-01T20:00:00Z").insert(1, R"("applause":4294967295,)"),
       performed("2026-03-01T20:00:00Z", "4294967295")},
      {input("2026-03-01T20:00:00Z").insert(1, R"("applause":4294967296,)"),
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"song_id":")" + G1 + R"(","singer_ids":[]})", "!missing field `performed_at`"},
  });
  check_record_cases<rotation::PerformedSongLog>({
      {R"({"entries":[]})", R"({"entries":[]})"},
      {"[[]]", R"({"entries":[]})"},
      {"{}", "!missing field `entries`"},
      {"[]", "!invalid length 0, expected struct PerformedSongLog with 1 element"},
  });
}

TEST(SessionRecords, DuplicatePolicy) {
  check_record_cases<rotation::DuplicatePolicy>({
      {R"({"mode":"off"})", R"({"mode":"off"})"},
      {R"({"minutes":5,"mode":"cooldown"})", R"({"mode":"cooldown","minutes":5})"},
      {R"({"mode":"cooldown","minutes":0,"note":"x"})", R"({"mode":"cooldown","minutes":0})"},
      {R"({"mode":"off","minutes":5})", R"({"mode":"off"})"},
      {R"({"mode":"session_ban","minutes":"x"})", R"({"mode":"session_ban"})"},
      {R"(["cooldown",30])", R"({"mode":"cooldown","minutes":30})"},
      {R"(["off"])", R"({"mode":"off"})"},
      {R"({"mode":"cooldown"})", "!missing field `minutes`"},
      {R"({"mode":"cooldown","minutes":1,"minutes":2})", "!duplicate field `minutes`"},
      {R"({"mode":"off","mode":"off"})", "!duplicate field `mode`"},
      {R"({"mode":"session"})", "!unknown variant `session`, expected one of `off`, `session_ban`, `cooldown`"},
      {R"({"mode":"Cooldown","minutes":1})", "!unknown variant `Cooldown`"},
      {R"({"mode":1})", "!invalid type: integer `1`"},
      {R"("off")", "!invalid type: string \"off\", expected internally tagged enum DuplicatePolicy"},
      {"{}", "!missing field `mode`"},
      {"[]", "!missing field `mode`"},
      {R"(["cooldown"])", "!invalid length 0, expected struct variant DuplicatePolicy::Cooldown with 1 element"},
      {R"({"mode":"cooldown","minutes":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
  });
}

TEST(SessionRecords, TipsPresenceAndBans) {
  check_record_cases<rotation::TipConfig>({
      {"{}", R"({"venmo":"","paypal":"","cashapp":"","custom_url":"","custom_label":""})"},
      {R"(["a","b"])", R"({"venmo":"a","paypal":"b","cashapp":"","custom_url":"","custom_label":""})"},
      {R"({"custom_label":"Tips","other":1})", R"({"venmo":"","paypal":"","cashapp":"","custom_url":"","custom_label":"Tips"})"},
      {R"({"venmo":null})", "!invalid type: null, expected a string"},
      {R"(["","","","","",""])", "!invalid length 6, expected struct TipConfig with 5 elements"},
  });
  const std::string presence = R"({"state":"beyond","since":"2026-03-01T20:00:00Z","alerted":true})";
  check_record_cases<rotation::PresenceRecord>({
      {presence, presence},
      {R"(["beyond","2026-03-01T21:00:00+01:00",true])", presence},
      {R"({"state":"within","since":"2026-03-01T20:00:00Z"})", "!missing field `alerted`"},
      {R"(["within","2026-03-01T20:00:00Z"])", "!invalid length 2, expected struct PresenceRecord with 3 elements"},
      {R"({"state":"within","since":"2026-03-01T20:00:00Z","alerted":0})",
       "!invalid type: integer `0`, expected a boolean"},
  });
  check_record_cases<rotation::BannedSingerView>({
      {R"({"name":"Mal"})", R"({"name":"Mal","device_id":null,"account_id":null})"},
      {R"(["Mal",null,"a1"])", R"({"name":"Mal","device_id":null,"account_id":"a1"})"},
      {R"(["Mal"])", R"({"name":"Mal","device_id":null,"account_id":null})"},  // as a phone's ban list reads
      {R"([])", "!invalid length 0, expected struct BannedSingerView with 3 elements"},
      {R"({"name":"Mal","device_id":5})", "!invalid type: integer `5`, expected a string"},
      {"{}", "!missing field `name`"},
  });
}

std::string show_with(const std::function<void(LineShow&)>& change) {
  LineShow show;
  change(show);
  return write_record_text(show);
}

TEST(SessionRecords, LiveShow) {
  const std::string line = R"({"slots":[]})";
  const std::string base = R"("line":{"slots":[]},"performed_log":{"entries":[]},"duplicate_policy":{"mode":"session_ban"})";
  const std::string fresh = write_record_text(LineShow{});
  std::string twenty = "[" + line + R"(,{"entries":[]},{"mode":"off"})";
  for (int i = 0; i < 17; ++i) twenty += ",null";
  twenty += "]";
  check_record_cases<LineShow>({
      {"{" + base + "}", fresh},
      {"{" + base + R"(,"future_setting":{"a":[1,2]}})", fresh},
      {"[" + line + R"(,{"entries":[]},{"mode":"session_ban"}])", fresh},
      {"[" + line + R"(,{"entries":[]}])", "!invalid length 2, expected struct LineShow with 19 elements"},
      {twenty, "!invalid length 20"},
      {R"({"line":{"slots":[]},"duplicate_policy":{"mode":"off"}})", "!missing field `performed_log`"},
      {R"({"line":{"slots":[]},"performed_log":{"entries":[]}})", "!missing field `duplicate_policy`"},
      {R"({"performed_log":{"entries":[]},"duplicate_policy":{"mode":"off"}})", "!missing field `line`"},
      {"{" + base + R"(,"max_singers":9})", show_with([](LineShow& s) { s.max_singers = 9; })},
      {"{" + base + R"(,"max_singers":256})", "!invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"max_singers":-1})", "!invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"show_applause":1})", "!invalid type: integer `1`, expected a boolean"},
      {"{" + base + R"(,"show_applause":"true"})", "!invalid type: string \"true\", expected a boolean"},
      {"{" + base + R"(,"on_deck_message":null})", "!invalid type: null, expected a string"},
      {"{" + base + R"(,"kj_name":"A","kj_name":"B"})", "!duplicate field `kj_name`"},
      {"{" + base + R"(,"hidden_avatar_accounts":["a","a"]})",
       show_with([](LineShow& s) { s.hidden_avatar_accounts = {"a"}; })},
      {"{" + base + R"(,"current_applause":4294967295})",
       show_with([](LineShow& s) { s.current_applause = 4294967295u; })},
      {"{" + base + R"(,"pause_deadlines":{"{)" + S + R"(}":"2026-03-01T21:00:00+01:00"}})",
       show_with([](LineShow& s) { s.pause_deadlines = {{testing::singer_id(0xab), testing::at_seconds(testing::kShowStart)}}; })},
      {"{" + base + R"(,"presence":{"nope":{"state":"within","since":"2026-03-01T20:00:00Z","alerted":false}}})",
       "!invalid value: string \"nope\", expected a UUID"},
      {"{" + base + R"(,"presence":{")" + S + R"(":{"state":"a","since":"2026-03-01T20:00:00Z","alerted":false},)" +
           "\"" + S + R"(":{"state":"b","since":"2026-03-01T20:00:00Z","alerted":true}}})",
       show_with([](LineShow& s) {
         s.presence = {{testing::singer_id(0xab), rotation::PresenceRecord{"b", testing::at_seconds(testing::kShowStart), true}}};
       })},
      {"{" + base + R"(,"account_ids":{")" + S + R"(":5}})", "!invalid type: integer `5`, expected a string"},
      {"null", "!invalid type: null, expected struct LineShow"},
  });
}

// The stored line is rebuilt into the live one as the show is read: the engine narrows
// the alternation ratio, and a book read without its arrival order starts counting again.
TEST(SessionRecords, TheShowsLineIsRebuiltAsItIsRead) {
  Result<LineShow> show = testing::read_record_text<LineShow>(
      R"({"line":{"slots":[],"alternation":{"ratio":9,"new_per_returning":true}},"performed_log":{"entries":[]},)"
      R"("duplicate_policy":{"mode":"off"}})");
  ASSERT_TRUE(show.ok()) << show.error();
  EXPECT_EQ(show->line.alternation.ratio, 4);
  EXPECT_EQ(show->line.incoming_order.next, 0u);
  show->line.sync_incoming_request("k1", {"Ann"});
  EXPECT_EQ(show->line.incoming_order.deliveries.at("k1").sequence, 1u);
}

}  // namespace
}  // namespace tunevane::app::persistence
