// The singer commands through the dispatcher on a scanned library, each with its answer
// or exact refusal and the messages it queues on both host links: singer management,
// line policies, next up and taken songs, removals, pending requests, extras on the song
// being sung, history, reserved names, order edits, pauses and bans.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "catalog/library_paths.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::SingerId;

// The shared tail of the bad-id refusals. It starts with a space because each test sets it
// directly after the closing backtick of the quoted id. The text before that differs by command,
// for example "Invalid singer_id: " for rename_singer but "Bad singer id: " for
// dismiss_departure_alert.
const std::string kNotUuid =
    " is not a UUID (32 hexadecimal digits, plain or as 8-4-4-4-12 groups, braced or after \"urn:uuid:\")";

// Adds a second, cloud host link to the base fixture and a table runner that checks a command's
// answer and the messages on both links together. Helpers that read or change the show take its
// mutex themselves, so a test must not call them while it holds that lock.
class SingerCommands : public testing::RequestShow {
 protected:
  // The base set-up has to come first, since app_ and its states are used here. The sending half
  // of the channel goes to the server state as its cloud link, while the receiving half stays in
  // the fixture, so messages wait there until cloud_sent() takes them.
  void SetUp() override {
    RequestShow::SetUp();
    link_lan();
    auto [tx, rx] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    cloud_rx_ = std::make_unique<Receiver<protocol::HostMessage>>(std::move(rx));
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    server->cloud_link = std::make_shared<HostLinkHandle>(std::move(tx));
  }

  // One command, its expected answer (JSON text) or refusal, and the types of the
  // messages it queued; the cloud link must have got the same messages.
  struct Row {
    // Shown by SCOPED_TRACE when an expectation of this row fails.
    const char* what;
    std::string command;
    json args;
    // Compared as raw text, so key order and spacing count. A "*" takes any successful answer, as
    // for a new singer whose random id cannot be known beforehand.
    std::string answer;  // JSON text of the value; empty when `error` is expected
    std::string error;
    // Message types in the order they must appear, the same for the LAN and the cloud link.
    std::vector<std::string> sent;
  };
  // Rows run in order on one show, so a row sees what the earlier ones changed. Both links are
  // drained per row. Messages left over from a test's own set-up would count towards the first
  // row, which is why tests empty both links before calling this.
  void run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      testing::Answer a = testing::call(*app_, r.command, r.args);
      // An empty `error` means the command must succeed. When `error` is set, the refusal must
      // match it exactly and `answer` is not looked at.
      if (r.error.empty()) {
        EXPECT_TRUE(a.ok) << a.json_text;
        if (r.answer != "*") {
          EXPECT_EQ(a.json_text, r.answer);
        }
      } else {
        EXPECT_EQ(a.error(), r.error);
      }
      // A missing message makes the filtered list shorter than the expected one and fails here; an
      // unexpected type already fails inside command_types().
      EXPECT_EQ(command_types(sent(), r.sent), r.sent);
      EXPECT_EQ(command_types(cloud_sent(), r.sent), r.sent);
    }
  }
  // Both links also get a fresh line whenever the song-length probe learns lengths, at a
  // moment of its own: besides the command's messages, in order, a link may carry such
  // line updates and nothing else.
  static std::vector<std::string> command_types(const std::vector<std::string>& messages,
                                                const std::vector<std::string>& expected) {
    // Walks the messages with `out.size()` as the index of the next expected type. Expecting
    // singer_removed, rotation_update and getting rotation_update, singer_removed,
    // rotation_update, the first is passed over as a line update and the other two match. With an
    // empty expected list, line updates are still let through, so such a row rules out other
    // message types but not a rotation_update.
    std::vector<std::string> out;
    for (const std::string& type : types(messages)) {
      if (out.size() < expected.size() && type == expected[out.size()])
        out.push_back(type);
      else
        EXPECT_EQ(type, "rotation_update");
    }
    return out;
  }
  // Empties the cloud channel without waiting and returns the messages as JSON text, oldest first.
  // A second call returns just what was queued since the first.
  std::vector<std::string> cloud_sent() {
    std::vector<std::string> out;
    for (;;) {
      // Any status other than Received ends the loop, whether the channel is empty or closed.
      auto got = cloud_rx_->try_recv();
      if (got.status != RecvStatus::Received) break;
      out.push_back(got.value->to_json());
    }
    return out;
  }
  // A message that is not JSON or has no "type" throws here and so fails the test.
  static std::vector<std::string> types(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(json::parse(m).at("type").get<std::string>());
    return out;
  }
  // The line's slots as their singers' names, "+" joining a block's seats; paused "*".
  std::vector<std::string> line_names() {
    std::lock_guard lock(show_->mutex);
    return names_of(show_->show.line.slots);
  }
  std::vector<std::string> pause_queue_names() {
    std::lock_guard lock(show_->mutex);
    return names_of(show_->show.line.pause_queue);
  }
  // Takes a reference into the live show, so the caller must hold the show's mutex. A seat with
  // three singers reads "Ann+Eve+Cy", and a paused single singer reads "Bob*".
  static std::vector<std::string> names_of(const std::vector<rotation::Slot>& slots) {
    std::vector<std::string> out;
    for (const auto& slot : slots) {
      std::string text;
      for (const auto& e : slot.entries()) text += (text.empty() ? "" : "+") + e.name + (e.paused ? "*" : "");
      out.push_back(text);
    }
    return out;
  }
  // Puts the singer straight among the idle ones, past the commands, so no name check is made and
  // no message is queued. This gives tests a singer who is known to the show but has no slot in
  // the line.
  SingerId idle_singer(const std::string& name) {
    std::lock_guard lock(show_->mutex);
    const SingerId id = SingerId::random();
    rotation::LineEntry entry;
    entry.singer = id;
    entry.name = name;
    show_->show.line.idle_singers.push_back(rotation::Slot::seat(std::move(entry)));
    return id;
  }
  // Goes through the real command, so the request is subject to its duplicate and blocking rules.
  // It returns the command's text answer; tests that need request ids read them with pocket_ids().
  std::string queue(const std::string& singer, const json& s) {
    return ok("add_song_request", with(s, {{"singerName", singer}})).get<std::string>();
  }
  // The request ids of the singer's list, front first.
  std::vector<std::string> pocket_ids(const SingerId& singer) {
    // The singer must still be in the show, because the entry is used without a check.
    std::lock_guard lock(show_->mutex);
    std::vector<std::string> out;
    for (const auto& s : show_->show.line.entry(singer)->pocket) out.push_back(s.request_id.to_string());
    return out;
  }
  // Starts the turn on the line itself instead of through a command. The Turn is returned by
  // value, so a test can keep using it after the lock is released. The song sung is then no longer
  // in the singer's pocket, while the singer's slot stays in the line.
  rotation::Turn start_turn() {
    std::lock_guard lock(show_->mutex);
    auto started = show_->show.line.start_turn();
    EXPECT_TRUE(started.ok() && started.value().turn);
    return *started.value().turn;
  }

  const json waterloo = song("ABBA - Waterloo.zip", "ABBA", "Waterloo");
  const json africa = song("Toto - Africa.zip", "Toto", "Africa");
  const json hello = song("Adele - Hello.zip", "Adele", "Hello");
  // Some tests also queue this artist and title from another disc's file, which counts as the same
  // song and therefore needs forceDuplicate.
  const json rhapsody = song("SC1001-01 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody");
  // The receiving end of the cloud link, kept for the whole test and drained by cloud_sent().
  std::unique_ptr<Receiver<protocol::HostMessage>> cloud_rx_;
};

