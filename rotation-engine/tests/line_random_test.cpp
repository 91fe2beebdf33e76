// Seeded random sequences of line operations. After every step the line's invariants must
// hold, a failed operation must have changed nothing, a turn started, taken back and
// started again must be the same turn, and a completed turn must have reset its
// performers' strikes and marks.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using testing::numbered_uuid;

struct Every {
  std::vector<const LineEntry*> entries;
  std::vector<SingerId> ids;
};

Every every_entry(const Line& line) {
  Every out;
  for (const auto* list : {&line.slots, &line.pause_queue, &line.idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries()) {
        out.entries.push_back(&e);
        out.ids.push_back(e.singer);
      }
  return out;
}

bool distinct_sized(std::vector<SingerId> ids) {
  if (ids.size() < 2 || ids.size() > kMaxGroupSize) return false;
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Returns the first broken invariant, or an empty text.
std::string broken_invariant(const Line& line) {
  Every all = every_entry(line);
  std::vector<SingerId> sorted = all.ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return "a singer has two entries";
  for (const auto& slot : line.idle_singers)
    if (!slot.is_seat()) return "a block among the idle singers";
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const auto& slot : *list) {
      if (!slot.is_block()) continue;
      std::vector<SingerId> ids;
      for (const auto& e : slot.entries()) ids.push_back(e.singer);
      if (!distinct_sized(ids)) return "a block of the wrong size";
    }
  for (const auto& g : line.pending_groups) {
    if (!distinct_sized(g.members)) return "a pending group of the wrong size";
    if (g.id != g.song.request_id) return "a pending group whose id is not its song's";
    for (const auto& m : g.members) {
      const LineEntry* e = line.entry(m);
      if (!e) continue;
      bool marker = std::any_of(e->pocket.begin(), e->pocket.end(), [&](const LineSong& s) { return s.request_id == g.id; });
      if (!marker) return "a member without the group marker";
    }
  }
  if (line.in_progress) {
    const Turn& t = *line.in_progress;
    if (line.slots.empty()) return "a turn without its slot";
    const Slot& front = line.slots.front();
    if (t.kind.group_id) {
      if (!front.is_block() || front.as_block().id != *t.kind.group_id) return "the performing block is not in front";
    } else if (t.performers.size() != 1 || !front.is_seat_of(t.performers.front())) {
      return "the performing seat is not in front";
    }
  }
  return {};
}

// What the pause command does: flag the singer, move paused slots off the front, settle.
void pause(Line& line, const SingerId& singer) {
  line.entry(singer)->paused = true;
  line.take_paused_from_front();
  line.normalize();
}

// What unpausing does: a slot in the pause queue comes back at the restored place.
void unpause(Line& line, const SingerId& singer) {
  for (size_t i = 0; i < line.pause_queue.size(); ++i) {
    if (!line.pause_queue[i].holds(singer)) continue;
    Slot slot = std::move(line.pause_queue[i]);
    line.pause_queue.erase(line.pause_queue.begin() + static_cast<ptrdiff_t>(i));
    for (auto& e : slot.entries()) e.paused = false;
    size_t place = line.restored_insert_position();
    for (const auto& e : slot.entries())
      if (std::find(line.restored_from_pause.begin(), line.restored_from_pause.end(), e.singer) ==
          line.restored_from_pause.end())
        line.restored_from_pause.push_back(e.singer);
    line.slots.insert(line.slots.begin() + static_cast<ptrdiff_t>(place), std::move(slot));
    line.normalize();
    return;
  }
  line.entry(singer)->paused = false;
  line.normalize();
}

class RandomLine {
 public:
  explicit RandomLine(uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const LineShow before = show_;
      std::string what = one_step();
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      if (failed_) {
        ASSERT_EQ(show_, before) << "a failed operation changed the show";
        failed_ = false;
      }
      std::string broken = broken_invariant(show_.line);
      ASSERT_TRUE(broken.empty()) << broken;
      if (settled_) {
        // A settled line has seated every group song that could be seated.
        for (const auto& g : show_.line.pending_groups)
          ASSERT_FALSE(show_.line.group_eligibility(g).empty()) << "a seatable group song left waiting";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  LineSong new_song() {
    ++songs_;
    return LineSong{RequestId(numbered_uuid(2, songs_)), SongId(numbered_uuid(3, songs_ % 60)),
                    "song " + std::to_string(songs_)};
  }

  // Mostly singers of the line, sometimes one who never was or has left.
  SingerId some_singer() {
    Every all = every_entry(show_.line);
    if (all.ids.empty() || chance(0.05)) return SingerId(numbered_uuid(9, static_cast<uint32_t>(pick(1000))));
    return all.ids[pick(all.ids.size())];
  }

  RequestId some_request(const SingerId& singer) {
    const Line& line = show_.line;
    if (chance(0.3) && !line.pending_groups.empty()) return line.pending_groups[pick(line.pending_groups.size())].id;
    std::vector<RequestId> blocks;
    for (const auto& slot : line.slots)
      if (slot.is_block()) blocks.push_back(slot.as_block().id);
    if (chance(0.3) && !blocks.empty()) return blocks[pick(blocks.size())];
    if (const LineEntry* e = line.entry(singer); e && !e->pocket.empty() && chance(0.9))
      return e->pocket[pick(e->pocket.size())].request_id;
    return RequestId(numbered_uuid(8, static_cast<uint32_t>(pick(1000))));
  }

  template <typename R>
  void note(const R& result) {
    if (!result.ok()) failed_ = true;
  }

  std::string one_step() {
    Line& line = show_.line;
    settled_ = false;
    const size_t singers = every_entry(line).ids.size();
    switch (pick(16)) {
      case 0:
      case 1: {
        if (singers > 30) return "add singer skipped";
        static const char* names[] = {"Ann", " ann ", "Bob", "Cleo", "DEE", "dee", "Eli", "Fay", "Gus", "Hal"};
        std::string name = std::string(names[pick(10)]) + (chance(0.7) ? std::to_string(pick(30)) : "");
        ++ids_;
        show_.add_singer(name, SingerId(numbered_uuid(1, ids_)));
        return "add singer " + name;
      }
      case 2:
      case 3:
        note(line.queue_song(some_singer(), new_song()));
        settled_ = !failed_;
        return "queue song";
      case 4: {
        std::vector<SingerId> group;
        size_t n = pick(6);
        for (size_t i = 0; i < n; ++i) group.push_back(some_singer());
        auto band = chance(0.3) ? std::optional<std::string>("band") : std::nullopt;
        note(line.add_group_song(group, new_song(), band));
        settled_ = !failed_;
        return "add group song of " + std::to_string(n);
      }
      case 5: {
        SingerId s = some_singer();
        const LineEntry* e = line.entry(s);
        size_t len = e ? e->pocket.size() + 1 : 2;
        note(line.move_song(s, pick(len), pick(len)));
        return "move song";
      }
      case 6: {
        SingerId s = some_singer();
        note(line.remove_song(s, some_request(s)));
        return "remove song";
      }
      case 7: {
        SingerId s = some_singer();
        if (chance(0.5)) {
          // Mostly a real member of a real group song.
          RequestId group = some_request(s);
          if (const PendingGroup* g = line.pending_group(group); g && chance(0.8)) s = g->members[pick(g->members.size())];
          for (const auto& slot : line.slots)
            if (slot.is_block() && slot.as_block().id == group && chance(0.8))
              s = slot.as_block().seats[pick(slot.as_block().seats.size())].singer;
          note(line.leave_group_song(group, s));
          return "leave group song";
        }
        note(line.cancel_group_song(some_request(s)));
        return "cancel group song";
      }
      case 8: {
        if (singers < 8) return "remove singer skipped";
        auto r = line.remove_singer(some_singer());
        note(r);
        if (r.ok()) line.normalize();
        settled_ = r.ok();
        return "remove singer";
      }
      case 9:
      case 10: {
        std::string what = start();
        settled_ = !failed_;
        return what;
      }
      case 11:
      case 12: {
        std::string what = complete();
        settled_ = !failed_;
        return what;
      }
      case 13:
        note(line.cancel_turn());
        settled_ = !failed_;
        return "cancel turn";
      case 14: {
        SingerId s = some_singer();
        const LineEntry* e = line.entry(s);
        if (!e) return "pause skipped";
        bool performing = line.in_progress && std::count(line.in_progress->performers.begin(),
                                                         line.in_progress->performers.end(), s);
        settled_ = true;
        if (e->paused) {
          unpause(line, s);
          return "unpause";
        }
        if (performing) {
          settled_ = false;
          return "pause skipped";
        }
        pause(line, s);
        return "pause";
      }
      default:
        return settings();
    }
  }

  std::string start() {
    Line& line = show_.line;
    auto first = line.start_turn();
    note(first);
    if (!first.ok() || !first->turn || !chance(0.4)) return "start turn";
    // Taking the turn back and starting again must sing the same song with the same people.
    const Turn turn = *first->turn;
    EXPECT_TRUE(line.cancel_turn().ok());
    auto again = line.start_turn();
    EXPECT_TRUE(again.ok());
    if (again.ok()) {
      EXPECT_TRUE(again->turn.has_value());
      if (again->turn) {
        EXPECT_EQ(again->turn->song, turn.song);
        EXPECT_EQ(again->turn->performers, turn.performers);
      }
    }
    return "start, cancel, start";
  }

  std::string complete() {
    Line& line = show_.line;
    auto done = line.complete_turn();
    note(done);
    if (!done.ok()) return "complete turn";
    for (const auto& performer : done->performers) {
      const LineEntry* e = line.entry(performer);
      EXPECT_NE(e, nullptr);
      if (!e) continue;
      EXPECT_EQ(e->strikes, 0);
      EXPECT_FALSE(e->flagged_no_show);
      EXPECT_FALSE(e->paused);
      EXPECT_EQ(e->last_performed_turn, line.turns_completed);
      EXPECT_EQ(line.performed_turns.at(performer), line.turns_completed);
    }
    return "complete turn";
  }

  std::string settings() {
    Line& line = show_.line;
    switch (pick(5)) {
      case 0:
        line.auto_remove_empty = !line.auto_remove_empty;
        line.park_empty_seats();
        return "toggle automatic removal";
      case 1:
        line.join_policy = static_cast<JoinPolicy>(pick(3));
        line.alternation = Alternation{static_cast<uint8_t>(1 + pick(4)), chance(0.5)};
        return "join policy";
      case 2:
        line.guest_tax = static_cast<uint8_t>(pick(101));
        return "guest tax";
      case 3: {
        // A remote request naming a singer of the line (or nobody) starts or ends waiting.
        std::string key = "res" + std::to_string(pick(4));
        if (line.incoming_reservations.contains(key)) {
          line.incoming_reservations.erase(key);
          line.incoming_identities.erase(key);
          line.park_empty_seats();
          return "release reservation";
        }
        const LineEntry* e = line.entry(some_singer());
        line.incoming_reservations[key] = {e ? fold_name(e->name) : "nobody"};
        return "reserve";
      }
      default:
        note(line.link_incoming_identity(some_singer()));
        return "link identity";
    }
  }

  std::mt19937 rng_;
  LineShow show_;
  uint32_t songs_ = 0;
  uint32_t ids_ = 0;
  bool failed_ = false;
  bool settled_ = false;  // the step ended with a settling pass
};

TEST(LineRandom, InvariantsHoldAcrossRandomOperationSequences) {
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomLine(seed).run(3000);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tunevane::rotation
