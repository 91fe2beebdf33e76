// The automix plan and its undo through the dispatcher, on a catalog file made here:
// break tracks are small files with stored analyses (tempo, key, levels), so the planner
// sees real candidates and no analysis is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "host-app/automix/plan_commands.hpp"
#include "host-app/dj/library/dj_settings.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using catalog::DeckTrack;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs automix plans against deck 0's stored playlist and checks the order they write, the single
// undo that restores it, and that refused or failed calls leave the order alone. add_track turns a
// TrackSpec into a file, an analysis row and a playlist row. The tests then send commands through
// ok and error and read the outcome from the catalog, the recorded events and the undo slot in
// host_. A plan starts from the order stored at that moment, so tests that compare plans undo in
// between. The last two tests need no app and call undo_automix_plan and order_deck_rows directly.
struct TrackSpec {
  std::string name;
  std::string artist;
  double bpm;
  std::string key;
  uint8_t level;  // the rms bytes: energy = level / 255
};

class AutomixPlanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the app gets the shared event sink first, setup then works on the
    // temporary data directory, and only after that is the DJ state looked up.
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    host_ = app_->states().get<DjHostState>();
  }

  // The "data" part must stay the same as the directory given to setup, or the tests would read a
  // different catalog from the one the commands use.
  std::string db() const { return (dir_ / "data/karaoke_catalog.db").string(); }
  catalog::Connection conn() {
    auto c = catalog::open_catalog_db(db());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
  }

  // A file with a fresh analysis row, put on the break playlist in the order given.
  std::string add_track(const TrackSpec& t) {
    const fs::path path = dir_ / (t.name + ".mp3");
    // The stream is a temporary, closed at the end of this statement, so the size and time read
    // next belong to the finished file.
    std::ofstream(path) << t.name;
    auto stamp = catalog::stat_file_stamp(path.string());
    EXPECT_TRUE(stamp.ok());
    catalog::TrackAnalysis row;
    row.filepath = path.string();
    row.file_size = stamp->file_size;
    row.mtime = stamp->mtime;
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.duration_secs = 200;
    row.bpm = t.bpm;
    row.bpm_confidence = 0.9;
    row.beat_anchor_secs = 0.1;
    // Seconds per beat, kept consistent with the tempo: 120 BPM gives 0.5.
    row.beat_interval_secs = 60.0 / t.bpm;
    dj::WaveformStrip strip;
    // 200 * 50 is 10,000 bytes, 50 for each of the row's 200 seconds; change the duration and both
    // strips together. A constant level makes the energy the same throughout, for example 90 /
    // 255, about 0.35.
    strip.peaks.assign(200 * 50, t.level);
    strip.rms.assign(200 * 50, t.level);
    row.waveform_blob = strip.to_blob();
    row.key_camelot = t.key;
    catalog::Connection c = conn();
    EXPECT_TRUE(catalog::save_track_analysis(c, row).ok());
    playlist_.push_back(DeckTrack{path.string(), t.artist, t.name, "mp3"});
    // Writes the whole of playlist_, not just the new row, so each call also puts deck 0 back into
    // the order in which the tracks were added.
    EXPECT_TRUE(catalog::replace_deck_playlist(c, 0, playlist_).ok());
    return path.string();
  }
  void add_tracks(std::initializer_list<TrackSpec> specs) {
    for (const TrackSpec& t : specs) add_track(t);
  }
  // Six tracks: enough for the planner's draws to give different orders per seed.
  void add_mixed_set() {
    add_tracks({{"one", "Ann", 120, "8A", 90}, {"two", "Bob", 122, "8B", 200}, {"three", "Cat", 124, "9A", 150},
                {"four", "Dan", 100, "3B", 60}, {"five", "Eve", 126, "9B", 220}, {"six", "Fay", 118, "7A", 120}});
  }

  // Reads through a connection of its own, so it sees what has been committed to the catalog file
  // and not a list held in memory.
  std::vector<std::string> deck0() {
    catalog::Connection c = conn();
    auto rows = catalog::get_deck_playlist(c, 0);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const DeckTrack& t : *rows) out.push_back(t.filepath);
    return out;
  }
  // A missing key makes at() throw, which fails the test instead of giving a shorter list.
  static std::vector<std::string> plan_paths(const json& plan) {
    std::vector<std::string> out;
    for (const json& t : plan.at("tracks")) out.push_back(t.at("filepath").get<std::string>());
    return out;
  }
  // Counts updates for deck 0 only, whose payload is the JSON text 0. The count runs from the
  // start of the test, so later checks compare it with a value taken earlier.
  size_t playlist_events() const {
    size_t n = 0;
    for (const auto& e : events_->events())
      if (e.name == "deck-playlist-updated" && e.payload_json == "0") ++n;
    return n;
  }
  // Takes the slot's mutex itself, so callers must not already hold it.
  bool undo_saved() {
    std::lock_guard lock(host_->automix_undo_plan_mutex);
    return host_->automix_undo_plan.has_value();
  }

  json ok(const std::string& command, json args = json::object()) { return testing::call_ok(*app_, command, std::move(args)); }
  std::string error(const std::string& command, json args = json::object()) {
    return testing::call_error(*app_, command, std::move(args));
  }

  // Declared first and so destroyed last: the fixture lets go of the app and its state before the
  // directory object ends.
  TempDir dir_{"tunevane-automix-plan"};
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
  std::shared_ptr<DjHostState> host_;
  std::vector<DeckTrack> playlist_;
};

