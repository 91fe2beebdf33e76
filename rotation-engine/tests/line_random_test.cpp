// Seeded random sequences of line operations. After every step the line's invariants must
// hold, a failed operation must have changed nothing, restoring the stored line must give
// the same line, a turn started, taken back and started again must be the same turn, a
// completed turn must have reset its performers' strikes and marks, and a settled line
// must be as the settling pass leaves it. Now and then a damaged copy of the line is
// restored and must come back sound.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/line_views.hpp"
#include "rotation-engine/presence_watch.hpp"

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
    // The host may move the performing slot away from the front; it must stay in the line.
    const Turn& t = *line.in_progress;
    if (!t.kind.group_id && t.performers.size() != 1) return "a solo turn without one performer";
    if (std::none_of(line.slots.begin(), line.slots.end(), [&](const Slot& s) { return sings_turn(s, t); }))
      return "the performing slot is not in the line";
  }
  return {};
}

bool is_pending_member(const Line& line, const SingerId& singer) {
  return std::any_of(line.pending_groups.begin(), line.pending_groups.end(), [&](const PendingGroup& g) {
    return std::find(g.members.begin(), g.members.end(), singer) != g.members.end();
  });
}

bool has_solo_song(const Line& line, const LineEntry& e) {
  return std::any_of(e.pocket.begin(), e.pocket.end(), [&](const LineSong& s) { return !line.is_group_marker(s); });
}

