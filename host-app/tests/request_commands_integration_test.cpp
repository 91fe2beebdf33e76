// The request commands through the dispatcher on a scanned library: queuing for one
// singer, a late arrival, groups by names and by ids, reservations, requeue and replace,
// with their refusals, the file check's quarantine and the messages to the phones.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "catalog/library_paths.hpp"
#include "catalog/sqlite.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/secret_store.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests drive the app through its commands and then check the shared state directly: show_
// holds the line, the policy and the blocked songs, files_ the song files. Where both are read,
// show_ is locked before files_; keep that order in new tests. No test calls a command while it
// holds either lock.
class RequestCommands : public testing::RequestShow {
 protected:
  const json waterloo = song("ABBA - Waterloo.zip", "ABBA", "Waterloo");
  const json africa = song("Toto - Africa.zip", "Toto", "Africa");
  // This and the next entry are two files of one song. Artist and title are equal, and the song id
  // is made from those two, so both files share one id. The tests on duplicates, kept files and
  // alternates depend on that.
  const json rhapsody_sc = song("SC1001-01 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody");
  const json rhapsody_zm = song("ZM2002-03 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody");

  json for_singer(const std::string& name, const json& s) { return with(s, {{"singerName", name}}); }
  // Finds the file last registered for the song as such, not for one request; request_file_info
  // answers the latter. The result is empty when nothing was registered. It takes the files lock
  // itself, so call it without holding that lock.
  std::string file_of(const std::string& artist, const std::string& title) {
    std::lock_guard lock(files_->mutex);
    auto it = files_->files.find(rotation::SongId(catalog::song_key_uuid(artist, title)).to_string());
    return it == files_->files.end() ? "" : it->second.filepath;
  }
  // The singer log, by name.
  std::vector<std::pair<std::string, int64_t>> visits() {
    // Opens its own connection to the database file, so the check sees what was written to disk
    // and not what the app holds in memory.
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    std::vector<std::pair<std::string, int64_t>> log;
    auto rows = conn->prepare("SELECT name, times_seen FROM singer_log ORDER BY name");
    if (!rows.ok()) return log;  // no visit yet, no table
    while (*rows->step()) log.emplace_back(rows->column_text(0), rows->column_int64(1));
    return log;
  }
  // The path must be given as the catalog stores it, relative to the library folder, for example
  // "Toto - Africa.zip". An absolute path would count 0 even for a catalogued song.
  int64_t catalog_rows(const std::string& filepath) {
    auto conn = catalog::Connection::open((dir_ / "data" / "karaoke_catalog.db").string());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM songs WHERE filepath = ?");
    stmt->bind(1, filepath);
    // COUNT(*) yields one row even when nothing matches, so a missing row means the query itself
    // failed.
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
};

TEST_F(RequestCommands, ASongForASingerIsQueuedAndThePhonesAreTold) {
  add_singer("Ann");
  add_singer("Bob");
  link_lan();
  // The padded lower-case name still finds Ann. The reply and the confirmation repeat the name as
  // it was typed, while the line update further down carries the name stored in the line, "Ann".
  EXPECT_EQ(ok("add_song_request", for_singer(" ann ", waterloo)), "Added:  ann  \u2192 Waterloo (spot #1 in line)");
  std::vector<std::string> messages = sent();
  // One confirmation and one line update. No requester is named here, so there is no second
  // confirmation.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(R"({"type":"request_confirmed","singer_name":" ann ","request_id":")"));
  EXPECT_TRUE(messages[0].ends_with(R"(","slot":1})")) << messages[0];
  EXPECT_TRUE(messages[1].starts_with(R"({"type":"rotation_update","line":[{"names":["Ann"])")) << messages[1];
  // The request gave a bare file name; what gets registered is the full path under the library
  // folder.
  EXPECT_EQ(file_of("ABBA", "Waterloo"), (library_ / "ABBA - Waterloo.zip").string());

  // A requester who is the singer up to letter case gets one notice; another, a second
  // one with the same request id and spot.
  ok("add_song_request", with(for_singer("Bob", africa), {{"requesterName", "BOB"}}));
  // Reading the messages also takes them away: Ann's confirmation was consumed above, so just
  // Bob's is counted. The same holds for the count of two that follows.
  EXPECT_EQ(sent_of("request_confirmed").size(), 1u);
  ok("add_song_request", with(for_singer("Bob", rhapsody_sc), {{"requesterName", "Cy"}}));
  std::vector<std::string> notices = sent_of("request_confirmed");
  ASSERT_EQ(notices.size(), 2u);
  // The singer names differ between the two notices, so the comparison starts at the request id
  // and runs to the end, which takes in the spot as well.
  EXPECT_EQ(notices[1].substr(notices[1].find("request_id")), notices[0].substr(notices[0].find("request_id")));
  EXPECT_TRUE(notices[1].find(R"("singer_name":"Cy")") != std::string::npos);
}

TEST_F(RequestCommands, RefusalsLeaveTheLineAndTheSongFilesAlone) {
  // Ann's song is queued from the SC disc before any refusal is tried. It is the song the
  // duplicate case runs into, and its file must come through all the cases unchanged.
  const rotation::SingerId ann = add_singer("Ann");
  add_singer("Bob");
  ok("add_song_request", for_singer("Ann", rhapsody_sc));
  {
    std::lock_guard lock(show_->mutex);
    // Blocking goes by song id. The value is just a label, and the refusal expected below names
    // the song from the request, not "x".
    show_->show.blocked_songs[rotation::SongId(catalog::song_key_uuid("ABBA", "Waterloo")).to_string()] = "x";
  }
  // Linked after Ann's request, so that her own confirmation cannot show up in the check that the
  // refusals sent nothing.
  link_lan();
  const std::string missing = (library_ / "Nobody - Nothing.zip").string();
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  const Case table[] = {
      {"unknown singer", for_singer("Zed", africa), "Singer not found: Zed"},
      {"blocked, even forced", with(for_singer("Bob", waterloo), {{"forceDuplicate", true}}),
       "\"ABBA - Waterloo\" is on this gig's blocked-song list and can't be added"},
      {"queued tonight, other file", for_singer("Bob", rhapsody_zm),
       "\"Queen - Bohemian Rhapsody\" has already been performed or is queued tonight (duplicate policy)"},
      {"missing file", for_singer("Bob", song("Nobody - Nothing.zip", "Nobody", "Nothing")),
       "Song file not found: " + missing + ". Browse/scan the exact karaoke library folder that contains this file."},
  };
  // The cases run one after another on the same show with no reset between them, so a refusal that
  // changed something would also disturb the cases after it.
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error("add_song_request", c.args), c.error);
  }
  EXPECT_TRUE(sent().empty()) << "a refusal pushed something";
  EXPECT_EQ(pocket(ann), std::vector<std::string>{"Queen - Bohemian Rhapsody"});
  // The refused request named another file of the same song; Ann's song still plays hers.
  EXPECT_EQ(file_of("Queen", "Bohemian Rhapsody"), (library_ / rhapsody_sc["songFilepath"].get<std::string>()).string());

  // Forced, the second disc goes to Bob, and each request keeps the file it came with.
  ok("add_song_request", with(for_singer("Bob", rhapsody_zm), {{"forceDuplicate", true}}));
  // Both requests now carry the same song id, so a lookup by song could not tell the discs apart.
  // The file has to be asked for by Ann's request.
  std::lock_guard lock(show_->mutex);
  std::lock_guard files_lock(files_->mutex);
  const rotation::LineSong& anns = show_->show.line.entry(ann)->pocket.front();
  EXPECT_EQ(request_file_info(*files_, anns)->filepath, (library_ / rhapsody_sc["songFilepath"].get<std::string>()).string());
}