TEST_F(AutomixPlanCommands, APlanIsWrittenBackAndOneUndoPutsTheOldOrderBack) {
  add_mixed_set();
  const std::vector<std::string> before = deck0();
  const json plan = ok("automix_plan", {{"seed", "42"}});
  EXPECT_EQ(plan.at("seed"), "42");
  ASSERT_EQ(plan.at("tracks").size(), 6u);
  // One transition for each neighbouring pair: six tracks have five.
  EXPECT_EQ(plan.at("transitions").size(), 5u);
  EXPECT_EQ(plan.at("skipped"), json::array());
  EXPECT_EQ(deck0(), plan_paths(plan)) << "the playlist holds the planned order";
  // This depends on the seed, the set and the planner's draws together. If one of them changes,
  // the planned order could happen to equal the old one, and another seed would be needed here.
  EXPECT_NE(deck0(), before) << "seed 42 reorders this set";
  EXPECT_EQ(playlist_events(), 1u);

  EXPECT_TRUE(ok("automix_undo_plan").is_null());
  EXPECT_EQ(deck0(), before);
  EXPECT_EQ(playlist_events(), 2u);
  // The slot holds one order and the first undo used it up. The refused second undo must not
  // announce a playlist change either, so the count stays at 2.
  EXPECT_EQ(error("automix_undo_plan"), "Nothing to undo");
  EXPECT_EQ(playlist_events(), 2u);
}

TEST_F(AutomixPlanCommands, TheSameOrderSeedAndModeGiveTheSamePlan) {
  add_mixed_set();
  const json first = ok("automix_plan", {{"seed", "7"}, {"allowSameArtist", false}});
  // Puts the starting order back; without this the second plan would have a different input and
  // the comparison would prove nothing.
  ok("automix_undo_plan");
  EXPECT_EQ(ok("automix_plan", {{"seed", "7"}, {"allowSameArtist", false}}), first);
  // Planned again from the order the plan wrote, a set may come out otherwise: no
  // promise either way, but the answer is still the playlist's new order.
  const json again = ok("automix_plan", {{"seed", "7"}, {"allowSameArtist", false}});
  EXPECT_EQ(deck0(), plan_paths(again));
}

TEST_F(AutomixPlanCommands, SeedsAreReadAsTheHostTypesThemAndBadOnesChangeNothing) {
  add_mixed_set();
  const std::vector<std::string> before = deck0();
  const json reference = ok("automix_plan", {{"seed", "42"}});
  ok("automix_undo_plan");
  for (const char* text : {" 42 ", "+42", "\t42\n"}) {
    // The whole answer is compared, including its seed field, so " 42 " and "+42" must come back
    // as plain "42". Wrapping the text in json prints tabs and line breaks as escapes in a failure
    // message.
    EXPECT_EQ(ok("automix_plan", {{"seed", text}}), reference) << "seed " << json(text);
    ok("automix_undo_plan");
  }
  // This is 2^64 - 1, the largest unsigned 64-bit value. It travels as text because a reader that
  // keeps JSON numbers as doubles would round it to 2^64.
  EXPECT_EQ(ok("automix_plan", {{"seed", "18446744073709551615"}}).at("seed"), "18446744073709551615");
  ok("automix_undo_plan");

  const size_t events = playlist_events();
  // Covers a negative number, nothing, only blanks, a fraction, 2^64 (one past the range),
  // trailing text and a sign without digits.
  for (const char* text : {"-1", "", "   ", "4.2", "18446744073709551616", "42x", "+"}) {
    EXPECT_EQ(error("automix_plan", {{"seed", text}}), "Invalid seed") << "seed " << json(text);
  }
  EXPECT_EQ(deck0(), before);
  EXPECT_EQ(playlist_events(), events);
  // The last accepted plan was undone above, which emptied the slot; a refused seed must not fill
  // it again.
  EXPECT_FALSE(undo_saved());
}

