// The reservation book of remote requests: sync, release, arrival order and placing.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Follows a remote request by its key through the line's reservation book. A sync gives a new key
// a sequence number and a request id, stores the folded names and binds those it can to singers,
// bringing idle ones back. Placing then queues the song under the delivery's request id, and
// release moves the key from incoming_reservations to settled_reservations. The delivery outlives
// the release, which is how a repeated placing can still be answered. The line built here names
// its first singer Alice, so that case folding shows.
Line three_singers() {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})});
  line.slots[0].as_seat().entry.name = "Alice";
  return line;
}

TEST(LineIncoming, ReservationBookSteps) {
  // Each step runs on the line the previous one left.
  struct Step {
    const char* what;
    enum { Sync, Release } op;
    const char* key;
    std::vector<std::string> names;
    // Only a key seen for the first time takes a number. Repeated syncs and releases leave the
    // counter alone, so r1, r2 and r3 get 1, 2 and 3.
    uint64_t next_after;
    bool pending_after;
    bool settled_after;
  };
  const Step steps[] = {
      {"first request", Step::Sync, "r1", {"  ALICE "}, 1, true, false},
      {"same key again", Step::Sync, "r1", {"alice", "bob"}, 1, true, false},
      {"second request", Step::Sync, "r2", {"nobody"}, 2, true, false},
      {"release", Step::Release, "r1", {}, 2, false, true},
      {"sync of a released key", Step::Sync, "r1", {"alice"}, 2, false, true},
      {"release of an unknown key", Step::Release, "r9", {}, 2, false, true},
      {"third request", Step::Sync, "r3", {}, 3, true, false},
  };
  Line line = three_singers();
  // Kept outside the loop, because r1 is synced again and released in later steps and must still
  // have this id at the end.
  RequestId first_id;
  for (const auto& s : steps) {
    if (s.op == Step::Sync) line.sync_incoming_request(s.key, s.names);
    else line.release_incoming_request(s.key);
    EXPECT_EQ(line.incoming_order.next, s.next_after) << s.what;
    EXPECT_EQ(line.incoming_reservations.contains(s.key), s.pending_after) << s.what;
    EXPECT_EQ(line.settled_reservations.contains(s.key), s.settled_after) << s.what;
    // A key is either pending or settled after each step, or in neither book if it was never
    // synced.
    EXPECT_FALSE(line.incoming_reservations.contains(s.key) && line.settled_reservations.contains(s.key));
    // The field is a char pointer, so it is wrapped in a string to compare the text and not the
    // address.
    if (std::string(s.what) == "first request") first_id = line.incoming_order.deliveries.at("r1").request_id;
  }
  // Deliveries are kept, with their first sequence and request id.
  EXPECT_EQ(line.incoming_order.deliveries.at("r1").sequence, 1u);
  EXPECT_EQ(line.incoming_order.deliveries.at("r1").request_id, first_id);
  EXPECT_EQ(line.incoming_order.deliveries.at("r2").sequence, 2u);
  EXPECT_EQ(line.incoming_order.deliveries.at("r3").sequence, 3u);
  // Release drops the name bindings, while the delivery checked above stays.
  EXPECT_FALSE(line.incoming_identities.contains("r1"));
}

TEST(LineIncoming, NamesAreFoldedAndBoundOnce) {
  Line line = three_singers();
  line.sync_incoming_request("r1", {" Alice\t", "B"});
  // Folding trims blanks and tabs at both ends and lowers the case, and the names keep the order
  // of the request.
  EXPECT_EQ(line.incoming_reservations.at("r1"), (std::vector<std::string>{"alice", "b"}));
  EXPECT_EQ(line.incoming_identities.at("r1"),
            (std::map<std::string, SingerId>{{"alice", sid('A')}, {"b", sid('B')}}));

  // Another singer with the same folded name does not take the binding over.
  line.slots.push_back(Slot::seat(singer('D', {song(4)})));
  // D's name now folds to "alice" as well. The binding is then tried from both sides, by another
  // sync of the request and by linking the singer, and A keeps it both times.
  line.slots.back().as_seat().entry.name = "ALICE";
  line.sync_incoming_request("r1", {"alice", "b"});
  EXPECT_EQ(line.incoming_identities.at("r1").at("alice"), sid('A'));
  ASSERT_TRUE(line.link_incoming_identity(sid('D')).ok());
  EXPECT_EQ(line.incoming_identities.at("r1").at("alice"), sid('A'));
}