TEST_F(SingerCommands, SingersAreAddedRenamedMergedAndClaimed) {
  const SingerId ann = add_singer("Ann");
  const SingerId bob = add_singer("Bob");
  const SingerId dee = idle_singer("Dee");
  {
    std::lock_guard lock(show_->mutex);
    // An account waiting for a name that is not in the show yet, keyed by the lower-case name.
    // Adding " Eve " in the first row must turn it into a tie on the new singer's id and drop the
    // waiting entry.
    show_->show.pending_account_links["eve"] = "acct-eve";
    // Strikes and the no-show flag are set together so the end of the test can show that
    // clear_no_show_flag lowers the flag but leaves the count at 2.
    show_->show.line.entry(ann)->strikes = 2;
    show_->show.line.entry(ann)->flagged_no_show = true;
    // A presence record for Bob, which dismissing his departure alert must remove.
    show_->show.presence[bob] = rotation::PresenceRecord{"away", utc_now(), true};
  }
  const std::string stranger = SingerId::random().to_string();
  const std::string rename_of_nothing = "Invalid singer_id: `nope`" + kNotUuid;
  const std::vector<std::string> push{"rotation_update"};
  // The order matters. Ann becomes "ANN", Bob is tied to acct-1, and that same account's claim on
  // Dee then folds her into Bob, who keeps his id. Repeating Bob's claim changes nothing in the
  // line, so just the verdict is expected. Names are matched trimmed and without regard to case,
  // yet refusals may quote the spelling as sent, as with " zed ".
  run({
      {"a new singer", "add_singer", {{"name", " Eve "}}, "*", "", push},
      {"a seated name in other case", "add_singer", {{"name", " ANN "}}, "", "A singer named \"ANN\" is already in the rotation", {}},
      {"an idle singer keeps her id", "add_singer", {{"name", "dee"}}, json(dee.to_string()).dump(), "", push},
      {"own name, other case", "rename_singer", {{"singerId", ann.to_string()}, {"newName", " ANN "}}, "null", "", push},
      {"a taken name", "rename_singer", {{"singerId", ann.to_string()}, {"newName", " bob"}}, "", "The name 'bob' is already taken", {}},
      {"a blank name", "rename_singer", {{"singerId", ann.to_string()}, {"newName", " \u2003 "}}, "", "Name cannot be empty", {}},
      {"no id", "rename_singer", {{"singerId", "nope"}, {"newName", "X"}}, "", rename_of_nothing, {}},
      {"nobody", "rename_singer", {{"singerId", stranger}, {"newName", "Zed"}}, "", "singer is not in the line", {}},
      {"bad survivor", "merge_singers", {{"survivorId", "x"}, {"absorbedId", ann.to_string()}}, "", "Invalid survivor_id: `x`" + kNotUuid, {}},
      {"bad absorbed", "merge_singers", {{"survivorId", ann.to_string()}, {"absorbedId", "y"}}, "", "Invalid absorbed_id: `y`" + kNotUuid, {}},
      {"merge with nobody", "merge_singers", {{"survivorId", ann.to_string()}, {"absorbedId", stranger}}, "", "singer is not in the line", {}},
      {"claim of a gone name", "approve_claim", {{"accountId", "acct-1"}, {"targetName", " Zed "}}, "", "\"Zed\" is no longer in the line", {}},
      {"claim ties the account", "approve_claim", {{"accountId", "acct-1"}, {"targetName", " bob "}}, "null", "", {"rotation_update", "claim_verdict"}},
      {"the same claim again", "approve_claim", {{"accountId", "acct-1"}, {"targetName", "Bob"}}, "null", "", {"claim_verdict"}},
      {"another account's name", "approve_claim", {{"accountId", "acct-2"}, {"targetName", "BOB"}}, "", "\"BOB\" is already linked to a different account", {}},
      {"the account's second name merges", "approve_claim", {{"accountId", "acct-1"}, {"targetName", "Dee"}}, "null", "", {"rotation_update", "claim_verdict"}},
      {"denied", "deny_claim", {{"accountId", "acct-3"}, {"targetName", "Ann"}}, "null", "", {"claim_verdict"}},
      {"avatar shown that was not hidden", "set_avatar_hidden", {{"accountId", "acct-9"}, {"hidden", false}}, "null", "", push},
      {"avatar hidden", "set_avatar_hidden", {{"accountId", "acct-9"}, {"hidden", true}}, "null", "", push},
      {"always hidden", "set_always_hidden_avatars", {{"accounts", {"acct-b", "acct-a", "acct-b"}}}, "null", "", push},
      {"no-show flag, bad id", "clear_no_show_flag", {{"singerId", "z"}}, "", "Invalid singer_id: `z`" + kNotUuid, {}},
      {"no-show flag, nobody", "clear_no_show_flag", {{"singerId", stranger}}, "", "singer is not in the line", {}},
      {"no-show flag cleared", "clear_no_show_flag", {{"singerId", ann.to_string()}}, "null", "", {}},
      {"alert, bad id", "dismiss_departure_alert", {{"singerId", "z"}}, "", "Bad singer id: `z`" + kNotUuid, {}},
      {"alert of nobody", "dismiss_departure_alert", {{"singerId", stranger}}, "null", "", {}},
      {"alert dismissed", "dismiss_departure_alert", {{"singerId", bob.to_string()}}, "null", "", {}},
  });

  // Taken after run(), because the helpers need the same mutex. It is held to the end of the test,
  // so from here on the show is read directly.
  std::lock_guard lock(show_->mutex);
  const rotation::LineShow& s = show_->show;
  EXPECT_EQ(s.line.entry(ann)->name, "ANN");
  EXPECT_EQ(s.line.entry(ann)->strikes, 2);
  EXPECT_FALSE(s.line.entry(ann)->flagged_no_show);
  EXPECT_FALSE(s.find_singer_by_name("Dee")) << "Dee was folded into Bob";
  EXPECT_EQ(s.account_ids.at(bob), "acct-1");
  std::optional<SingerId> eve = s.find_singer_by_name("eve");
  ASSERT_TRUE(eve);
  EXPECT_EQ(s.account_ids.at(*eve), "acct-eve");
  EXPECT_FALSE(s.pending_account_links.contains("eve"));
  EXPECT_FALSE(s.presence.contains(bob));
  // Accounts hidden one by one and those always hidden come back as one sorted list without
  // repeats: acct-9 from the first, and acct-b, acct-a, acct-b reduced to acct-a, acct-b from the
  // second.
  EXPECT_EQ(s.all_hidden_avatar_accounts(), (std::vector<std::string>{"acct-9", "acct-a", "acct-b"}));
}