TEST_F(AutomixPlanCommands, AStartTrackOpensThePlanWhateverTheSeed) {
  add_mixed_set();
  // The fourth track added, "four": at 100 BPM in 3B it stands apart from the others, which lie
  // between 118 and 126 BPM. playlist_ keeps the order of adding even while the stored rows are
  // reordered.
  const std::string start = playlist_[3].filepath;
  for (const char* seed : {"0", "42", "18446744073709551615"}) {
    const json plan = ok("automix_plan", {{"seed", seed}, {"startWith", start}});
    EXPECT_EQ(plan_paths(plan).at(0), start) << "seed " << seed;
    EXPECT_EQ(deck0().at(0), start);
    ok("automix_undo_plan");
  }
}

TEST_F(AutomixPlanCommands, WithoutASeedEachPlanGetsOneOfItsOwn) {
  add_mixed_set();
  const json a = ok("automix_plan");
  ok("automix_undo_plan");
  const json b = ok("automix_plan");
  // Checked with ASSERT because get<std::string>() on the next line throws for any other JSON
  // type.
  ASSERT_TRUE(a.at("seed").is_string());
  EXPECT_FALSE(a.at("seed").get<std::string>().empty());
  EXPECT_NE(a.at("seed"), b.at("seed"));
}

TEST_F(AutomixPlanCommands, AnEmptyPlaylistPlansNothingAndKeepsTheSavedOrder) {
  add_mixed_set();
  // Fills the undo slot, so that the test can see whether the later plan of an empty list leaves
  // it alone.
  ok("automix_plan", {{"seed", "1"}});
  {
    catalog::Connection c = conn();
    ASSERT_TRUE(catalog::replace_deck_playlist(c, 0, {}).ok());
  }
  const size_t events = playlist_events();
  const json empty = ok("automix_plan", {{"seed", "5"}});
  EXPECT_EQ(empty, json::parse(R"({"tracks":[],"transitions":[],"skipped":[],"seed":"5","skipped_reasons":[]})"));
  EXPECT_EQ(playlist_events(), events);
  ASSERT_TRUE(undo_saved());
  // Undo puts back the order rows it finds; none are left, so the list stays empty.
  ok("automix_undo_plan");
  EXPECT_TRUE(deck0().empty());
}

TEST_F(AutomixPlanCommands, UndoKeepsRowsAddedSinceThePlanAfterTheRestoredOnes) {
  add_mixed_set();
  const std::vector<std::string> before = deck0();
  ok("automix_plan", {{"seed", "3"}});
  const std::string late = add_track({"late", "Gus", 121, "8A", 100});
  ok("automix_undo_plan");
  std::vector<std::string> expected = before;
  expected.push_back(late);
  EXPECT_EQ(deck0(), expected);
}

TEST_F(AutomixPlanCommands, UnreadableFilesAreSkippedAndStayInThePlaylist) {
  add_mixed_set();
  // Only the file goes; its analysis row and its playlist row stay in the catalog, so a stored
  // analysis alone must not get a track into the plan.
  const std::string gone = playlist_[2].filepath;
  fs::remove(gone);
  const json plan = ok("automix_plan", {{"seed", "9"}});
  EXPECT_EQ(plan.at("skipped"), json::array({gone}));
  EXPECT_EQ(plan.at("skipped_reasons"), json::array({"not found: renamed, moved or deleted"}));
  EXPECT_EQ(plan.at("tracks").size(), 5u);
  std::vector<std::string> expected = plan_paths(plan);
  expected.push_back(gone);
  EXPECT_EQ(deck0(), expected);
}