// Returns the first rule of a settled line that does not hold, or an empty text: no seat
// left in the line with nothing but group songs to wait for, none left waiting that has
// something to sing, no empty seat kept when automatic removal is on, and a second
// settling pass that changes nothing.
std::string unsettled(const Line& line) {
  auto performing = [&](const SingerId& s) {
    return line.in_progress && std::find(line.in_progress->performers.begin(), line.in_progress->performers.end(),
                                         s) != line.in_progress->performers.end();
  };
  for (const auto& slot : line.slots) {
    if (!slot.is_seat()) continue;
    const LineEntry& e = slot.as_seat().entry;
    if (e.paused || performing(e.singer)) continue;
    if (!e.pocket.empty() && !has_solo_song(line, e)) return "a seat with only group songs left in the line";
    if (e.pocket.empty() && is_pending_member(line, e.singer)) return "an empty seat of a group member left in the line";
    if (line.auto_remove_empty && e.pocket.empty() && !line.awaits_incoming_request(e))
      return "an empty seat left in the line under automatic removal";
  }
  for (const auto& slot : line.pause_queue) {
    if (!slot.is_seat() || slot.as_seat().entry.paused) continue;
    const LineEntry& e = slot.as_seat().entry;
    if (has_solo_song(line, e)) return "a waiting seat with a song of its own left in the pause queue";
    if (e.pocket.empty() && !is_pending_member(line, e.singer)) return "a seat left waiting for no group song";
  }
  Line again = line;
  again.normalize();
  if (!(again == line)) return "a second settling pass changed the line";
  return {};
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
        ASSERT_EQ(show_, after_failure_ ? *after_failure_ : before) << "a failed operation changed the show";
        failed_ = false;
      }
      after_failure_.reset();
      std::string broken = broken_invariant(show_.line);
      ASSERT_TRUE(broken.empty()) << broken;
      ASSERT_EQ(Line::from_snapshot(show_.line), show_.line) << "restoring the stored line changed it";
      if (step % 25 == 0) restore_damaged();
      if (settled_) {
        // A settled line has seated every group song that could be seated.
        for (const auto& g : show_.line.pending_groups)
          ASSERT_FALSE(show_.line.group_eligibility(g).empty()) << "a seatable group song left waiting";
        // Starting a turn ends without a settling pass, and a call that changed nothing
        // shows the line as the step before left it.
        if (!turn_started_ && !(show_.line == before.line)) {
          std::string loose = unsettled(show_.line);
          ASSERT_TRUE(loose.empty()) << loose;
        }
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
    turn_started_ = false;
    const size_t singers = every_entry(line).ids.size();
    switch (pick(22)) {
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
        turn_started_ = true;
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
        settled_ = true;
        if (e && e->paused) {
          note(line.unpause_singer(s));
          return "unpause";
        }
        note(show_.pause(s, now_));
        settled_ = !failed_;
        return "pause";
      }
      case 15: {
        SingerId s = some_singer();
        size_t to = pick(line.slots.size() + 2);
        Line returned = line;
        returned.return_from_idle(s);
        note(line.move_singer(s, to));
        // The return from the idle singers stands when the move itself fails.
        if (failed_) {
          after_failure_ = show_;
          after_failure_->line = std::move(returned);
        }
        settled_ = !failed_;
        return "move singer";
      }
      case 16:
        return reservations();
      case 17:
        return place_request();
      case 18: {
        SingerId survivor = some_singer();
        SingerId absorbed = chance(0.1) ? survivor : some_singer();
        note(show_.merge_entries(survivor, absorbed));
        settled_ = !failed_;
        return "merge singers";
      }
      case 19:
        return look();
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
      case 3:
        return reservations();
      default:
        note(line.link_incoming_identity(some_singer()));
        return "link identity";
    }
  }

  // A remote request naming singers of the line (or nobody) starts, is refreshed or ends.
  std::string reservations() {
    Line& line = show_.line;
    std::string key = "res" + std::to_string(pick(6));
    if (line.incoming_reservations.contains(key) && chance(0.4)) {
      line.release_incoming_request(key);
      return "release reservation";
    }
    std::vector<std::string> names;
    for (size_t n = pick(3); n > 0; --n) {
      const LineEntry* e = line.entry(some_singer());
      names.push_back(e ? (chance(0.5) ? " " + e->name + " " : e->name) : "nobody");
    }
    line.sync_incoming_request(key, names);
    return "sync reservation";
  }

  std::string place_request() {
    Line& line = show_.line;
    std::string key = "res" + std::to_string(pick(7));
    std::vector<SingerId> singers{some_singer()};
    if (chance(0.3))
      for (size_t n = 1 + pick(3); n > 0; --n) singers.push_back(some_singer());
    auto placed = line.place_incoming_request(key, singers, new_song());
    note(placed);
    settled_ = !failed_;
    if (placed.ok()) {
      // Placing again queues nothing.
      const Line once = line;
      auto again = line.place_incoming_request(key, {some_singer()}, new_song());
      EXPECT_TRUE(again.ok());
      if (again.ok()) {
        EXPECT_EQ(*again, *placed);
      }
      EXPECT_EQ(line, once);
    }
    return "place request";
  }

  // The read-only views, the duplicate check and the presence pass.
  std::string look() {
    now_ += std::chrono::seconds(pick(1200));
    if (chance(0.3)) {
      SingerId s = some_singer();
      show_.presence[s] = PresenceRecord{chance(0.7) ? "beyond" : "within", now_, false};
    }
    const size_t expired_before = show_.pause_expired.size();
    PresenceReport report = watch_presence(show_, now_);
    EXPECT_LE(report.expired_names.size(), show_.pause_expired.size() - expired_before);
    EXPECT_TRUE(watch_presence(show_, now_).empty()) << "everything is reported once";

    const Line& line = show_.line;
    LineViewContext rows(show_, nullptr);
    const auto views = line_view(line);
    const auto waits = estimate_wait_secs(line, nullptr, 0).waits;
    EXPECT_EQ(waits.size(), line.slots.size());
    for (size_t i = 0; i < views.size(); ++i) {
      const Turn* current = line.in_progress && sings_turn(line.slots[i], *line.in_progress) ? &*line.in_progress : nullptr;
      LineSlotView row = rows.build(views[i], current, waits[i]);
      EXPECT_EQ(row.singer_ids.size(), line.slots[i].entries().size());
      EXPECT_EQ(row.night_applause.size(), row.singer_ids.size());
    }
    EXPECT_EQ(line.singer_rows().size(), every_entry(line).ids.size());
    if (line.in_progress) {
      EXPECT_TRUE(show_.is_duplicate_song(line.in_progress->song.song_id, now_));
    }
    return "look";
  }

  // A stored line damaged in one of the ways a bad file could hold must restore into a
  // sound line that turns can run on.
  void restore_damaged() {
    Line damaged = show_.line;
    std::vector<Slot>* lists[] = {&damaged.slots, &damaged.pause_queue, &damaged.idle_singers};
    switch (pick(8)) {
      case 0:
        if (!damaged.slots.empty()) damaged.slots.push_back(damaged.slots[pick(damaged.slots.size())]);
        break;
      case 1:
        for (auto* list : lists)
          for (auto& slot : *list)
            if (slot.is_block()) slot.as_block().seats.resize(pick(2));
        break;
      case 2:
        if (damaged.in_progress) damaged.in_progress->performers.clear();
        break;
      case 3:
        for (auto& g : damaged.pending_groups) g.members.push_back(g.members.front());
        break;
      case 4:
        // Lone seats join a block, so a block may hold more than four.
        if (auto b = std::find_if(damaged.slots.begin(), damaged.slots.end(), [](const Slot& s) { return s.is_block(); });
            b != damaged.slots.end()) {
          Block grown = b->as_block();
          damaged.slots.erase(b);
          for (size_t n = 1 + pick(3); n > 0; --n) {
            auto seat = std::find_if(damaged.slots.begin(), damaged.slots.end(), [](const Slot& s) { return s.is_seat(); });
            if (seat == damaged.slots.end()) break;
            grown.seats.push_back(std::move(seat->as_seat().entry));
            damaged.slots.erase(seat);
          }
          if (chance(0.5)) grown.seats.push_back(grown.seats.front());
          damaged.slots.insert(damaged.slots.begin() + static_cast<ptrdiff_t>(pick(damaged.slots.size() + 1)),
                               Slot(std::move(grown)));
        }
        break;
      case 5:
        // Pending groups name more singers of the line, some of them holding the marker.
        for (auto& g : damaged.pending_groups)
          for (size_t n = 1 + pick(4); n > 0; --n) {
            SingerId extra = some_singer();
            g.members.push_back(extra);
            LineEntry* e = damaged.entry(extra);
            if (!e || !chance(0.5)) continue;
            if (std::none_of(e->pocket.begin(), e->pocket.end(), [&](const LineSong& s) { return s.request_id == g.id; }))
              e->pocket.push_back(g.song);
          }
        break;
      case 6:
        for (auto* list : lists)
          for (auto& slot : *list)
            if (slot.is_block()) slot.as_block().seats.push_back(slot.as_block().seats.back());
        break;
      default:
        if (!damaged.slots.empty() && damaged.slots.front().is_block())
          damaged.idle_singers.push_back(damaged.slots.front());
        break;
    }
    std::vector<SingerId> stored = every_entry(damaged).ids;
    std::sort(stored.begin(), stored.end());
    stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
    Line restored = Line::from_snapshot(std::move(damaged));
    std::string broken = broken_invariant(restored);
    EXPECT_TRUE(broken.empty()) << "restored damaged line: " << broken;
    std::vector<SingerId> kept = every_entry(restored).ids;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, stored) << "restoring a damaged line lost or added a singer";
    if (restored.in_progress) (void)restored.cancel_turn();
    for (int turn = 0; turn < 5; ++turn) {
      auto started = restored.start_turn();
      EXPECT_TRUE(started.ok());
      if (!started.ok() || !started->turn) break;
      EXPECT_TRUE(restored.complete_turn().ok());
    }
    EXPECT_TRUE(broken_invariant(restored).empty()) << broken_invariant(restored);
  }

  std::mt19937 rng_;
  LineShow show_;
  UtcTime now_ = UtcTime(std::chrono::hours(24 * 365 * 50));
  std::optional<LineShow> after_failure_;
  uint32_t songs_ = 0;
  uint32_t ids_ = 0;
  bool failed_ = false;
  bool settled_ = false;  // the step ended with a settling pass
  bool turn_started_ = false;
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
