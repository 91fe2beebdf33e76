// Builders for the show-persistence tests: ids by number, a show with something in every
// stored field, and record reading and writing through the session file's own codec.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json_tree.hpp"
#include "common/json_writer.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "persistence/codec_detail.hpp"
#include "host-app/states/resume_state.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app::testing {

// Ids of one kind share the first byte, so they read apart in a failing test.
inline Uuid numbered(uint8_t kind, uint32_t n) {
  Uuid u;
  u.bytes[0] = kind;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[12] = static_cast<uint8_t>(n >> 24);
  u.bytes[13] = static_cast<uint8_t>(n >> 16);
  u.bytes[14] = static_cast<uint8_t>(n >> 8);
  u.bytes[15] = static_cast<uint8_t>(n);
  return u;
}
inline rotation::SingerId singer_id(uint32_t n) { return rotation::SingerId(numbered(1, n)); }
inline rotation::RequestId request_id(uint32_t n) { return rotation::RequestId(numbered(2, n)); }
inline rotation::SongId song_id(uint32_t n) { return rotation::SongId(numbered(3, n)); }
inline rotation::LineSong line_song(uint32_t n) {
  return rotation::LineSong{request_id(n), song_id(n), "Song " + std::to_string(n)};
}

inline UtcTime at_seconds(int64_t s) { return UtcTime(std::chrono::seconds(s)); }