// Ten tracks, six of one artist loud and four others at the calm start's energy: spreading
// the artist must open with one of the six, allowing repeats opens with a calm track.
TEST_F(AutomixPlanCommands, TheSameArtistSettingAndArgumentChooseTheMode) {
  // With six loud and four calm tracks, one artist repeat cannot be avoided. Opening loud, the
  // four calm ones split the six into five groups: one repeat. Opening calm leaves three to split
  // them into four groups: two repeats.
  for (int i = 0; i < 6; ++i) add_track({"loud" + std::to_string(i), "Loud Band feat. Guest", 128, "8A", 230});
  for (int i = 0; i < 4; ++i) add_track({"calm" + std::to_string(i), "Calm " + std::to_string(i), 100, "3B", 89});
  // Takes the arguments by value, so the seed goes into a copy, and undoes each plan so that every
  // case starts from the same stored order.
  auto opens_loud = [&](json args) {
    args["seed"] = "11";
    const json plan = ok("automix_plan", args);
    ok("automix_undo_plan");
    return plan.at("tracks").at(0).at("artist").get<std::string>() == "Loud Band feat. Guest";
  };
  struct Case {
    std::optional<std::string> setting;
    std::optional<bool> argument;
    bool spread;
  };
  // Of the stored texts, "true", "TRUE" and "1" allow repeats, while a leading blank, "yes" and
  // "2" leave the artists spread, as does no setting. The last two rows show the argument winning
  // over the setting in both directions.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {"true", std::nullopt, false}, {"TRUE", std::nullopt, false},
      {"1", std::nullopt, false},         {" true", std::nullopt, true}, {"yes", std::nullopt, true},
      {"2", std::nullopt, true},          {"true", false, true},         {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    // The setting outlives a case, so each one writes its own value first, including the cases
    // without one.
    ASSERT_TRUE(upsert_app_setting(db(), "automix_allow_same_artist", c.setting).ok());
    json args = json::object();
    if (c.argument) args["allowSameArtist"] = *c.argument;
    EXPECT_EQ(opens_loud(args), c.spread) << "setting " << c.setting.value_or("(none)") << ", argument "
                                          << (c.argument ? (*c.argument ? "true" : "false") : "(none)");
  }
}

TEST_F(AutomixPlanCommands, ARunningSetRefusesAPlanAndNothingChanges) {
  add_mixed_set();
  const std::vector<std::string> before = deck0();
  // Stands in for the check for a running set, so the refusal can be tested without starting a
  // runner.
  auto running = [](DjHostState&) { return true; };
  auto refused = build_automix_plan(*app_, host_, running, std::nullopt, 42, dj::PlanMode::spread_artists);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Stop Automix before re-planning the playlist");
  EXPECT_EQ(deck0(), before);
  EXPECT_FALSE(undo_saved());
  EXPECT_EQ(playlist_events(), 0u);
}

// The write-back takes the playlist's write lock before it reads: an edit that holds the
// lock while the write-back starts is read by it, not overwritten.
TEST_F(AutomixPlanCommands, AWriteBackDuringAnotherEditKeepsThatEditsTrack) {
  add_tracks({{"a", "Ann", 120, "8A", 100}, {"b", "Bob", 120, "8A", 100}, {"c", "Cat", 120, "8A", 100}});
  const std::string a = playlist_[0].filepath, b = playlist_[1].filepath, c = playlist_[2].filepath;
  const std::string d = (dir_ / "d.mp3").string();
  std::promise<Status> written;
  std::future<Status> write_back = written.get_future();
  std::thread writer;
  catalog::Connection edit_conn = conn();
  Status edit = catalog::edit_deck_playlist(edit_conn, 0, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    const std::vector<std::string> order{c, b, a};
    // Started inside the edit's callback, while the edit is still open. The thread gets its own
    // copy of the order, since the local one ends with the callback.
    writer = std::thread([&, order] { written.set_value(apply_playlist_order(*app_, order)); });
    // Without the lock the write-back reads the old list now and writes it after us.
    EXPECT_EQ(write_back.wait_for(300ms), std::future_status::timeout) << "the write-back waits for the edit";
    list.push_back(DeckTrack{d, "", "d", "mp3"});
    return list;
  });
  ASSERT_TRUE(edit.ok()) << edit.error();
  // Joined only after the edit has returned: the write-back cannot finish while the edit holds the
  // lock, so a join inside the callback would never end.
  writer.join();
  ASSERT_TRUE(write_back.get().ok());
  // The edit leaves a, b, c, d. The write-back names only c, b, a, so d follows them; a write-back
  // based on the list from before the edit would have lost d.
  EXPECT_EQ(deck0(), (std::vector<std::string>{c, b, a, d}));
}

