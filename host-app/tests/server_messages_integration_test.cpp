// What the desktop does with the messages a server forwards, on the program's states
// and a real catalog file: requests become pending records resolved in the catalog,
// cancels and swaps respect who owns a song, check-ins and renames respect the hosts'
// reserved names, searches never show phones a blocked song.
#include <gtest/gtest.h>

#include <map>

#include "common/text.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/link/server_messages.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/reserved_names.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using Msg = protocol::ServerToHostMessage;

// Fixture that plays the server's side: handle() feeds a message in as if a link had delivered it,
// and what the program answers on that link collects in rx_.
class ServerMessages : public RequestShow {
 protected:
  void SetUp() override {
    RequestShow::SetUp();
    auto [tx, rx] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    own_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // The link kind defaults to the LAN; it matters in the reserved-name test, where a missing
  // account means different things on the two kinds.
  void handle(Msg message, HostLinkKind link = HostLinkKind::Lan) {
    handle_server_to_host_message(*app_, link, app_->paths().db_path.string(), own_, std::move(message));
  }
  // Answers on the link since the last call, as wire texts.
  std::vector<std::string> answers() {
    // Takes what is already queued and stops at the first empty read, so it suits messages
    // answered before handle() returns.
    std::vector<std::string> out;
    for (;;) {
      auto got = rx_.try_recv();
      if (got.status != RecvStatus::Received) return out;
      out.push_back(got.value->to_json());
    }
  }
  // The next `n` answers, waited for: searches answer from the catalog's read threads.
  std::vector<std::string> awaited_answers(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      // Waits up to 30 seconds for each answer; if none comes, the short list goes back and the
      // caller's own check fails instead of the test hanging.
      auto got = rx_.recv_for(std::chrono::seconds(30));
      if (got.status != RecvStatus::Received) break;
      out.push_back(got.value->to_json());
    }
    return out;
  }
  std::vector<std::string> types(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(nlohmann::json::parse(t)["type"]);
    return out;
  }
  int64_t song_id_of(const std::string& filepath) {
    auto conn = catalog::Connection::open(app_->paths().db_path.string());
    auto stmt = conn->prepare("SELECT id FROM songs WHERE filepath = ?1");
    stmt->bind(1, filepath);
    // EXPECT, not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
  rotation::RequestId queue(const rotation::SingerId& singer, const std::string& artist, const std::string& title) {
    // Takes the show's lock itself, so call it with the lock free.
    std::lock_guard lock(show_->mutex);
    // The song id is parsed from the key of artist and title, and the display text, such as "Toto
    // - Africa", is what pocket() later returns.
    rotation::LineSong s{rotation::RequestId::random(), *rotation::SongId::parse(song_key(artist, title)),
                         artist + " - " + title};
    EXPECT_TRUE(show_->show.line.queue_song(singer, s).ok());
    return s.request_id;
  }

  Sender<protocol::HostMessage> own_;
  Receiver<protocol::HostMessage> rx_;
};

TEST_F(ServerMessages, ARequestIsHeldInTheLineAndResolvedByIdElseByArtistAndTitle) {
  const int64_t waterloo = song_id_of("ABBA - Waterloo.zip");
  struct Case {
    int64_t id;
    std::string artist;
    std::string title;
    std::string want_title;
    std::string want_path;
  };
  // The first id and its text agree once case and outer spaces are ignored, so the catalog's own
  // spelling is used. With no match the trimmed title is kept with a note, and a blank title falls
  // back to the id.
  const std::vector<Case> cases = {
      {waterloo, " abba ", "WATERLOO  ", "Waterloo", "ABBA - Waterloo.zip"},
      // The id names another song: artist and title decide, the default version first.
      {waterloo, "Queen", "Bohemian Rhapsody", "Bohemian Rhapsody", "Queen - Bohemian Rhapsody.zip"},
      {999999, "Nobody", " Unknown Tune ", "Unknown Tune (not in library)", ""},
      {999999, "Nobody", "  ", "Unknown song (id 999999 not in library)", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    handle(Msg::NewRequest{"Ann", "acct-1", c.id, c.artist, c.title, 1, {"Ann"}, std::nullopt});
    auto requests = events("singer-request");
    ASSERT_EQ(requests.size(), i + 1);
    auto record = nlohmann::json::parse(requests.back());
    EXPECT_EQ(record["title"], c.want_title) << i;
    const std::string path = record["filepath"];
    // An empty suffix matches any path, so a song missing from the library needs its own check
    // that the path is empty.
    EXPECT_TRUE(c.want_path.empty() ? path.empty() : path.ends_with(c.want_path)) << i << " " << path;
    EXPECT_EQ(record["selectedFilepath"], path) << i;
    EXPECT_EQ(record["key"], record["rotation_reservation_id"]);
    EXPECT_EQ(record["assignTo"], "Ann");
    EXPECT_EQ(record["versions"], nlohmann::json::array());
    auto pending = app_->states().get<PendingRequestsState>();
    std::lock_guard lock(pending->mutex);
    ASSERT_EQ(pending->requests.size(), i + 1);
    EXPECT_EQ(*pending->requests.back(), record);
  }
  std::lock_guard lock(show_->mutex);
  EXPECT_EQ(show_->show.line.incoming_reservations.size(), cases.size());
  // The account is filed under the lower-case name, although the request said "Ann".
  EXPECT_EQ(show_->show.pending_account_links.at("ann"), "acct-1");
}

TEST_F(ServerMessages, AGroupLargerThanTheShowAllowsIsRefused) {
  {
    std::lock_guard lock(show_->mutex);
    show_->show.max_singers = 2;
  }
  // The two requests break the limit of 2 in different ways: the first claims a size of 3 with two
  // names, the second a size of 1 with three names. Either alone is enough to refuse.
  handle(Msg::NewRequest{"Ann", std::nullopt, 1, "A", "B", 3, {"Ann", "Bob"}, std::nullopt});
  handle(Msg::NewRequest{"Ann", std::nullopt, 1, "A", "B", 1, {"Ann", "Bob", "Cy"}, std::nullopt});
  auto sent = answers();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& text : sent)
    EXPECT_EQ(text, "{\"type\":\"request_rejected\",\"singer_name\":\"Ann\","
                    "\"reason\":\"This show allows up to 2 singer(s) per song.\"}");
  EXPECT_TRUE(events("singer-request").empty());
}

TEST_F(ServerMessages, OnlyTheOwnerCancelsAndTheSongOnStageStays) {
  const auto ann = add_singer("Ann");
  add_singer("Bob");
  const auto first = queue(ann, "Toto", "Africa");
  const auto second = queue(ann, "ABBA", "Waterloo");
  struct Case {
    std::string singer;
    bool removed;
    bool announced;
  };
  // An empty name or one with a leading space owns nothing, while case is ignored: "ANN" cancels
  // Ann's song, " ann" does not.
  for (const Case& c : {Case{"Bob", false, false}, Case{"", false, false}, Case{" ann", false, false},
                        Case{"ANN", true, true}}) {
    handle(Msg::RequestCancelled{second.to_string(), c.singer});
    EXPECT_EQ(pocket(ann).size(), c.removed ? 1u : 2u) << c.singer;
    EXPECT_EQ(!events("singer-cancelled").empty(), c.announced) << c.singer;
  }
  // Four cancels, one update: the three refused ones get no answer on the link.
  EXPECT_EQ(types(answers()), std::vector<std::string>{"rotation_update"});
  {
    std::lock_guard lock(show_->mutex);
    // Africa is the one song Ann has left, so starting the turn puts it on stage.
    ASSERT_TRUE(show_->show.line.start_turn().ok());
  }
  handle(Msg::RequestCancelled{first.to_string(), "Ann"});
  // Still the one event from before: even the owner's cancel is ignored once the song is being
  // sung.
  EXPECT_EQ(events("singer-cancelled").size(), 1u);
  // An id that is no request id at all still reaches the front end.
  handle(Msg::RequestCancelled{"not-a-uuid", "Ann"});
  EXPECT_EQ(events("singer-cancelled").back(), "{\"request_id\":\"not-a-uuid\",\"singer_name\":\"Ann\"}");
}

TEST_F(ServerMessages, ASingerSwapsOnlyTheirOwnSongs) {
  const auto ann = add_singer("Ann");
  const auto bob = add_singer("Bob");
  const auto a = queue(ann, "Toto", "Africa");
  const auto b = queue(ann, "ABBA", "Waterloo");
  const auto theirs = queue(bob, "Adele", "Hello");
  handle(Msg::ReorderQueueRequested{a.to_string(), b.to_string(), "Ann"});
  EXPECT_EQ(pocket(ann), (std::vector<std::string>{"ABBA - Waterloo", "Toto - Africa"}));
  EXPECT_EQ(types(answers()), std::vector<std::string>{"rotation_update"});
  // One foreign id is enough to refuse the swap, and the phone is told why.
  handle(Msg::ReorderQueueRequested{a.to_string(), theirs.to_string(), "Ann"});
  EXPECT_EQ(answers(), std::vector<std::string>{"{\"type\":\"request_rejected\",\"singer_name\":\"Ann\",\"reason\":"
                                                "\"Queue unchanged: Only songs in the selected singer's personal "
                                                "queue can be reordered\"}"});
  // A name nobody in the line bears gets no rejection either, just silence.
  handle(Msg::ReorderQueueRequested{a.to_string(), b.to_string(), "Nobody"});
  EXPECT_TRUE(answers().empty());
}

TEST_F(ServerMessages, CheckInUnderAnotherHostsReservedNameGetsANumberNoSingerBears) {
  auto reserved = app_->states().get<ReservedNames>();
  {
    std::lock_guard lock(reserved->mutex);
    reserved->names = {"DJ Ray"};
    reserved->linked = {{"dj ray", "acct-ray"}};
  }
  // Spaces are trimmed and case ignored before the name is matched with "DJ Ray"; no account is
  // presented, so the name is refused.
  handle(Msg::CheckInRequested{" dj ray "});
  auto sent = answers();
  // The new name is sent before the check-in result, so the phone already knows it when the result
  // arrives bearing it.
  ASSERT_EQ(types(sent), (std::vector<std::string>{"rename_result", "rotation_update", "check_in_result"}));
  auto renamed = nlohmann::json::parse(sent[0]);
  const std::string name = renamed["new_name"];
  ASSERT_TRUE(name.starts_with("dj ray")) << name;
  // Skips the six characters of "dj ray" to read the number; "dj ray42" gives 42.
  const int n = std::stoi(name.substr(6));
  EXPECT_TRUE(n >= 1 && n <= 999) << name;
  EXPECT_EQ(renamed["old_name"], "dj ray");
  EXPECT_EQ(renamed["reason"], "\"dj ray\" is reserved by a host on this rig \u2014 you're checked in as " + name +
                                   ". Pick a different name in the app if you'd rather.");
  auto result = nlohmann::json::parse(sent[2]);
  EXPECT_EQ(result["singer_name"], name);
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["message"], "You're in line \u2014 #1");
  EXPECT_EQ(events("singer-checked-in"), std::vector<std::string>{"\"" + name + "\""});
}