TEST(LineIncoming, IdleSingersNamedByARequestComeBackAndReleaseLetsThemGo) {
  Line line = three_singers();
  line.auto_remove_empty = true;
  line.idle_singers = seats({singer('I')});
  line.sync_incoming_request("r1", {"i"});
  EXPECT_EQ(order(line.slots), "Alice B C I");
  EXPECT_TRUE(line.idle_singers.empty());
  line.normalize();
  EXPECT_EQ(order(line.slots), "Alice B C I") << "held for the request";

  line.release_incoming_request("r1");
  EXPECT_EQ(order(line.slots), "Alice B C");
  EXPECT_EQ(order(line.idle_singers), "I");
}

// A sync of many requests binds each name as a sync of each request alone would: to the
// first entry of that folded name (slots, then the pause queue, then the idle singers),
// as the line stands once the requests before it came back from idle.
TEST(LineIncoming, ASyncOfManyBindsAsEachRequestAloneWould) {
  auto named = [](LineEntry e, const char* name) {
    e.name = name;
    return e;
  };
  Line start;
  // A and P share a folded name, as do Q and L, and Z and X. Each pair tests one step of the
  // search: slots before the pause queue, the pause queue before the idle singers, and the order
  // among the idle.
  start.slots = seats({named(singer('A'), "Sam"), singer('B')});
  start.pause_queue = seats({paused(named(singer('P'), "sam ")), paused(named(singer('Q'), "Lee"))});
  start.idle_singers = seats({named(singer('Z'), "Kim"), named(singer('X'), "kim"), named(singer('L'), "LEE")});
  // r0 bound X before Z sat down beside it; its sync brings X back ahead of Z.
  start.sync_incoming_request("r0", {"unknown"});
  // Written by hand after the sync, because a sync of "kim" at this point would bind Z, who stands
  // ahead of X among the idle singers.
  start.incoming_identities["r0"] = {{"kim", sid('X')}};
  start.incoming_reservations["r0"] = {"kim"};

  // The order of these requests matters: r0 moves X into the line before r1 looks for the same
  // name. r2 comes twice, to show what a later sync replaces and what it keeps.
  const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
      {"r0", {"Kim"}},
      {"r1", {" KIM", "kim"}},
      {"r2", {"SAM", "b", "Sam"}},
      {"r3", {"lee"}},
      {"r4", {"nobody", ""}},
      {"r5", {}},
      {"r2", {"b"}},
  };
  Line batch = start;
  batch.sync_incoming_requests(requests);
  Line single = start;
  for (const auto& [key, names] : requests) single.sync_incoming_request(key, names);

  using Bound = std::map<std::string, SingerId>;
  EXPECT_EQ(batch.incoming_identities.at("r1"), (Bound{{"kim", sid('X')}})) << "X is back in the line by then";
  // The second sync of r2 names only "b", yet the binding of "sam" stays. Bindings add up, while
  // the reservation below holds just the latest names.
  EXPECT_EQ(batch.incoming_identities.at("r2"), (Bound{{"b", sid('B')}, {"sam", sid('A')}}));
  EXPECT_EQ(batch.incoming_identities.at("r3"), (Bound{{"lee", sid('Q')}})) << "the pause queue before the idle";
  // A request that matches nobody still has an entry, though an empty one. A missing entry would
  // make at() throw.
  EXPECT_EQ(batch.incoming_identities.at("r4"), Bound{});
  // Both spellings fold to "kim" and the repeat is kept in the reservation, while the binding map
  // can hold the name once.
  EXPECT_EQ(batch.incoming_reservations.at("r1"), (std::vector<std::string>{"kim", "kim"}));
  EXPECT_EQ(batch.incoming_reservations.at("r2"), std::vector<std::string>{"b"});
  // The helper prints names, so "Kim" is Z and "LEE" is L. X has left the idle list.
  EXPECT_EQ(order(batch.idle_singers), "Kim LEE") << "Z and L stay idle";

  EXPECT_EQ(batch.incoming_identities, single.incoming_identities);
  EXPECT_EQ(batch.incoming_reservations, single.incoming_reservations);
  EXPECT_EQ(order(batch.slots), order(single.slots));
  EXPECT_EQ(order(batch.pause_queue), order(single.pause_queue));
  EXPECT_EQ(order(batch.idle_singers), order(single.idle_singers));
  EXPECT_EQ(batch.incoming_order.next, single.incoming_order.next);
  for (const auto& [key, delivery] : batch.incoming_order.deliveries)
    EXPECT_EQ(delivery.sequence, single.incoming_order.deliveries.at(key).sequence) << key;
}