// Two discs of one song, one per singer: after the show is saved and the program starts
// again on the same folder, each request still plays the disc it was queued with, not
// the one the song's id was last given.
TEST_F(RequestCommands, EachRequestKeepsItsOwnFileAcrossARestart) {
  const rotation::SingerId ann = add_singer("Ann");
  const rotation::SingerId bob = add_singer("Bob");
  ok("add_song_request", for_singer("Ann", rhapsody_sc));
  // Ann already has this song queued, so without the force flag the duplicate policy would refuse
  // Bob's disc.
  ok("add_song_request", with(for_singer("Bob", rhapsody_zm), {{"forceDuplicate", true}}));
  // Asserted, not just expected: if nothing was written, the second app would have no line to
  // restore and the checks below would mean nothing.
  ASSERT_EQ(persistence::save_session_now(*app_), persistence::SaveOutcome::Written);

  // The second app gets a new event sink and a new in-memory secret store. The data folder is what
  // it shares with the first, so whatever it knows about the line was read from there.
  auto restarted = App::create({std::make_shared<testing::RecordingEventSink>(), make_memory_secret_store()});
  ASSERT_TRUE(setup(*restarted, SetupOptions{dir_ / "data", std::chrono::hours(1)}).ok());
  auto show = restarted->states().get<LineShowState>();
  auto files = restarted->states().get<SongFilesState>();
  std::lock_guard lock(show->mutex);
  std::lock_guard files_lock(files->mutex);
  // Returns a readable placeholder when the entry, the song or the file is missing, so a lost
  // request fails as a plain text mismatch instead of a null dereference. It relies on the two
  // locks taken just above.
  auto file_of_first = [&](const rotation::SingerId& singer) {
    const rotation::LineEntry* entry = show->show.line.entry(singer);
    if (!entry || entry->pocket.empty()) return std::string("(no song)");
    std::optional<SongFileInfo> info = request_file_info(*files, entry->pocket.front());
    return info ? info->filepath : std::string("(no file)");
  };
  // The singer ids come from the first run, so this also shows that they survive the restart.
  EXPECT_EQ(file_of_first(ann), (library_ / rhapsody_sc["songFilepath"].get<std::string>()).string());
  EXPECT_EQ(file_of_first(bob), (library_ / rhapsody_zm["songFilepath"].get<std::string>()).string());
}