// A record read from its JSON text, as the session file's reader reads it.
template <typename T>
Result<T> read_record_text(std::string_view text) {
  Result<JsonNode> node = read_json_tree(text);
  if (!node.ok()) return std::move(node).take_error();
  T out{};
  if (Status s = persistence::read_value(*node, out); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
std::string write_record_text(const T& value) {
  JsonWriter w;
  persistence::write_value(w, value);
  return w.take();
}

// One reading case: the text, and either the text the record is written back as or,
// starting with "!", a part of the refusal.
struct RecordCase {
  std::string input;
  std::string expect;
};

// Reads every case and checks it; `T` is the record type.
template <typename T>
void check_record_cases(std::initializer_list<RecordCase> cases) {
  for (const RecordCase& c : cases) {
    Result<T> r = read_record_text<T>(c.input);
    if (!c.expect.empty() && c.expect[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_NE(r.error().find(c.expect.substr(1)), std::string::npos) << c.input << "\n  got: " << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << c.input << "\n  error: " << r.error();
      EXPECT_EQ(write_record_text(*r), c.expect) << c.input;
    }
  }
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 2026-03-01T20:00:00Z, a Sunday night show.
inline constexpr int64_t kShowStart = 1772395200;

inline rotation::LineEntry entry(uint32_t n, std::string name, std::initializer_list<rotation::LineSong> pocket = {}) {
  rotation::LineEntry e;
  e.singer = singer_id(n);
  e.name = std::move(name);
  e.pocket.assign(pocket.begin(), pocket.end());
  return e;
}

// A show with a value in every stored field and every kind of record: seats and a
// seated group, a pending group song, a turn in progress, paused and idle singers,
// remote requests registered, placed and settled, and the show's own records. Built
// as the rotation engine keeps a line, so rebuilding it changes nothing.
inline rotation::LineShow rich_show() {
  using namespace rotation;
  LineShow show;
  Line& line = show.line;
  const LineSong marker = LineSong{request_id(20), song_id(20), "Song 20"};

  LineEntry ann = entry(1, "Ann", {line_song(1), line_song(2)});
  ann.strikes = 1;
  ann.last_performed_turn = 2;
  ann.had_turn_this_lap = true;
  LineEntry dee = entry(4, "Dee", {line_song(4), marker});
  dee.flagged_no_show = true;
  line.slots.push_back(Slot::seat(ann));
  line.slots.push_back(Slot(Block{request_id(10), LineSong{request_id(10), song_id(10), "Song 10"},
                                  {entry(2, "Bob", {line_song(3)}), entry(3, "Cy")}, "The \"Duo\""}));
  line.slots.push_back(Slot::seat(dee));
  LineEntry eve = entry(5, "Eve", {line_song(5), marker});
  eve.paused = true;
  line.pause_queue.push_back(Slot::seat(eve));
  line.pending_groups.push_back(PendingGroup{request_id(20), marker, {singer_id(4), singer_id(5)}, std::nullopt});
  line.in_progress = Turn{TurnKind::solo(), line_song(6), {singer_id(1)}};
  line.guest_tax = 75;
  line.turns_completed = 2;
  line.performed_turns = {{singer_id(1), 2}};
  line.restored_from_pause = {singer_id(4)};
  line.join_policy = JoinPolicy::AlternateNewReturning;
  line.alternation = Alternation{2, false};
  line.alternation_cadence = AlternationCadence{true, 1};
  line.auto_remove_empty = true;
  LineEntry fay = entry(6, "Fay");
  fay.last_performed_turn = 1;
  line.idle_singers.push_back(Slot::seat(fay));
  line.incoming_reservations = {{"k-cy", {"cy"}}, {"k-wait", {"zed"}}};
  line.incoming_identities = {{"k-cy", {{"cy", singer_id(3)}}}, {"k-wait", {}}};
  line.settled_reservations = {"k-done"};
  line.incoming_order.next = 3;
  line.incoming_order.deliveries = {{"k-cy", {1, request_id(91), false}},
                                    {"k-done", {2, request_id(3), true}},
                                    {"k-wait", {3, request_id(92), false}}};
  line.incoming_order.songs = {{request_id(3), 2}};
  line.incoming_order.manual_barriers = {{singer_id(1), ManualOrder{2, {request_id(1), request_id(2)}}}};
  line.group_solo_turns = {singer_id(2)};
  line.waiting_successors = {{singer_id(5), {singer_id(4)}}};

  show.performed_log.entries = {
      PerformedSong{song_id(7), {singer_id(1)}, at_seconds(kShowStart + 900), 3},
      PerformedSong{song_id(8), {singer_id(2), singer_id(3)},
                    at_seconds(kShowStart + 1500) + std::chrono::milliseconds(500), 0}};
  show.duplicate_policy = DuplicatePolicy::cooldown(45);
  show.pause_deadlines = {{singer_id(5), at_seconds(kShowStart + 5400) + std::chrono::microseconds(1500)}};
  show.pause_expired = {singer_id(6)};
  show.current_applause = 7;
  show.show_applause = true;
  show.account_ids = {{singer_id(1), "acct-ann"}};
  show.pending_account_links = {{"zed", "acct-zed"}};
  show.hidden_avatar_accounts = {"acct-x", "acct-y"};
  show.on_deck_message = "Next up:\t\"you\"\nGet ready \x01";
  show.singer_theme = "disco";
  show.tip_config = TipConfig{"@kj-venmo", "kj@example.org", "$kj", "https://tips.example.org/kj?a=1&b=2", "Tip jar"};
  show.kj_name = "DJ Zo\u00eb \U0001F3A4";
  show.max_singers = 3;
  show.presence = {{singer_id(1), PresenceRecord{"within", at_seconds(kShowStart + 60), false}},
                   {singer_id(2), PresenceRecord{"beyond", at_seconds(kShowStart + 120) + std::chrono::nanoseconds(1), true}}};
  show.banned_singers = {BannedSingerView{"Mallory", "device-9", std::nullopt}, BannedSingerView{"Trent", std::nullopt, "acct-t"}};
  show.device_ids_by_name = {{"ann", "device-1"}};
  show.blocked_songs = {{"queen - bohemian rhapsody", "Queen \u2013 Bohemian Rhapsody"}};
  show.always_hidden_avatar_accounts = {"acct-always"};
  return show;
}

// The file of `rich_show` with a song-file index, held requests, deck paths and a
// resumable turn.
inline persistence::PersistedShowState rich_session() {
  persistence::PersistedShowState s;
  s.show = rich_show();
  s.song_files = {{song_id(1).to_string(), SongFileInfo{"Queen/Bohemian Rhapsody [SC1234-05].zip", "Bohemian Rhapsody", "Queen"}},
                  {song_id(6).to_string(), SongFileInfo{"ABBA/Waterloo.mp3", "Waterloo", "ABBA"}}};
  s.pending_requests = {
      nlohmann::json::parse(R"({"rotation_reservation_id":"k-wait","key":"k-wait","singer_name":"Zed","account_id":null,
        "song_id":42,"singer_count":1,"singer_names":["Zed"],"band_name":null,"title":"Waterloo","artist":"ABBA",
        "filepath":"","assignTo":"Zed","selectedFilepath":"","versions":[]})"),
      nlohmann::json::parse(R"({"key":"k-cy","singer_name":"Cy","score":0.25})")};
  s.deck_paths = {std::string("/music/break/One More Time.mp3"), std::nullopt};
  s.resumable_turn = ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 83.25, -1.5f, 1.1f};
  s.request_files = {{request_id(1).to_string(), SongFileInfo{"Queen/Bohemian Rhapsody [ZM2002-03].zip", "Bohemian Rhapsody", "Queen"}}};
  s.active_gig = ActiveGig{"rusty-nail-fri", "Rusty Nail, Friday"};
  return s;
}

}  // namespace tunevane::app::testing