TEST_F(ServerMessages, AReservedNameGoesOnlyToThePhoneThatPresentsItsOwnersAccount) {
  auto reserved = app_->states().get<ReservedNames>();
  {
    std::lock_guard lock(reserved->mutex);
    reserved->names = {"DJ Ray"};
    reserved->linked = {{"dj ray", "acct-ray"}};
  }
  struct Case {
    const char* what;
    HostLinkKind link;
    std::optional<std::string> told;  // the account the server says the asking phone presented
    bool keeps;
  };
  const Case cases[] = {
      {"the owner's phone on the LAN", HostLinkKind::Lan, "acct-ray", true},
      {"a phone without an account on the LAN", HostLinkKind::Lan, std::nullopt, false},
      {"a phone with another account on the LAN", HostLinkKind::Lan, "acct-eve", false},
      {"a relay that does not say, trusted with the account linked to the name", HostLinkKind::Cloud, std::nullopt,
       true},
      {"a relay that names another account", HostLinkKind::Cloud, "acct-eve", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier phones linked the owner's account to both names; that says nothing of the
    // phone asking now.
    auto fresh_show = [&] {
      // Starts each half from an empty show, with the owner's account tied both to the name and to
      // Sam.
      std::lock_guard lock(show_->mutex);
      show_->show = rotation::LineShow{};
      show_->show.pending_account_links["dj ray"] = "acct-ray";
      show_->show.account_ids[show_->show.add_singer("Sam").singer] = "acct-ray";
    };
    fresh_show();
    (void)answers();
    handle(Msg::CheckInRequested{"DJ Ray", c.told}, c.link);
    auto result = nlohmann::json::parse(answers().back());
    EXPECT_EQ(result["type"], "check_in_result");
    // A refused check-in still gets a name, a numbered one, so the name shows whether the
    // reservation held.
    EXPECT_EQ(result["singer_name"] == "DJ Ray", c.keeps) << result;

    // The check-in may have put "DJ Ray" in the line, which would spoil the rename, so the show is
    // replaced.
    fresh_show();
    handle(Msg::SingerRenameRequested{"Sam", "dj ray", c.told}, c.link);
    auto renamed = nlohmann::json::parse(answers().back());
    EXPECT_EQ(renamed["type"], "rename_result");
    // A refused rename gets no substitute number: Sam is turned down and told the reason.
    EXPECT_EQ(renamed["accepted"], c.keeps) << renamed;
    if (!c.keeps) {
      EXPECT_EQ(renamed["reason"], "That stage name is reserved by a host on this rig");
    }
  }
}

TEST_F(ServerMessages, EveryNumberTakenMeansTheCheckInFailsRatherThanLoopingForever) {
  auto reserved = app_->states().get<ReservedNames>();
  {
    std::lock_guard lock(reserved->mutex);
    reserved->names = {"Ann"};
  }
  // Fills Ann1 to Ann999, the whole range a replacement number is drawn from.
  for (int n = 1; n <= 999; ++n) add_singer("Ann" + std::to_string(n));
  handle(Msg::CheckInRequested{"Ann"});
  // The name goes back unchanged with slot 0, and no rename_result comes before it.
  EXPECT_EQ(answers(), std::vector<std::string>{"{\"type\":\"check_in_result\",\"singer_name\":\"Ann\",\"accepted\":"
                                                "false,\"slot\":0,\"message\":\"Check-in failed \u2014 see the host\"}"});
  EXPECT_TRUE(events("singer-checked-in").empty());
}

TEST_F(ServerMessages, PausesRenamesApplauseAndPresence) {
  const auto ann = add_singer("Ann");
  queue(ann, "Toto", "Africa");
  handle(Msg::SingerPaused{"ann"});
  // The event repeats the name as the phone wrote it, not as the line holds it.
  EXPECT_EQ(events("singer-paused"), std::vector<std::string>{"\"ann\""});
  handle(Msg::SingerUnpaused{"Ann"});
  EXPECT_EQ(events("singer-unpaused").size(), 1u);
  handle(Msg::SingerRenameRequested{"Ann", "  Annie "});
  EXPECT_EQ(events("singer-renamed"), std::vector<std::string>{"{\"new_name\":\"Annie\",\"old_name\":\"Ann\"}"});
  handle(Msg::ApplauseReceived{});
  // Applause before a turn is announced but not counted; that is why applause-received reaches 2
  // below with one applause-count.
  EXPECT_TRUE(events("applause-count").empty());
  {
    std::lock_guard lock(show_->mutex);
    ASSERT_TRUE(show_->show.line.start_turn().ok());
    // The counter is at its top: one more clap must leave 4294967295, not wrap to 0.
    show_->show.current_applause = UINT32_MAX;
  }
  handle(Msg::ApplauseReceived{});
  EXPECT_EQ(events("applause-count"), std::vector<std::string>{"4294967295"});
  EXPECT_EQ(events("applause-received").size(), 2u);
  handle(Msg::CheckInRequested{"Annie"});
  handle(Msg::SingerPresence{"Annie", "beyond"});
  std::lock_guard lock(show_->mutex);
  // Looked up by the id from before the rename: the new name still belongs to the same singer.
  EXPECT_EQ(show_->show.presence.at(ann).state, "beyond");
  EXPECT_EQ(show_->show.line.entry(ann)->name, "Annie");
}

TEST_F(ServerMessages, PhonesNeverFindABlockedSongButTheHostsRemoteDoes) {
  {
    std::lock_guard lock(show_->mutex);
    show_->show.blocked_songs[song_key("Toto", "Africa")] = "Toto - Africa";
  }
  handle(Msg::BrowseLibraryForwarded{"r1", "Ann", "", 0, 500});
  // Each search is awaited before the next is sent, so sent[0] is surely the browse.
  auto sent = awaited_answers(1);
  handle(Msg::RemoteSearchSongsRequested{"", 0, 0, "r2"});
  for (auto& text : awaited_answers(1)) sent.push_back(text);
  ASSERT_EQ(sent.size(), 2u);
  auto browse = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(browse["type"], "library_results");
  EXPECT_EQ(browse["page"], 1);
  for (const auto& s : browse["songs"]) EXPECT_NE(s["title"], "Africa");
  // The total still counts the blocked song, so 5 is reported while 4 songs are listed.
  EXPECT_EQ(browse["total_count"], 5);
  EXPECT_EQ(browse["songs"].size(), 4u);
  auto remote = nlohmann::json::parse(sent[1]);
  EXPECT_EQ(remote["type"], "remote_search_results");
  EXPECT_EQ(remote["songs"].size(), 1u);  // page size 0 is one song
  EXPECT_EQ(remote["has_more"], true);
  handle(Msg::BrowseLibraryForwarded{"r3", "Ann", "africa", 1, 10});
  EXPECT_EQ(nlohmann::json::parse(awaited_answers(1).at(0))["songs"], nlohmann::json::array());
}

// A burst of searches from many phones: each is answered once, with its own request id
// and its own query's songs, although they run side by side on pooled connections.
TEST_F(ServerMessages, ABurstOfSearchesIsAnsweredOncePerRequestWithItsOwnSongs) {
  constexpr int kSearches = 40;
  for (int i = 0; i < kSearches; ++i)
    handle(Msg::BrowseLibraryForwarded{"r" + std::to_string(i), "Ann", i % 2 ? "africa" : "", 1, 10});
  // Answers may come in any order, so they are matched by request id; a second answer to one id
  // fails the emplace.
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& text : awaited_answers(kSearches)) {
    auto answer = nlohmann::json::parse(text);
    EXPECT_TRUE(by_id.emplace(answer["request_id"].get<std::string>(), answer).second);
  }
  ASSERT_EQ(by_id.size(), size_t{kSearches});
  for (int i = 0; i < kSearches; ++i) {
    const auto& answer = by_id.at("r" + std::to_string(i));
    // Odd searches ask for "africa" and find 1, even ones ask for everything and find 5, so
    // answers swapped between neighbours show up.
    EXPECT_EQ(answer["total_count"], i % 2 ? 1 : 5) << i;
  }
  auto db = app_->states().get<DbState>();
  // At most one open connection per read thread, however many searches wait. The lower bound shows
  // the pool was used at all; an idle one would pass the first check with 0.
  EXPECT_LE(db->readers().peak_open_count(), AsyncRuntime::kCatalogReadThreads);
  EXPECT_GE(db->readers().peak_open_count(), 1u);
}

}  // namespace
}  // namespace tunevane::app::testing