// The verdict repeats the name exactly as the claim sent it, so " bob " keeps its spaces although
// it was matched to Bob. A denial needs no such singer: Ann is not in this show.
TEST_F(SingerCommands, ClaimVerdictsNameTheAccountAndTheNameAsSent) {
  add_singer("Bob");
  ok("approve_claim", {{"accountId", "acct-1"}, {"targetName", " bob "}});
  ok("deny_claim", {{"accountId", "acct-2"}, {"targetName", "Ann"}});
  EXPECT_EQ(sent_of("claim_verdict"),
            (std::vector<std::string>{
                R"({"type":"claim_verdict","account_id":"acct-1","target_name":" bob ","accepted":true})",
                R"({"type":"claim_verdict","account_id":"acct-2","target_name":"Ann","accepted":false})"}));
}

TEST_F(SingerCommands, LinePoliciesClampAndStore) {
  const std::vector<std::string> push{"rotation_update"};
  // Numbers are clamped, and the answer is the value as stored: tax 0 becomes 1 and 250 becomes
  // 100, ratio 0 becomes 1 and 9 becomes 4. A policy name is trimmed but its case counts, and the
  // refusal quotes it untrimmed, hence the two spaces before "End-of-lap".
  run({
      {"new show tax", "get_guest_tax", json::object(), "100", "", {}},
      {"new show policy", "get_join_policy", json::object(), "\"end-of-line\"", "", {}},
      {"new show alternation", "get_alternation", json::object(), R"({"ratio":1,"new_per_returning":true})", "", {}},
      {"tax 0", "set_guest_tax", {{"percent", 0}}, "1", "", {}},
      {"tax 250", "set_guest_tax", {{"percent", 250}}, "100", "", {}},
      {"tax 37", "set_guest_tax", {{"percent", 37}}, "37", "", {}},
      {"policy with spaces", "set_join_policy", {{"policy", " end-of-lap "}}, "\"end-of-lap\"", "", {}},
      {"policy in capitals", "set_join_policy", {{"policy", " End-of-lap"}}, "", "Unknown join policy:  End-of-lap", {}},
      {"ratio 0", "set_alternation", {{"config", {{"new_per_returning", false}, {"ratio", 0}}}}, R"({"ratio":1,"new_per_returning":false})", "", {}},
      {"ratio 9, array form", "set_alternation", {{"config", {9, true}}}, R"({"ratio":4,"new_per_returning":true})", "", {}},
      {"auto-remove off", "set_auto_remove_empty", {{"enabled", false}}, "false", "", push},
  });
  EXPECT_EQ(ok("get_guest_tax").dump(), "37");
  // These are refused as arguments before any clamping: 250 was accepted and cut to 100 above,
  // while 256, -1 and 1.5 are errors and leave the stored 37 in place.
  for (const json& refused : {json(256), json(-1), json(1.5)}) {
    SCOPED_TRACE(refused.dump());
    EXPECT_FALSE(testing::call(*app_, "set_guest_tax", {{"percent", refused}}).ok);
  }
  EXPECT_EQ(ok("get_guest_tax").dump(), "37");

  // The cadence's last kind goes only with a real change.
  auto cadence = [&](std::optional<rotation::AlternationCadence> set) {
    // Returns the cadence as it was before the call and then writes `set`, if given. Passing
    // nullopt therefore reads without changing anything; it does not clear the cadence.
    std::lock_guard lock(show_->mutex);
    auto now = show_->show.line.alternation_cadence;
    if (set) show_->show.line.alternation_cadence = set;
    return now;
  };
  const rotation::AlternationCadence run_of_two{true, 2};
  cadence(run_of_two);
  // Both commands repeat what the rows above already stored, end-of-lap and ratio 4 with
  // new_per_returning true, so the cadence must survive them.
  ok("set_join_policy", {{"policy", "end-of-lap"}});
  ok("set_alternation", {{"config", {{"ratio", 4}, {"new_per_returning", true}}}});
  EXPECT_EQ(cadence(std::nullopt), run_of_two);
  ok("set_alternation", {{"config", {{"ratio", 4}, {"new_per_returning", false}}}});
  // One call checks that the changed alternation cleared the cadence and also puts it back, so
  // that the policy change below has something to clear.
  EXPECT_EQ(cadence(run_of_two), std::nullopt);
  ok("set_join_policy", {{"policy", "alternate-new-returning"}});
  EXPECT_EQ(cadence(std::nullopt), std::nullopt);

  // Turned on, a lone singer with nothing queued leaves the line at once.
  add_singer("Ann");
  add_singer("Bob");
  queue("Bob", waterloo);
  // Adding singers and songs may have queued messages of its own; both links are emptied so the
  // next row sees just its command's.
  sent();
  cloud_sent();
  // Ann has no song and Bob has one, so switching the setting on removes Ann alone and leaves Bob.
  run({{"auto-remove on", "set_auto_remove_empty", {{"enabled", true}}, "true", "", push}});
  EXPECT_EQ(line_names(), std::vector<std::string>{"Bob"});
}