TEST_F(RequestCommands, TheFilesOfRequestsThatLeftTheLineDoNotPileUp) {
  const rotation::SingerId ann = add_singer("Ann");
  const rotation::SingerId bob = add_singer("Bob");
  ok("add_song_request", for_singer("Ann", waterloo));
  ok("add_song_request", for_singer("Bob", africa));
  ok("add_song_request", for_singer("Bob", rhapsody_sc));
  {
    // Ann sings hers to the end; Bob takes his first song back.
    std::lock_guard lock(show_->mutex);
    rotation::Line& line = show_->show.line;
    // The line is edited directly here, not through commands. Bob loses Africa and keeps Bohemian
    // Rhapsody; the turn that follows uses up Waterloo, Ann's single song.
    ASSERT_TRUE(line.remove_song(bob, line.entry(bob)->pocket.front().request_id).ok());
    ASSERT_TRUE(line.start_turn().ok());
    ASSERT_TRUE(line.complete_turn().ok());
  }
  // This request does two jobs. It gives Ann a new song, allowed because Bob's Africa left unsung,
  // and it is the command after which the stale file records must be gone.
  ok("add_song_request", for_singer("Ann", africa));
  std::lock_guard lock(show_->mutex);
  std::lock_guard files_lock(files_->mutex);
  std::set<std::string> kept;
  for (const auto& [request, info] : files_->request_files) kept.insert(request);
  // Four requests were made and two are still queued: Ann's Africa and Bob's Bohemian Rhapsody.
  // Each singer has one song left, so front() names the right request for both.
  EXPECT_EQ(kept, (std::set<std::string>{show_->show.line.entry(ann)->pocket.front().request_id.to_string(),
                                         show_->show.line.entry(bob)->pocket.front().request_id.to_string()}));
  EXPECT_EQ(request_file_info(*files_, show_->show.line.entry(bob)->pocket.front())->filepath,
            (library_ / rhapsody_sc["songFilepath"].get<std::string>()).string());
}