TEST_F(AutomixPlanCommands, AFailedUndoKeepsTheSavedOrderForAnotherTry) {
  add_mixed_set();
  const std::vector<std::string> before = deck0();
  ok("automix_plan", {{"seed", "42"}});
  const std::vector<std::string> planned = deck0();
  catalog::Connection c = conn();
  // The trigger is stored in the catalog file, so it also acts on the app's own connections until
  // it is dropped. ABORT takes back only the failing statement; for the planned order to survive,
  // anything the undo wrote before it must be rolled back too.
  ASSERT_TRUE(c.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON deck_playlists "
                     "BEGIN SELECT RAISE(ABORT, 'disk is full'); END")
                  .ok());
  const size_t events = playlist_events();
  EXPECT_NE(error("automix_undo_plan").find("disk is full"), std::string::npos);
  EXPECT_EQ(deck0(), planned) << "the failed write changed nothing";
  EXPECT_EQ(playlist_events(), events);

  ASSERT_TRUE(c.exec("DROP TRIGGER refuse_rows").ok());
  EXPECT_TRUE(ok("automix_undo_plan").is_null());
  EXPECT_EQ(deck0(), before);
}

TEST(AutomixUndoSlot, AFailedUndoLeavesANewerPlansOrderInPlace) {
  DjHostState dj;
  const std::vector<std::string> saved{"a", "b"}, newer{"x", "y"};
  struct Case {
    const char* name;
    bool fails;
    bool newer_plan_meanwhile;
    std::optional<std::vector<std::string>> slot_after;
  };
  // In the third case the undo takes out a, b, the callback stores x, y, and the write fails.
  // Putting a, b back then would destroy the newer plan's undo, so only an empty slot may be
  // refilled.
  const Case cases[] = {
      {"a write that works empties the slot", false, false, std::nullopt},
      {"a failed write puts the order back", true, false, saved},
      {"a newer plan's order stays", true, true, newer},
  };
  for (const Case& c : cases) {
    {
      // Held just for this block, because the undo and the callback below need the same mutex.
      std::lock_guard lock(dj.automix_undo_plan_mutex);
      dj.automix_undo_plan = saved;
    }
    std::vector<std::string> written;
    Status st = undo_automix_plan(dj, [&](std::span<const std::string> paths) -> Status {
      written.assign(paths.begin(), paths.end());
      if (c.newer_plan_meanwhile) {
        // This can lock only because undo_automix_plan calls the writer without holding the slot's
        // mutex, which also lets a new plan save its order during a slow write.
        std::lock_guard lock(dj.automix_undo_plan_mutex);
        dj.automix_undo_plan = newer;
      }
      if (c.fails) return Error{"Database error: disk is full"};
      return ok_status();
    });
    EXPECT_EQ(st.ok(), !c.fails) << c.name;
    EXPECT_EQ(written, saved) << c.name;
    std::lock_guard lock(dj.automix_undo_plan_mutex);
    EXPECT_EQ(dj.automix_undo_plan, c.slot_after) << c.name;
  }
  std::lock_guard lock(dj.automix_undo_plan_mutex);
  dj.automix_undo_plan.reset();
}

TEST(AutomixPlanOrder, RowsFollowThePathsThenKeepTheirOldOrder) {
  auto rows = [](std::initializer_list<const char*> paths) {
    std::vector<DeckTrack> out;
    for (const char* p : paths) out.push_back(DeckTrack{p, "artist", p, "mp3"});
    return out;
  };
  auto paths_of = [](const std::vector<DeckTrack>& list) {
    std::vector<std::string> out;
    for (const DeckTrack& t : list) out.push_back(t.filepath);
    return out;
  };
  struct Case {
    std::vector<DeckTrack> rows;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  // Row two: c and a come first as named, then b and d in their old order. Row three: x matches no
  // row and is ignored, and the repeated b counts once, giving b, a. With no rows, paths add
  // nothing.
  const Case cases[] = {
      {rows({"a", "b", "c"}), {"c", "a", "b"}, {"c", "a", "b"}},
      {rows({"a", "b", "c", "d"}), {"c", "a"}, {"c", "a", "b", "d"}},
      {rows({"a", "b"}), {"x", "b", "b", "a"}, {"b", "a"}},
      {rows({}), {"a"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(order_deck_rows(c.rows, c.paths)), c.expected);
  // The names of a row travel with it.
  std::vector<DeckTrack> named = rows({"a", "b"});
  named[1].artist = "Bee";
  // Naming only b moves the whole row to the front, so the artist there is "Bee" and not the
  // "artist" of row a.
  EXPECT_EQ(order_deck_rows(named, std::vector<std::string>{"b"})[0].artist, "Bee");
}

}  // namespace
}  // namespace tunevane::app