TEST_F(SingerCommands, NextUpAndTakenSongs) {
  // An empty line answers with null, not with an error.
  EXPECT_EQ(ok("get_next_up"), json(nullptr));
  const SingerId ann = add_singer("Ann");
  add_singer("Bob");
  const std::string ann_song = queue("Ann", waterloo);
  queue("Bob", africa);
  json next = ok("get_next_up");
  // Before a turn starts, next up is the front song of the first slot's singer. Both sides are
  // parsed JSON, so the fields are compared but not the key order of the raw answer.
  EXPECT_EQ(next.dump(), json::parse(R"({"request_id":")" + pocket_ids(ann)[0] + R"(","singer_ids":[")" +
                                     ann.to_string() + R"("],"stage_names":["Ann"],"is_group":false})")
                             .dump());
  EXPECT_FALSE(ann_song.empty());
  // A group song is in nobody's personal queue, so it adds a third source for the taken songs
  // checked at the end.
  ok("add_group_song_request_by_names", with(hello, {{"singerNames", {"Ann", "Bob"}}}));
  const rotation::Turn turn = start_turn();
  next = ok("get_next_up");
  EXPECT_EQ(next["request_id"], turn.song.request_id.to_string()) << "the turn on stage, not the next slot";
  {
    std::lock_guard lock(show_->mutex);
    // Waterloo is now both on stage and in the log and must be listed once. The entry after it has
    // an id the catalog does not know, so it adds no name.
    show_->show.performed_log.entries.push_back({rotation::SongId(catalog::song_key_uuid("ABBA", "Waterloo")), {}, utc_now(), 0});
    show_->show.performed_log.entries.push_back({rotation::SongId::random(), {}, utc_now(), 0});
  }
  // Sorted "artist - title" keys in lower case: Waterloo from the stage and the log, Hello from
  // the group request, Africa from Bob's queue.
  EXPECT_EQ(ok("get_taken_songs"), json({"abba - waterloo", "adele - hello", "toto - africa"}));
}

TEST_F(SingerCommands, RequestsAndSingersAreRemoved) {
  const SingerId ann = add_singer("Ann");
  const SingerId bob = add_singer("Bob");
  const SingerId cy = add_singer("Cy");
  queue("Ann", waterloo);
  queue("Bob", africa);
  queue("Bob", hello);
  queue("Cy", rhapsody);
  // Cy already has this song queued from another disc, so the group request is accepted thanks to
  // forceDuplicate. Cy is named first and so is the group's lead, whose name the cancel message
  // uses.
  const std::string group =
      ok("add_group_song_request_by_names",
         with(song("ZM2002-03 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody"),
              {{"singerNames", {"Cy", "Ann"}}, {"forceDuplicate", true}}))
          .get<std::string>();
  std::string group_id;
  {
    // The pending group's own id is what delete_request is given below, so it is read from the
    // line.
    std::lock_guard lock(show_->mutex);
    group_id = show_->show.line.pending_groups.at(0).id.to_string();
  }
  const rotation::Turn turn = start_turn();  // Ann sings Waterloo
  sent();
  cloud_sent();
  // Read before the rows run, because cancelling Africa moves Hello to the front of Bob's queue.
  const std::string afric = pocket_ids(bob)[0];
  const std::vector<std::string> push{"rotation_update"};
  // Bob starts with two songs. The cancelled Africa leaves one, so removing him reports "1 queued
  // song" in the singular. For a removal, singer_removed has to come before the line update. The
  // song on the mic and its singer are refused, as a turn must be completed or skipped first.
  run({
      {"bad request id", "delete_request", {{"requestId", "r"}}, "", "Invalid request_id: `r`" + kNotUuid, {}},
      {"no such request", "delete_request", {{"requestId", SingerId::random().to_string()}}, "", "Request not found", {}},
      {"the song on the mic", "delete_request", {{"requestId", turn.song.request_id.to_string()}}, "",
       "That song is on the mic \u2014 complete or skip it instead of cancelling it", {}},
      {"a solo song", "delete_request", {{"requestId", afric}}, "\"Cancelled Toto - Africa for Bob\"", "", push},
      {"a pending group song names its lead", "delete_request", {{"requestId", group_id}}, "\"Cancelled Queen - Bohemian Rhapsody for Cy\"", "", push},
      {"bad singer id", "delete_singer", {{"singerId", "s"}}, "", "Invalid singer_id: `s`" + kNotUuid, {}},
      {"no such singer", "delete_singer", {{"singerId", SingerId::random().to_string()}}, "", "Singer not found", {}},
      {"the singer on stage", "delete_singer", {{"singerId", ann.to_string()}}, "",
       "Ann is singing right now \u2014 complete or skip their song before removing them", {}},
      {"one song, no plural", "delete_singer", {{"singerId", bob.to_string()}}, "\"Removed Bob and 1 queued song\"", "", {"singer_removed", "rotation_update"}},
  });
  EXPECT_FALSE(group.empty());
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Ann", "Cy"}));
  queue("Cy", africa);
  // Waterloo is on the mic, so it needs forceDuplicate. Africa above does not, since Bob's request
  // for it was cancelled. With Bohemian Rhapsody still queued, Cy now has three songs.
  queue("Cy", with(waterloo, {{"forceDuplicate", true}}));
  const SingerId dee = idle_singer("Dee");
  sent();
  cloud_sent();
  run({{"three songs", "delete_singer", {{"singerId", cy.to_string()}}, "\"Removed Cy and 3 queued songs\"", "", {"singer_removed", "rotation_update"}},
       {"an idle singer, no songs", "delete_singer", {{"singerId", dee.to_string()}}, "\"Removed Dee\"", "", {"singer_removed", "rotation_update"}}});
}