TEST_F(RequestCommands, TheDuplicatePolicyDecidesWhatASungSongMayDo) {
  struct Case {
    json args;
    std::optional<rotation::DuplicatePolicy> stored;  // none: refused
  };
  // Without minutes a cooldown lasts 120; 0 is raised to 1 and 45 is kept as given. The session
  // mode ignores its minutes, and the off mode accepts null for them. Mode names are
  // case-sensitive, so "Off" is refused.
  const Case table[] = {
      {{{"mode", "cooldown"}}, rotation::DuplicatePolicy::cooldown(120)},
      {{{"mode", "cooldown"}, {"minutes", 0}}, rotation::DuplicatePolicy::cooldown(1)},
      {{{"mode", "cooldown"}, {"minutes", 45}}, rotation::DuplicatePolicy::cooldown(45)},
      {{{"mode", "session"}, {"minutes", 30}}, rotation::DuplicatePolicy::session_ban()},
      {{{"mode", "Off"}}, std::nullopt},
      {{{"mode", "off"}, {"minutes", nullptr}}, rotation::DuplicatePolicy::off()},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.args.dump());
    rotation::DuplicatePolicy before;
    {
      std::lock_guard lock(show_->mutex);
      // Each case starts from the policy the previous one left. When "Off" is refused, the session
      // ban from the case before must still be in force.
      before = show_->show.duplicate_policy;
    }
    testing::Answer a = testing::call(*app_, "set_duplicate_policy", c.args);
    std::lock_guard lock(show_->mutex);
    if (c.stored) {
      EXPECT_EQ(a.json_text, "null");
      EXPECT_EQ(show_->show.duplicate_policy, *c.stored);
    } else {
      EXPECT_EQ(a.error(), "Unknown duplicate policy mode: Off");
      EXPECT_EQ(show_->show.duplicate_policy, before);
    }
  }

  // Waterloo was sung 30 minutes ago.
  add_singer("Ann");
  {
    std::lock_guard lock(show_->mutex);
    // Written straight into the performed log, which is separate from the line, so the entry
    // outlives the resets of the line in the loop below.
    show_->show.performed_log.entries.push_back(
        {rotation::SongId(catalog::song_key_uuid("ABBA", "Waterloo")), {}, utc_now() - std::chrono::minutes(30), 0});
  }
  const std::string refused = "\"ABBA - Waterloo\" has already been performed or is queued tonight (duplicate policy)";
  // The song was sung 30 minutes ago: a 45 minute cooldown still covers it, a 20 minute one has
  // run out. A session ban refuses it whatever its age, and with the policy off it is allowed.
  const std::pair<json, bool> policies[] = {
      {{{"mode", "session"}}, false}, {{{"mode", "cooldown"}, {"minutes", 45}}, false},
      {{{"mode", "cooldown"}, {"minutes", 20}}, true}, {{{"mode", "off"}}, true}};
  for (const auto& [policy, allowed] : policies) {
    SCOPED_TRACE(policy.dump());
    ok("set_duplicate_policy", policy);
    // Uses the raw call because both outcomes are expected here, depending on the policy.
    testing::Answer a = testing::call(*app_, "add_song_request", for_singer("Ann", waterloo));
    EXPECT_EQ(a.ok, allowed) << a.json_text;
    if (!allowed) {
      EXPECT_EQ(a.error(), refused);
    }
    if (a.ok) {
      std::lock_guard lock(show_->mutex);
      show_->show.line = rotation::Line{};  // the queued copy would count as a duplicate
      // The fresh line has no singers, so Ann must be added again or the next policy would fail
      // with an unknown singer instead of being tested.
      show_->show.add_singer("Ann");
    }
  }
}

TEST_F(RequestCommands, ALateArrivalJoinsWithASongAndAVisit) {
  add_singer("Ann");
  // Ann has no song yet but still holds a place, so the newcomer gets spot 2. The reply keeps the
  // spaces as typed, while the singer log checked below has the trimmed name "Cy".
  EXPECT_EQ(ok("add_late_arrival_song_request", for_singer(" Cy ", waterloo)),
            "Added late arrival:  Cy  \u2192 Waterloo (spot #2 in line)");
  // The duplicate policy always applies; a refused newcomer is not left in the line and
  // gets no visit.
  EXPECT_EQ(error("add_late_arrival_song_request", for_singer("Dee", waterloo)),
            "\"ABBA - Waterloo\" has already been performed or is queued tonight (duplicate policy)");
  // Ann is missing from the log as well: she was put in the line by the fixture helper, which
  // counts no visit.
  EXPECT_EQ(visits(), (std::vector<std::pair<std::string, int64_t>>{{"Cy", 1}}));
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.find_singer_by_name("dee").has_value());
}

// A group request that is refused brings no one in: the names it would have added are
// not in the show afterwards, the line is as it was and no visit is counted.
TEST_F(RequestCommands, ARefusedGroupRequestAddsNoSinger) {
  const rotation::SingerId ann = add_singer("Ann");
  ok("add_song_request", for_singer("Ann", waterloo));
  {
    std::lock_guard lock(show_->mutex);
    show_->show.blocked_songs[rotation::SongId(catalog::song_key_uuid("Toto", "Africa")).to_string()] = "Toto - Africa";
  }
  struct Case {
    std::string why;
    json args;
    std::string error;
  };
  // Each case has at least two valid new names, so the refusal must come from the song or the
  // reservation and not from the group size. The first also mixes in Ann, who is already in the
  // line. "res-gone" was not registered with the line.
  const std::vector<Case> cases = {
      {"sung tonight", with(waterloo, {{"singerNames", {"Dee", "Ann", "Eve"}}}),
       "\"ABBA - Waterloo\" has already been performed or is queued tonight (duplicate policy)"},
      {"blocked", with(africa, {{"singerNames", {"Dee", "Eve"}}, {"forceDuplicate", true}}),
       "\"Toto - Africa\" is on this gig's blocked-song list and can't be added"},
      {"a settled reservation", with(rhapsody_sc, {{"singerNames", {"Dee", "Eve"}}, {"rotationReservationId", "res-gone"}}),
       "Incoming request is no longer pending"},
  };
  rotation::LineShow before;
  {
    std::lock_guard lock(show_->mutex);
    // A copy of the whole show, not just the line, so that a change to the policy, the blocked
    // songs or the performed log would be noticed too.
    before = show_->show;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(error("add_group_song_request_by_names", c.args), c.error);
    std::lock_guard lock(show_->mutex);
    EXPECT_EQ(show_->show, before);
  }
  EXPECT_TRUE(visits().empty());
  EXPECT_EQ(pocket(ann).size(), 1u);
}