TEST(LineIncoming, PlacingARequest) {
  Line line = three_singers();
  // These four keys take the sequences 1 to 4, which makes r5 the fifth arrival.
  for (int i = 0; i < 4; ++i) line.sync_incoming_request("early" + std::to_string(i), {"nobody"});
  line.sync_incoming_request("r5", {"b"});
  ASSERT_EQ(line.incoming_order.deliveries.at("r5").sequence, 5u);
  const RequestId delivered = line.incoming_order.deliveries.at("r5").request_id;

  auto placed = line.place_incoming_request("r5", {sid('B')}, song(50));
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, delivered) << "the song takes the delivery's request id";
  // The arrival number is filed under the song's request id, because that is where
  // pocket_insert_index finds it when it orders a pocket.
  EXPECT_EQ(line.incoming_order.songs.at(delivered), 5u);
  EXPECT_TRUE(line.incoming_order.deliveries.at("r5").approved);
  EXPECT_EQ(line.entry(sid('B'))->pocket.back().request_id, delivered);
  EXPECT_TRUE(line.incoming_reservations.contains("r5")) << "the reservation stays until released";

  // Placing again answers the same id and queues nothing, even after the release.
  const Line once = line;
  line.release_incoming_request("r5");
  const Line released = line;
  // Another singer and another song are passed on purpose. An approved delivery is answered from
  // its record, before the settled state can refuse it, and the new arguments are ignored.
  auto again = line.place_incoming_request("r5", {sid('C')}, song(51));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, delivered);
  EXPECT_EQ(line, released);
  // B's own song 2 and the placed one make two songs.
  EXPECT_EQ(once.entry(sid('B'))->pocket.size(), 2u);
}

TEST(LineIncoming, PlacingRefusalsChangeNothing) {
  Line line = three_singers();
  line.sync_incoming_request("gone", {"b"});
  // This key is settled without ever having been placed, so there is no approved delivery to
  // answer with and placing is refused. A key that was never synced gets the same error.
  line.release_incoming_request("gone");
  line.sync_incoming_request("pending", {"b"});
  struct Case {
    const char* key;
    std::vector<SingerId> singers;
    LineError error;
  };
  // Two singers make the placing a group song, so naming A twice fails on the group size. The
  // pending reservation must survive such a refusal.
  const Case cases[] = {
      {"gone", {sid('B')}, LineError::incoming_request_settled()},
      {"never seen", {sid('B')}, LineError::incoming_request_settled()},
      {"pending", {sid('Z')}, LineError::unknown_singer()},
      {"pending", {sid('A'), sid('A')}, LineError::bad_group_size()},
  };
  for (const auto& c : cases) {
    const Line before = line;
    auto placed = line.place_incoming_request(c.key, c.singers, song(60));
    ASSERT_FALSE(placed.ok()) << c.key;
    EXPECT_EQ(placed.error(), c.error) << c.key;
    EXPECT_EQ(line, before) << c.key;
  }
}

TEST(LineIncoming, RequestWithoutADeliveryHasNoArrivalOrder) {
  Line line = three_singers();
  // The reservation is written directly, without a sync, so the key has no sequence number and no
  // request id of its own.
  line.incoming_reservations["manual"] = {"b"};
  auto placed = line.place_incoming_request("manual", {sid('B'), sid('C')}, song(70), "The Bs");
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, rid(70)) << "the caller's id";
  // Placing makes the delivery record itself, with sequence 0 for "no arrival" and approved set.
  // With no entry in songs, the song is ordered like one of the host's.
  EXPECT_EQ(line.incoming_order.deliveries.at("manual"), (OrderedDelivery{0, rid(70), true}));
  EXPECT_TRUE(line.incoming_order.songs.empty());
  ASSERT_EQ(line.pending_groups.size(), 1u);
  EXPECT_EQ(line.pending_groups[0].band_name, "The Bs");
}

TEST(LineIncoming, PendingRequestNamesLeavesOutTakenNames) {
  const std::map<std::string, SingerId> bound{{"ann", sid('A')}, {"bob", sid('B')}, {"cy", sid('C')}};
  // The names come out in the order of the map, sorted by name, with the taken ones left out.
  EXPECT_EQ(pending_request_names(bound, {"bob"}), (std::vector<std::string>{"ann", "cy"}));
  EXPECT_TRUE(pending_request_names(bound, {"ann", "bob", "cy"}).empty());
}

}  // namespace
}  // namespace tunevane::rotation