// The host's word that the singer called did not come is the line's no-show strike: marked
// and at the end the first time, out of the show the second, and removed on the phones.
TEST_F(SingerCommands, ASingerWhoDidNotComeIsMarkedAndTheSecondTimeTakenOut) {
  const SingerId ann = add_singer("Ann");
  const SingerId bob = add_singer("Bob");
  add_singer("Cy");
  queue("Ann", waterloo);
  queue("Bob", africa);
  queue("Cy", hello);
  const std::string stranger = SingerId::random().to_string();
  const std::vector<std::string> push{"rotation_update"};
  sent();
  cloud_sent();
  // Nobody is on stage yet. Ann's first strike flags her and moves her behind Cy, and the phones
  // get just a line update because she is still in the show.
  run({
      {"bad id", "mark_no_show", {{"singerId", "z"}}, "", "Invalid singer_id: `z`" + kNotUuid, {}},
      {"nobody", "mark_no_show", {{"singerId", stranger}}, "", "singer is not in the line", {}},
      {"the first time", "mark_no_show", {{"singerId", ann.to_string()}},
       "\"Ann did not come: marked as a no-show, at the end of the line\"", "", push},
  });
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Bob", "Cy", "Ann"}));
  {
    std::lock_guard lock(show_->mutex);
    EXPECT_TRUE(show_->show.line.entry(ann)->flagged_no_show);
  }
  start_turn();  // Bob sings
  // Bob's turn is running, so he cannot be marked. Ann's flagged first strike makes this her
  // second, which removes her and adds singer_removed before the line update.
  run({
      {"the singer on stage", "mark_no_show", {{"singerId", bob.to_string()}}, "", "Bob is singing right now", {}},
      {"the second time", "mark_no_show", {{"singerId", ann.to_string()}},
       "\"Ann did not come again: out of tonight's show\"", "", {"singer_removed", "rotation_update"}},
  });
  // Bob is still listed while he sings: a running turn keeps its slot at the front.
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Bob", "Cy"}));
}

// However a singer leaves the show, the phone account tied to them is free to claim a
// name again: removed by the host, or gone in a saved show that still kept the tie.
TEST_F(SingerCommands, ASingersAccountTieLeavesWithTheSinger) {
  // One way for a singer to leave; the checks afterwards are the same for both.
  struct Case {
    std::string how;
    std::function<void(const SingerId&)> remove;
  };
  const std::vector<Case> cases = {
      {"removed by the host", [&](const SingerId& gone) { ok("delete_singer", {{"singerId", gone.to_string()}}); }},
      {"gone in an older saved show",
       [&](const SingerId& gone) {
         // Removes the singer from the line alone, past the command, so the account tie stays
         // behind in the show, as it would in a saved show of that kind.
         std::lock_guard lock(show_->mutex);
         ASSERT_TRUE(show_->show.line.remove_singer(gone).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Both cases use the same names and account, so each begins with a fresh show.
    ok("reset_session");
    const SingerId gone = add_singer("Gone");
    ok("approve_claim", {{"accountId", "acct-1"}, {"targetName", "Gone"}});
    c.remove(gone);
    const SingerId fresh = add_singer("Fresh");
    // An account that claims a second name normally has the two singers merged. Here the first
    // singer is gone, so the claim must tie the account to Fresh instead of merging with a missing
    // singer.
    EXPECT_EQ(ok("approve_claim", {{"accountId", "acct-1"}, {"targetName", "Fresh"}}), nullptr);
    std::lock_guard lock(show_->mutex);
    // Compares the whole map: the tie of the departed singer must be gone, not merely joined by a
    // new one.
    EXPECT_EQ(show_->show.account_ids, (std::map<SingerId, std::string>{{fresh, "acct-1"}}));
    EXPECT_TRUE(show_->show.line.entry(fresh));
  }
}

TEST_F(SingerCommands, RemovedSingersAreToldAndLeaveTheirPendingGroups) {
  const SingerId ann = add_singer("Ann");
  add_singer("Bob");
  queue("Ann", waterloo);
  queue("Bob", africa);
  // Ann and Bob are the group's only singers. Without Ann it falls below the two a group song
  // needs, so the pending group must go as well.
  ok("add_group_song_request_by_names", with(hello, {{"singerNames", {"Ann", "Bob"}}}));
  {
    std::lock_guard lock(show_->mutex);
    show_->show.pause_deadlines[ann] = utc_now();
    // Ann is listed twice so that a removal which drops just the first match would fail the check
    // below.
    show_->show.pause_expired = {ann, ann};
    ASSERT_EQ(show_->show.line.pending_groups.size(), 1u);
  }
  sent();
  cloud_sent();
  ok("delete_singer", {{"singerId", ann.to_string()}});
  // The removal notice is the first message on the cloud link, ahead of the line update, and its
  // reason is an empty text, not a missing field.
  EXPECT_EQ(cloud_sent().at(0), R"({"type":"singer_removed","singer_name":"Ann","reason":""})");
  std::lock_guard lock(show_->mutex);
  EXPECT_TRUE(show_->show.line.pending_groups.empty());
  EXPECT_TRUE(show_->show.pause_deadlines.empty());
  EXPECT_TRUE(show_->show.pause_expired.empty());
}

TEST_F(SingerCommands, PendingRequestsAreReleasedAndTheirNamesResolved) {
  const SingerId ann = add_singer("Ann");
  // Three shapes of request: a text reservation id, a numeric one beside a text "key", and a "key"
  // alone. The singer names vary in case and spaces to show how they are matched.
  ok("sync_pending_requests",
     {{"requests",
       {{{"rotation_reservation_id", "k1"}, {"singer_name", " ann "}, {"assignTo", "Zed"}},
        {{"rotation_reservation_id", 7}, {"key", "k2"}, {"singer_name", "Bob"}},
        {{"key", "k3"}, {"singer_name", "Ann"}}}}});
  // The held request k1 names " ann ", so the rename has to be remembered for it; the next check
  // depends on that.
  ok("rename_singer", {{"singerId", ann.to_string()}, {"newName", "Annie"}});
  // " ANN " matches the renamed singer and comes back as "Annie". The other names are returned
  // exactly as sent, with the spaces around "Zed" kept. A token that is not held, as below,
  // changes no name.
  EXPECT_EQ(ok("resolve_pending_request_names", {{"token", "k1"}, {"names", {" ANN ", " Zed ", "Cy"}}}),
            json({"Annie", " Zed ", "Cy"}));
  EXPECT_EQ(ok("resolve_pending_request_names", {{"token", "nope"}, {"names", {"ann"}}}), json({"ann"}));
  sent();
  cloud_sent();
  // Releasing a key that is not held succeeds too and still expects a line update.
  run({{"released", "release_incoming_request", {{"token", "k1"}}, "null", "", {"rotation_update"}},
       {"an unknown key", "release_incoming_request", {{"token", "k9"}}, "null", "", {"rotation_update"}}});
  json held = ok("get_persisted_pending_requests");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]["rotation_reservation_id"], 7) << "a key that is no text reserves nothing and stays";
  EXPECT_EQ(held[1]["key"], "k3");
  // The released k1 is offered again and must not be taken back. What is held is more than a copy
  // of the synced list: k3 stays although this sync leaves it out, while the request with the
  // numeric reservation id goes.
  ok("sync_pending_requests", {{"requests", {{{"rotation_reservation_id", "k1"}, {"singer_name", "Ann"}}}}});
  held = ok("get_persisted_pending_requests");
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["key"], "k3");
}