TEST_F(RequestCommands, GroupRequestsByNamesAndByIds) {
  const rotation::SingerId ann = add_singer("Ann");
  link_lan();
  // Four names make two members: " ann " is Ann again and the empty name is dropped. Bob is not in
  // the show yet and is brought in by the request. The requester's name is trimmed to "Cy".
  const json by_names = with(africa, {{"singerNames", {"Ann", " ann ", "", "Bob"}}, {"requesterName", " Cy "}});
  EXPECT_EQ(ok("add_group_song_request_by_names", by_names),
            "Added: Ann + Bob \u2192 Africa (queued in each member's list \u2014 sings when it tops all of them)");
  std::vector<std::string> messages = sent();
  // Each member gets a confirmation, in member order, and the invitations follow in one message
  // that lists all members.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[0].starts_with(R"({"type":"request_confirmed","singer_name":"Ann")"));
  EXPECT_TRUE(messages[1].starts_with(R"({"type":"request_confirmed","singer_name":"Bob")"));
  EXPECT_TRUE(messages[2].starts_with(R"({"type":"send_group_invites","request_id":")"));
  EXPECT_TRUE(messages[2].ends_with(R"(","song_title":"Africa","requestor_name":"Cy","member_names":["Ann","Bob"]})"));
  // The host's own window is told separately from the phones. Reading events does not consume
  // them, unlike the phone messages, which is why the next line can read the same one again.
  ASSERT_EQ(events("group-invites-sent").size(), 1u);
  EXPECT_TRUE(events("group-invites-sent")[0].ends_with(R"(","requester":"Cy","members":["Ann","Bob"]})"));

  // A band sends no invitations; too few names and bad ids are refused.
  ok("add_group_song_request_by_names",
     with(waterloo, {{"singerNames", {"Dee", "Eve"}}, {"requesterName", "Cy"}, {"bandName", " The Dees "}}));
  // A requester is named here too, so the band name is what makes the difference from the first
  // request.
  EXPECT_TRUE(sent_of("send_group_invites").empty());
  // "ANN " counts as Ann once case and spaces are ignored, which leaves one distinct name where
  // two are needed.
  EXPECT_EQ(error("add_group_song_request_by_names", with(waterloo, {{"singerNames", {"Ann", "ANN "}}})),
            "A group request needs at least two distinct singer names");
  EXPECT_EQ(error("add_group_song_request", with(rhapsody_sc, {{"singerIds", {ann.to_string()}}})),
            "group songs need 2-4 distinct singers");
  // The first 25 characters end right after the quoted id; the rest of the message is left out of
  // the comparison.
  EXPECT_EQ(error("add_group_song_request", with(rhapsody_sc, {{"singerIds", {"nope"}}})).substr(0, 25),
            "Invalid singer_id: `nope`");
  const rotation::SingerId bob = *show_->show.find_singer_by_name("bob");
  // A different song, not queued by anyone, so the duplicate policy is not the reason. Ann and Bob
  // still have Africa waiting from the request by names, and the same pair asked for by ids counts
  // as the same group.
  EXPECT_EQ(error("add_group_song_request", with(rhapsody_sc, {{"singerIds", {ann.to_string(), bob.to_string()}}})),
            "that group already has a song queued \u2014 let them sing it first");
}

TEST_F(RequestCommands, AReservedRequestIsPlacedOnceAllOrNothing) {
  const rotation::SingerId ann = add_singer("Ann");
  {
    std::lock_guard lock(show_->mutex);
    // Registers a pending reservation for Ann directly in the line; a request can then claim it by
    // its id.
    show_->show.line.sync_incoming_request("res-1", {"ann"});
  }
  const json reserved = with(for_singer("Ann", waterloo), {{"rotationReservationId", "res-1"}});
  link_lan();
  ok("add_song_request", reserved);
  // Kept as the full message text, so the repeat can be compared exactly: same request id and same
  // spot.
  const std::string first = sent_of("request_confirmed").at(0);
  rotation::Line before;
  {
    std::lock_guard lock(show_->mutex);
    before = show_->show.line;
  }
  // Placed again: the same request id is told again and nothing is queued twice, not
  // even the duplicate check runs.
  ok("add_song_request", reserved);
  EXPECT_EQ(sent_of("request_confirmed").at(0), first);
  EXPECT_EQ(pocket(ann).size(), 1u);
  {
    std::lock_guard lock(show_->mutex);
    EXPECT_EQ(show_->show.line, before);
  }
  // "res-9" was not registered, so there is nothing to claim. Africa itself would have been
  // allowed, and the refusal must leave Ann's list alone.
  EXPECT_EQ(error("add_song_request", with(for_singer("Ann", africa), {{"rotationReservationId", "res-9"}})),
            "Incoming request is no longer pending");
  EXPECT_EQ(pocket(ann).size(), 1u);

  // Sent again with another song, or another file of it: the placed request keeps its
  // song and its file, and nothing is said to be added.
  const std::string placed = json::parse(first)["request_id"];
  // The reservation id decides, not the song: the command succeeds but answers with the id of the
  // request placed earlier.
  EXPECT_EQ(ok("add_song_request", with(for_singer("Ann", africa), {{"rotationReservationId", "res-1"}})),
            "Already approved: " + placed);
  EXPECT_TRUE(sent_of("request_confirmed").empty());
  {
    std::lock_guard lock(show_->mutex);
    // The snapshot dates from right after the first placement, so this covers the repeat, the
    // unknown reservation and the changed song together.
    EXPECT_EQ(show_->show.line, before);
  }
  EXPECT_EQ(file_of("Toto", "Africa"), "") << "the refused song's file was registered";
  std::lock_guard lock(show_->mutex);
  std::lock_guard files_lock(files_->mutex);
  EXPECT_EQ(request_file_info(*files_, show_->show.line.entry(ann)->pocket.front())->filepath,
            (library_ / "ABBA - Waterloo.zip").string());
}

TEST_F(RequestCommands, RequeueSendsASungSongBack) {
  const rotation::SingerId ann = add_singer("Ann");
  const std::string unknown = rotation::SongId::random().to_string();
  // Nothing here shows that Ann sang the song, and its id is random. The command accepts it
  // anyway, and the queued entry falls back to the title "Unknown Song".
  EXPECT_EQ(ok("requeue_request", {{"singerId", ann.to_string()}, {"songId", unknown}}),
            "Song requeued \u2014 back in the singer's list");
  EXPECT_EQ(pocket(ann), std::vector<std::string>{"Unknown Song"});
  EXPECT_EQ(error("requeue_request", {{"singerId", ann.to_string()}, {"songId", "x"}}).substr(0, 22),
            "Invalid song_id: `x` i");
  // The id is well formed but belongs to nobody in the line, which gives a different refusal from
  // an id that cannot be parsed.
  EXPECT_EQ(error("requeue_request", {{"singerId", rotation::SingerId::random().to_string()}, {"songId", unknown}}),
            "singer is not in the line");
}

TEST_F(RequestCommands, ReplacingAQueuedSongKeepsItsPlace) {
  const rotation::SingerId ann = add_singer("Ann");
  add_singer("Bob");
  ok("add_song_request", for_singer("Ann", waterloo));
  ok("add_song_request", for_singer("Ann", rhapsody_sc));
  ok("add_song_request", for_singer("Bob", africa));
  ok("add_group_song_request_by_names", with(song("Adele - Hello.zip", "Adele", "Hello"), {{"singerNames", {"Ann", "Bob"}}}));
  // Reads Ann's list by position: 0 is Waterloo, 1 Bohemian Rhapsody, 2 the group song. The lambda
  // takes the show lock itself.
  auto request_of = [&](size_t index) {
    std::lock_guard lock(show_->mutex);
    return show_->show.line.entry(ann)->pocket[index].request_id.to_string();
  };
  const std::string second = request_of(1);
  const std::string group = request_of(2);
  auto replace = [&](const std::string& id, const json& s) { return with(s, {{"oldRequestId", id}}); };

  // Bob has Africa queued, so the duplicate policy would refuse it too. Getting the group message
  // here, and the missing request message next, shows that those checks win over the policy.
  EXPECT_EQ(error("replace_request_song", replace(group, africa)),
            "Group songs can't be swapped in place \u2014 remove it and add the new song");
  EXPECT_EQ(error("replace_request_song", replace(rotation::RequestId::random().to_string(), africa)),
            "The song to replace is no longer queued");
  // The same song from the other disc is refused, and the queued song keeps its file.
  EXPECT_EQ(error("replace_request_song", replace(second, rhapsody_zm)), "That is already the queued song");
  EXPECT_EQ(file_of("Queen", "Bohemian Rhapsody"), (library_ / rhapsody_sc["songFilepath"].get<std::string>()).string());
  // Bob has Africa queued: refused by the duplicate policy unless forced.
  EXPECT_EQ(error("replace_request_song", replace(second, africa)),
            "\"Toto - Africa\" has already been performed or is queued tonight (duplicate policy)");
  // None of the four refusals may have altered Ann's list, so the position of the song to replace
  // is still the one recorded above.
  EXPECT_EQ(pocket(ann), (std::vector<std::string>{"ABBA - Waterloo", "Queen - Bohemian Rhapsody", "Adele - Hello"}));
  EXPECT_EQ(ok("replace_request_song", with(replace(second, africa), {{"forceDuplicate", true}})),
            "Replaced Queen - Bohemian Rhapsody with Africa for Ann");
  // Africa takes the middle place, and the songs before and after it stay where they were.
  EXPECT_EQ(pocket(ann), (std::vector<std::string>{"ABBA - Waterloo", "Toto - Africa", "Adele - Hello"}));
}

// A zip that fails the check is taken out of the library; the other version of the
// same song plays instead, and the notice says what really happened.
TEST_F(RequestCommands, ABrokenZipIsQuarantinedAndItsAlternateQueued) {
  add_singer("Ann");
  const std::string broken = "SC1001-01 - Queen - Bohemian Rhapsody.zip";
  // Overwrites a file that was already scanned: the catalog still lists it, so the damage comes to
  // light when the song is requested. The archive has audio but no graphics.
  testing::write_zip(library_ / broken, {{"song.mp3", "audio"}});
  EXPECT_EQ(ok("add_song_request", for_singer("Ann", rhapsody_sc)), "Added: Ann \u2192 Bohemian Rhapsody (spot #1 in line)");
  const std::string notice =
      "Bad file for \u201cQueen - Bohemian Rhapsody\u201d (zip has no CDG lyrics (or it's empty)) \u2014 the file was "
      "moved to the Quarantine folder and removed from the library. Queued the ZM version instead.";
  // The event is compared as text, so key order matters. ordered_json keeps title, artist, message
  // in the order written, where plain json would sort them by name.
  EXPECT_EQ(events("queue-verify-notice"),
            std::vector<std::string>{nlohmann::ordered_json({{"title", "Bohemian Rhapsody"}, {"artist", "Queen"},
                                                             {"message", notice}}).dump()});
  // The song's registered file has moved to the ZM disc, so playback follows the alternate and not
  // the file that was taken away.
  EXPECT_EQ(file_of("Queen", "Bohemian Rhapsody"), (library_ / rhapsody_zm["songFilepath"].get<std::string>()).string());
  EXPECT_EQ(catalog_rows(broken), 0);
  EXPECT_TRUE(fs::exists(dir_ / "Karaoke - Quarantine" / "corrupt" / broken));
  EXPECT_FALSE(fs::exists(library_ / broken));
}

// Member names beyond ASCII, in an archive as a host gets it and in one the clean-up packs
// from a loose pair: each song is catalogued, passes the audit and is queued on request,
// and nothing goes to the quarantine.
TEST_F(RequestCommands, ZipsWithNamesBeyondAsciiAreSoundSongs) {
  add_singer("Ann");
  const std::string graphics(7200, '\0');
  testing::write_zip(library_ / "Beyoncé - Halo.zip", {{"Beyoncé - Halo.mp3", "audio"}, {"Beyoncé - Halo.cdg", graphics}});
  testing::write_file(library_ / "Loose/Sigur Rós - Hoppípolla.mp3", "audio");
  testing::write_file(library_ / "Loose/Sigur Rós - Hoppípolla.cdg", graphics);
  // With dryRun off the pair is really packed. The reply names the song by its mp3, and the
  // archive takes the same path with a zip ending, as the request below uses it.
  EXPECT_EQ(ok("cleanup_loose_files_cmd", {{"dryRun", false}})["zipped"],
            json::array({"Loose/Sigur Rós - Hoppípolla.mp3"}));
  // Scanned after the clean-up, so that both the ready-made archive and the newly packed one get
  // their catalog rows.
  ok("scan_library_cmd", {{"libraryPath", library_.string()}});
  EXPECT_EQ(ok("audit_library_cmd"), json::array());

  const json halo = song("Beyoncé - Halo.zip", "Beyoncé", "Halo");
  const json hoppipolla = song("Loose/Sigur Rós - Hoppípolla.zip", "Sigur Rós", "Hoppípolla");
  for (const json& s : {halo, hoppipolla}) {
    const std::string filepath = s["songFilepath"];
    SCOPED_TRACE(filepath);
    // Counted before and after the request: the file check runs in between and would remove the
    // row if it judged the archive bad.
    EXPECT_EQ(catalog_rows(filepath), 1);
    EXPECT_TRUE(ok("add_song_request", for_singer("Ann", s)).get<std::string>().starts_with("Added: Ann"));
    EXPECT_EQ(catalog_rows(filepath), 1);
    EXPECT_TRUE(fs::exists(library_ / filepath));
  }
  EXPECT_EQ(events("queue-verify-notice"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "Karaoke - Quarantine" / "corrupt"));
  EXPECT_EQ(pocket(*show_->show.find_singer_by_name("Ann")),
            (std::vector<std::string>{"Beyoncé - Halo", "Sigur Rós - Hoppípolla"}));
}

TEST_F(RequestCommands, WithoutAnAlternateTheRequestFailsWithTheNotice) {
  add_singer("Ann");
  // The reverse of a missing lyrics file: graphics without audio. The fixture has one version of
  // Waterloo, so there is no alternate to fall back on.
  testing::write_zip(library_ / "ABBA - Waterloo.zip", {{"song.cdg", "graphics"}});
  const fs::path outside = dir_ / "Elsewhere" / "ABBA - Waterloo.zip";
  testing::write_zip(outside, {{"song.cdg", "graphics"}});
  struct Case {
    const char* what;
    json args;
    std::string outcome;
  };
  // Both files fail the same check; what differs is what can be done with them. The one outside
  // the library can neither be moved nor removed from the catalog, and the notice has to say so.
  const Case table[] = {
      {"outside the library, named absolute: no catalog row", song(outside.string(), "ABBA", "Waterloo"),
       "the file could not be quarantined (outside the library folder) and had no catalog entry to remove"},
      {"inside", waterloo, "the file was moved to the Quarantine folder and removed from the library"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    const std::string text = "\u201cABBA - Waterloo\u201d failed its file check (zip has no MP3 audio (or it's empty)) "
                             "\u2014 " + c.outcome + ". No working alternate version is available.";
    EXPECT_EQ(error("add_song_request", for_singer("Ann", c.args)), text);
    // The host's event must carry the same text as the error reply. Events from the earlier case
    // are still in the list, so the last one is taken.
    EXPECT_EQ(json::parse(events("queue-verify-notice").back())["message"], text);
  }
  // A bad file outside the library is reported but left where it is.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(pocket(*show_->show.find_singer_by_name("Ann")).size(), 0u);
}

// A file that cannot be opened says nothing about its content: it stays in the catalog
// and in the library, and the host is told.
TEST_F(RequestCommands, AnUnreadableZipIsReportedNotRemoved) {
  add_singer("Ann");
  fs::remove(library_ / "Toto - Africa.zip");
  // A folder under the zip's name cannot be opened as a file, whatever the user's permissions, so
  // the check fails before it sees any content.
  fs::create_directories(library_ / "Toto - Africa.zip");
  const std::string text =
      "Couldn\u2019t read \u201cToto - Africa\u201d (cannot open: not a regular file) \u2014 the file was left in the "
      "library. Check that it can be read and try again.";
  EXPECT_EQ(error("add_song_request", for_singer("Ann", africa)), text);
  EXPECT_EQ(catalog_rows("Toto - Africa.zip"), 1);
  EXPECT_TRUE(fs::exists(library_ / "Toto - Africa.zip"));
  // The quarantine folder itself must not exist, which shows that no move was even begun.
  EXPECT_FALSE(fs::exists(dir_ / "Karaoke - Quarantine"));
}

}  // namespace
}  // namespace tunevane::app
