// The held remote requests kept in step with the line's book of them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host-app/persistence/pending_request_values.hpp"

namespace tunevane::app::persistence {
namespace {

using nlohmann::json;
using List = std::vector<json>;

json req(const std::string& key, const std::string& name, int tag = 0) {
  return json{{"rotation_reservation_id", key}, {"key", key}, {"singer_name", name}, {"assignTo", name}, {"tag", tag}};
}

struct Fixture {
  rotation::LineShow show;
  List pending;

  void apply(List incoming) { apply_pending_request_values(show, pending, std::move(incoming)); }
  bool reserved(const std::string& key) const { return show.line.incoming_reservations.contains(key); }
};

TEST(PendingRequestValues, RequestKeysAndNames) {
  EXPECT_EQ(request_key_of(json{{"rotation_reservation_id", "r"}, {"key", "k"}}), "r");
  EXPECT_EQ(request_key_of(json{{"key", "k"}}), "k");
  EXPECT_EQ(request_key_of(json{{"rotation_reservation_id", 7}, {"key", "k"}}), std::nullopt)
      << "a reservation id that is no string does not fall back to the key";
  EXPECT_EQ(request_key_of(json{{"key", nullptr}}), std::nullopt);
  EXPECT_EQ(request_key_of(json::array({"k"})), std::nullopt);
  EXPECT_EQ(request_key_of(json("k")), std::nullopt);
  EXPECT_EQ(candidate_names_of(json{{"singer_name", "A"}, {"assignTo", "A"}, {"singer_names", {"A", 5, "B"}}}),
            (std::vector<std::string>{"A", "A", "A", "B"}));
  EXPECT_EQ(candidate_names_of(json{{"singer_name", 1}, {"assignTo", nullptr}, {"singer_names", "C"}}),
            std::vector<std::string>{});
}

TEST(PendingRequestValues, TheFrontEndsListLessWhatIsSettledThenWhatIsStillAwaited) {
  Fixture f;
  f.apply({req("k1", "Ann", 1), req("k2", "Bob", 1), req("k3", "Cy", 1), json("loose"), json{{"note", "x"}}});
  EXPECT_EQ(f.pending.size(), 5u) << "values without a key stay when they come in";
  f.show.line.release_incoming_request("k2");

  // The front end sends k3 (changed) and a new k4, and leaves k1 out.
  f.apply({req("k3", "Cy", 2), req("k4", "Dee", 2)});
  EXPECT_EQ(f.pending, (List{req("k3", "Cy", 2), req("k4", "Dee", 2), req("k1", "Ann", 1)}))
      << "k2 is settled, the loose values were only stored, k1 is still awaited and comes last";
  EXPECT_TRUE(f.reserved("k4"));

  // An empty sync keeps what is awaited, in its order.
  f.apply({});
  EXPECT_EQ(f.pending, (List{req("k3", "Cy", 2), req("k4", "Dee", 2), req("k1", "Ann", 1)}));

  // A settled key never comes back, from either side.
  f.show.line.release_incoming_request("k3");
  f.apply({req("k3", "Cy", 3)});
  EXPECT_EQ(f.pending, (List{req("k4", "Dee", 2), req("k1", "Ann", 1)}));
  EXPECT_FALSE(f.reserved("k3"));
}

TEST(PendingRequestValues, KeysThatAreNoStringsAndRepeatedKeys) {
  Fixture f;
  const json odd = json{{"rotation_reservation_id", 7}, {"key", "k9"}, {"singer_name", "Ann"}};
  const json key_only = json{{"key", "k5"}, {"singer_names", {"Bob"}}};
  f.apply({odd, key_only, req("k6", "Cy", 1), req("k6", "Dee", 2)});
  EXPECT_FALSE(f.reserved("k9")) << "not registered under its key";
  EXPECT_TRUE(f.reserved("k5"));
  EXPECT_TRUE(f.reserved("k6"));
  EXPECT_EQ(f.pending, (List{odd, key_only, req("k6", "Cy", 1), req("k6", "Dee", 2)}))
      << "both values of one key stay; the odd one stays as it came";

  // The later registration's names win in the line.
  Fixture g;
  g.apply({req("k6", "Cy"), req("k6", "Dee")});
  ASSERT_TRUE(g.reserved("k6"));
  std::vector<std::string> names = g.show.line.incoming_reservations.at("k6");
  EXPECT_TRUE(std::find(names.begin(), names.end(), "dee") != names.end()) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "cy") == names.end()) << ::testing::PrintToString(names);

  // Old values whose key is already in the list are not added a second time.
  g.apply({req("k6", "Eve", 3)});
  EXPECT_EQ(g.pending, (List{req("k6", "Eve", 3)}));
}

TEST(PendingRequestValues, WithNothingAwaitedEveryKeyedValueGoes) {
  Fixture f;
  f.apply({req("k1", "Ann")});
  f.show.line.release_incoming_request("k1");
  f.apply({req("k1", "Ann"), json{{"key", 3}}});
  EXPECT_EQ(f.pending, (List{json{{"key", 3}}}));
}

TEST(PendingRequestValues, AnArrivingRequestJoinsTheEndAndLeavesTheHeldOnesAsTheyAre) {
  Fixture f;
  f.apply({req("k1", "Ann", 1), req("k2", "Bob", 1), json("loose")});
  f.show.line.release_incoming_request("k2");

  append_pending_request(f.show, f.pending, req("k3", "Cy", 1));
  EXPECT_EQ(f.pending, (List{req("k1", "Ann", 1), req("k2", "Bob", 1), json("loose"), req("k3", "Cy", 1)}));
  EXPECT_TRUE(f.reserved("k3"));

  // A key the line has settled is not waited for again; a value without a key is kept.
  append_pending_request(f.show, f.pending, req("k2", "Bob", 2));
  append_pending_request(f.show, f.pending, json{{"note", "x"}});
  EXPECT_EQ(f.pending, (List{req("k1", "Ann", 1), req("k2", "Bob", 1), json("loose"), req("k3", "Cy", 1),
                             json{{"note", "x"}}}));
  EXPECT_FALSE(f.reserved("k2"));
}

TEST(PendingRequestValues, RestoreSettlesReservationsNoStoredRequestNames) {
  Fixture f;
  f.apply({req("kept", "Ann"), req("orphan", "Bob"), req("odd", "Cy")});
  // What the file holds: "kept" twice, "odd" under a reservation id that is no string,
  // and nothing for "orphan".
  List stored{req("kept", "Ann", 1), req("kept", "Ann", 2),
              json{{"rotation_reservation_id", false}, {"key", "odd"}, {"singer_name", "Cy"}}, json(42)};
  restore_pending_requests(f.show, stored);
  EXPECT_TRUE(f.reserved("kept"));
  EXPECT_FALSE(f.reserved("orphan"));
  EXPECT_FALSE(f.reserved("odd"));
  EXPECT_TRUE(f.show.line.settled_reservations.contains("orphan"));
  EXPECT_TRUE(f.show.line.settled_reservations.contains("odd"));
  EXPECT_EQ(stored, (List{req("kept", "Ann", 1), req("kept", "Ann", 2),
                          json{{"rotation_reservation_id", false}, {"key", "odd"}, {"singer_name", "Cy"}}, json(42)}))
      << "the stored list itself is kept, both copies of one key included";
}

}  // namespace
}  // namespace tunevane::app::persistence