TEST_F(SingerCommands, ExtrasRebuildTheTurnInProgressAllOrNothing) {
  add_singer("Ann");
  add_singer("Bob");
  add_singer("Cy");
  add_singer("Dee");
  queue("Ann", waterloo);
  queue("Bob", africa);
  queue("Cy", hello);
  queue("Dee", rhapsody);
  idle_singer("Eve");
  const SingerId fay = idle_singer("Fay");
  {
    std::lock_guard lock(show_->mutex);
    // Fay is idle and paused, so a refusal can be provoked after all the names have been found and
    // counted.
    show_->show.line.entry(fay)->paused = true;
  }
  EXPECT_EQ(error("set_current_song_extras", {{"extraNames", {"Bob"}}}), "no turn is in progress");
  start_turn();  // Ann
  sent();
  cloud_sent();
  const std::string group_size = "group songs need 2-4 distinct singers";
  // Kept to prove that a refused call changes nothing, even when its first name, Bob, could have
  // been seated.
  const std::vector<std::string> before = line_names();
  const std::vector<std::string> push{"rotation_update"};
  // The lead counts towards the limit of four, so four extras make five singers, and naming Ann
  // repeats her. The four-extras row also includes the paused Fay, yet the size refusal is the one
  // given, so the group size is checked before the pause.
  run({
      {"an unknown name first", "set_current_song_extras", {{"extraNames", {"Bob", " zed "}}}, "", "Singer not found:  zed ", {}},
      {"the lead", "set_current_song_extras", {{"extraNames", {"ann"}}}, "", group_size, {}},
      {"one singer twice", "set_current_song_extras", {{"extraNames", {"Bob", " BOB "}}}, "", group_size, {}},
      {"four extras", "set_current_song_extras", {{"extraNames", {"Bob", "Cy", "Dee", "Fay"}}}, "", group_size, {}},
      {"a paused idle singer", "set_current_song_extras", {{"extraNames", {"Bob", "Fay"}}}, "",
       "singer " + fay.to_string() + " is in the pause queue", {}},
  });
  EXPECT_EQ(line_names(), before) << "refusals leave the line as it was";
  // Extras are seated behind the lead in the order given. Eve comes from the idle singers and Cy
  // out of a slot of his own, so that slot disappears from the line.
  run({{"two extras, one idle", "set_current_song_extras", {{"extraNames", {"Eve", "Cy"}}}, "null", "", push}});
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Ann+Eve+Cy", "Bob", "Dee"}));
  {
    std::lock_guard lock(show_->mutex);
    const rotation::Turn& turn = *show_->show.line.in_progress;
    EXPECT_TRUE(turn.kind.is_group());
    EXPECT_EQ(turn.performers.size(), 3u);
  }
  // Each call replaces the extras instead of adding to them. Cy stays in the block, Bob joins from
  // his slot, and Eve, no longer named, gets a slot directly behind the block and ahead of Dee.
  run({{"reordered", "set_current_song_extras", {{"extraNames", {"cy", "eve"}}}, "null", "", push},
       {"in a block already", "set_current_song_extras", {{"extraNames", {"Bob", "Cy"}}}, "null", "", push}});
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Ann+Bob+Cy", "Eve", "Dee"}));
  // An empty list makes the turn solo again. The block Ann+Bob+Cy opens out in place, so Bob and
  // Cy stand right behind Ann and ahead of Eve and Dee.
  run({{"back to solo", "set_current_song_extras", {{"extraNames", json::array()}}, "null", "", push}});
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Ann", "Bob", "Cy", "Eve", "Dee"}));
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.line.in_progress->kind.is_group());
}

TEST_F(SingerCommands, HistoryListsPlayingQueuedAndCompletedSongs) {
  const SingerId ann = add_singer("Ann");
  add_singer("Bob");
  queue("Ann", waterloo);
  queue("Ann", africa);
  queue("Bob", hello);
  const rotation::Turn turn = start_turn();  // Ann sings Waterloo
  const rotation::SongId unknown = rotation::SongId::random();
  // Built from the artist and title alone, which is how the catalog entry for Hello is found for
  // the last expected row.
  const rotation::SongId rhapsody_id(catalog::song_key_uuid("Adele", "Hello"));
  {
    std::lock_guard lock(show_->mutex);
    auto at = [](const char* text) { return *parse_rfc3339(text); };
    // The second entry has Ann as its second singer and must still count as hers; the third does
    // not name her and must be left out. Its time of 20:05:30.250 at +01:00 is 19:05:30.250 in
    // UTC, the form the answer uses.
    show_->show.performed_log.entries = {{rhapsody_id, {ann}, at("2026-12-15T20:00:00Z"), 3},
                                         {unknown, {SingerId::random(), ann}, at("2026-12-15T20:05:30.250+01:00"), 0},
                                         {rhapsody_id, {SingerId::random()}, at("2026-12-15T20:10:00Z"), 0}};
  }
  const std::string africa_id = pocket_ids(ann).at(0);
  const json rows = ok("get_singer_history", {{"singerId", ann.to_string()}});
  // The song on stage comes first, then the queue, then completed songs from the end of the log
  // backwards. That is log order, not time order: the 19:05 entry precedes the 20:00 one. An id
  // the catalog does not know reads "Unknown Song" with no artist, and submitted_at is filled in
  // for completed songs alone.
  const json expected = json::parse(R"([
    {"request_id":")" + turn.song.request_id.to_string() + R"(","song_id":")" + turn.song.song_id.to_string() +
                                    R"(","song_title":"Waterloo","song_artist":"ABBA","status":"Playing","submitted_at":""},
    {"request_id":")" + africa_id + R"(","song_id":")" + rotation::SongId(catalog::song_key_uuid("Toto", "Africa")).to_string() +
                                    R"(","song_title":"Africa","song_artist":"Toto","status":"Queued","submitted_at":""},
    {"request_id":"","song_id":")" + unknown.to_string() +
                                    R"(","song_title":"Unknown Song","song_artist":"","status":"Completed","submitted_at":"2026-12-15T19:05:30.250Z"},
    {"request_id":"","song_id":")" + rhapsody_id.to_string() +
                                    R"(","song_title":"Hello","song_artist":"Adele","status":"Completed","submitted_at":"2026-12-15T20:00:00Z"}])");
  EXPECT_EQ(rows, expected);
  // Comparing parsed JSON ignores key order, so the raw text is checked for it separately.
  testing::Answer raw = testing::call(*app_, "get_singer_history", {{"singerId", ann.to_string()}});
  EXPECT_TRUE(raw.json_text.starts_with(R"([{"request_id":")")) << "keys in their order";
  // An unknown but well-formed id gives an empty history; just a malformed one is an error.
  EXPECT_EQ(ok("get_singer_history", {{"singerId", SingerId::random().to_string()}}), json::array());
  EXPECT_EQ(error("get_singer_history", {{"singerId", "x"}}), "Invalid singer_id: `x`" + kNotUuid);
}

TEST_F(SingerCommands, ReservedNamesAndForcedRenames) {
  // The names are kept exactly as sent, repeats included, but the keys of `linked` are trimmed and
  // lower-cased. "Host " and "host" therefore become one key, and the later one, a2, wins.
  ok("set_reserved_names", {{"names", {" Host ", "host"}}, {"active", "Host"}, {"linked", {{"Host ", "a1"}, {"host", "a2"}}}});
  {
    auto reserved = app_->states().get<ReservedNames>();
    std::lock_guard lock(reserved->mutex);
    EXPECT_EQ(reserved->names, (std::vector<std::string>{" Host ", "host"}));
    EXPECT_EQ(reserved->active, "Host");
    EXPECT_EQ(reserved->linked, (std::map<std::string, std::string>{{"host", "a2"}}));
  }
  // A null `linked` is accepted and clears the old links, as an empty map would. A link whose
  // account is not text, as tried below, is refused.
  ok("set_reserved_names", {{"names", json::array()}, {"active", ""}, {"linked", nullptr}});
  {
    auto reserved = app_->states().get<ReservedNames>();
    std::lock_guard lock(reserved->mutex);
    EXPECT_TRUE(reserved->names.empty());
    EXPECT_TRUE(reserved->linked.empty());
  }
  EXPECT_FALSE(testing::call(*app_, "set_reserved_names", {{"names", json::array()}, {"active", ""}, {"linked", {{"a", 1}}}}).ok);
  run({{"forced rename", "notify_forced_rename", {{"oldName", "Host"}, {"newName", "Host 2"}, {"reason", "Reserved"}}, "null", "", {"rename_result"}}});
  ok("notify_forced_rename", {{"oldName", "A"}, {"newName", "B"}, {"reason", "r"}});
  // Compares the complete list, so the notice must be the one message on the cloud link since the
  // last row drained it.
  EXPECT_EQ(cloud_sent(), std::vector<std::string>{
                              R"({"type":"rename_result","old_name":"A","new_name":"B","accepted":true,"reason":"r"})"});
}

TEST_F(SingerCommands, QueueAndLineOrderEdits) {
  const SingerId ann = add_singer("Ann");
  add_singer("Bob");
  add_singer("Cy");
  for (const json& s : {waterloo, africa, hello, rhapsody}) queue("Ann", s);
  // Ann already has this song from another disc, so Bob's request needs forceDuplicate. It gives
  // Bob a song of his own for the row that mixes two singers' requests.
  queue("Bob", with(song("ZM2002-03 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody"),
                    {{"forceDuplicate", true}}));
  sent();
  cloud_sent();
  const std::vector<std::string> ids = pocket_ids(ann);
  // Translates the current queue into the songs' original positions, so the expected orders can be
  // written as short lists of digits.
  auto order = [&] {
    std::vector<std::string> now = pocket_ids(ann), out;
    for (const auto& id : now) out.push_back(std::to_string(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    return out;
  };
  struct Swap {
    size_t a, b;
    std::vector<std::string> after;  // original positions, front first
  };
  // The passes build on each other, and the indexes refer to the queue as it stands. The song at A
  // is taken out and put at B's place while those between move up: 0 to 3 turns 0,1,2,3 into
  // 1,2,3,0, not 3,1,2,0. Moving a song onto itself succeeds and still pushes the line.
  for (const Swap& c : {Swap{0, 1, {"1", "0", "2", "3"}}, Swap{1, 0, {"0", "1", "2", "3"}},
                        Swap{0, 3, {"1", "2", "3", "0"}}, Swap{0, 3, {"2", "3", "0", "1"}}, Swap{2, 2, {"2", "3", "0", "1"}}}) {
    SCOPED_TRACE(std::to_string(c.a) + "->" + std::to_string(c.b));
    // Read again on every pass, since the previous one changed which request sits at which index.
    const std::vector<std::string> now = pocket_ids(ann);
    run({{"swap", "swap_queue_entries", {{"requestA", now[c.a]}, {"requestB", now[c.b]}}, "null", "", {"rotation_update"}}});
    EXPECT_EQ(order(), c.after);
  }
  const std::string bobs = pocket_ids(add_singer("Bob")).at(0);
  const std::string not_queued = "Only songs in the selected singer's personal queue can be reordered";
  // The refusals come first so that the one successful move starts from the untouched line. Three
  // slots mean valid positions 0 to 2, so 3 is out of range; Ann moved to 2 ends up behind Cy.
  run({
      {"bad A", "swap_queue_entries", {{"requestA", "a"}, {"requestB", ids[0]}}, "", "Invalid request id: `a`" + kNotUuid, {}},
      {"bad B", "swap_queue_entries", {{"requestA", ids[0]}, {"requestB", "b"}}, "", "Invalid request id: `b`" + kNotUuid, {}},
      {"bad singer", "swap_queue_entries", {{"requestA", ids[0]}, {"requestB", ids[1]}, {"singerId", "s"}}, "",
       "Invalid singer id: `s`" + kNotUuid, {}},
      {"two singers' songs", "swap_queue_entries", {{"requestA", ids[0]}, {"requestB", bobs}}, "", not_queued, {}},
      {"another singer named", "swap_queue_entries", {{"requestA", ids[0]}, {"requestB", ids[1]}, {"singerId", SingerId::random().to_string()}},
       "", not_queued, {}},
      {"bad move id", "move_singer", {{"singerId", "m"}, {"toSlot", 0}}, "", "Invalid singer_id: `m`" + kNotUuid, {}},
      {"past the end", "move_singer", {{"singerId", ann.to_string()}, {"toSlot", 3}}, "", "Can't move that singer: position is out of range", {}},
      {"nobody", "move_singer", {{"singerId", SingerId::random().to_string()}, {"toSlot", 0}}, "",
       "Can't move that singer: singer is not in the line", {}},
      {"to the back", "move_singer", {{"singerId", ann.to_string()}, {"toSlot", 2}}, "null", "", {"rotation_update"}},
  });
  EXPECT_EQ(line_names(), (std::vector<std::string>{"Bob", "Cy", "Ann"}));
  // A negative slot is refused, like the one past the end.
  EXPECT_FALSE(testing::call(*app_, "move_singer", {{"singerId", ann.to_string()}, {"toSlot", -1}}).ok);
}

TEST_F(SingerCommands, PausesRunAnHourAndUnpausingClearsThem) {
  add_singer("Ann");
  const SingerId bob = add_singer("Bob");
  add_singer("Cy");
  queue("Ann", waterloo);
  queue("Bob", africa);
  queue("Cy", hello);
  start_turn();  // Ann
  sent();
  cloud_sent();
  // Taken before the command so that the deadline can be bracketed: it must lie between this time
  // and the time of the check, each plus 3600 seconds.
  const UtcTime before = utc_now();
  const std::vector<std::string> push{"rotation_update"};
  // Names are matched trimmed and without regard to case but quoted as sent, hence the double
  // space before "ANN". Unpausing a singer who is not paused is accepted and pushes the line, so a
  // repeated tap does no harm.
  run({
      {"unknown", "pause_singer", {{"singerName", " zed "}}, "", "Singer not found:  zed ", {}},
      {"the singer on stage", "pause_singer", {{"singerName", " ANN"}}, "", "Can't pause  ANN \u2014 they're singing right now", {}},
      {"second place goes to the pause queue", "pause_singer", {{"singerName", " BOB "}}, "null", "", push},
      {"unpause unknown", "unpause_singer", {{"singerName", "zed"}}, "", "Singer not found: zed", {}},
      {"unpause one who is not paused", "unpause_singer", {{"singerName", "cy"}}, "null", "", push},
  });
  EXPECT_EQ(pause_queue_names(), std::vector<std::string>{"Bob*"});
  {
    std::lock_guard lock(show_->mutex);
    const UtcTime deadline = show_->show.pause_deadlines.at(bob);
    EXPECT_GE(deadline, before + std::chrono::seconds(3600));
    EXPECT_LE(deadline, utc_now() + std::chrono::seconds(3600));
    // Marks Bob's pause as run out as well, so that unpausing has both a deadline and an expiry
    // mark to clear.
    show_->show.pause_expired = {bob};
  }
  run({{"unpaused", "unpause_singer", {{"singerName", "bob"}}, "null", "", push}});
  EXPECT_TRUE(pause_queue_names().empty());
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.pause_deadlines.contains(bob));
  EXPECT_TRUE(show_->show.pause_expired.empty());
}

TEST_F(SingerCommands, BansCarryDeviceAndAccountAndAreBroadcast) {
  const SingerId ann = add_singer("Ann");
  {
    std::lock_guard lock(show_->mutex);
    // Device ids and waiting account links are keyed by the lower-case name. Ann has a tied
    // account and also a waiting one; the tied acct-ann must win in the ban entry.
    show_->show.device_ids_by_name["ann"] = "dev-1";
    show_->show.account_ids[ann] = "acct-ann";
    show_->show.pending_account_links["ann"] = "acct-other";
    show_->show.pending_account_links["zoë"] = "acct-zoe";
  }
  const std::vector<std::string> ban{"set_banned_singers"};
  // Banning a name again replaces its entry and moves it to the end with the new spelling. List
  // names are compared with ASCII case folding alone, so "zoë" does not unban "ZOË", although
  // banning "ZOË" did find the account waiting under "zoë". An unban that matches nobody still
  // broadcasts the list, and a stranger gets null for both ids.
  run({
      {"new show", "list_banned_singers", json::object(), "[]", "", {}},
      {"blank", "ban_singer", {{"name", " \t "}}, "", "No singer name to ban", {}},
      {"a singer of the line", "ban_singer", {{"name", " Ann "}}, R"([{"name":"Ann","device_id":"dev-1","account_id":"acct-ann"}])", "", ban},
      {"a stranger", "ban_singer", {{"name", "Max"}},
       R"([{"name":"Ann","device_id":"dev-1","account_id":"acct-ann"},{"name":"Max","device_id":null,"account_id":null}])", "", ban},
      {"again in other case", "ban_singer", {{"name", "ANN"}},
       R"([{"name":"Max","device_id":null,"account_id":null},{"name":"ANN","device_id":"dev-1","account_id":"acct-ann"}])", "", ban},
      {"non-ASCII case differs", "ban_singer", {{"name", "ZOË"}},
       R"([{"name":"Max","device_id":null,"account_id":null},{"name":"ANN","device_id":"dev-1","account_id":"acct-ann"},{"name":"ZOË","device_id":null,"account_id":"acct-zoe"}])",
       "", ban},
      {"not banned", "unban_singer", {{"name", "zoë"}},
       R"([{"name":"Max","device_id":null,"account_id":null},{"name":"ANN","device_id":"dev-1","account_id":"acct-ann"},{"name":"ZOË","device_id":null,"account_id":"acct-zoe"}])",
       "", ban},
      {"unbanned", "unban_singer", {{"name", " max "}},
       R"([{"name":"ANN","device_id":"dev-1","account_id":"acct-ann"},{"name":"ZOË","device_id":null,"account_id":"acct-zoe"}])", "", ban},
  });
  EXPECT_EQ(line_names(), std::vector<std::string>{"Ann"}) << "a ban leaves the line alone";
  ok("ban_singer", {{"name", "Max"}});
  // The message carries the full list in its stored order, not just the new ban, so a receiver can
  // replace what it holds.
  EXPECT_EQ(cloud_sent().at(0),
            R"({"type":"set_banned_singers","banned":[{"name":"ANN","device_id":"dev-1","account_id":"acct-ann"},)"
            R"({"name":"ZOË","device_id":null,"account_id":"acct-zoe"},{"name":"Max","device_id":null,"account_id":null}]})");
}

}  // namespace
}  // namespace tunevane::app
