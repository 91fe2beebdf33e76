// The planner against an independent Python reading of its rules (golden plans over a
// fixed 12-track fixture), and the rules' own worked cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dj-engine/automix/planner.hpp"
#include "dj-engine/automix/split_mix64.hpp"
#include "test_paths.h"

namespace tunevane::dj {
namespace {

using nlohmann::json;

// run_reference puts both paths inside single quotes in a shell command, so the data directory's
// path must not contain a single quote itself.
const std::string kFixture = std::string(TUNEVANE_TEST_DATA_DIR) + "/automix_fixture.json";
const std::string kReference = std::string(TUNEVANE_TEST_DATA_DIR) + "/automix_reference.py";

// A JSON null stands for "not known" and becomes an empty optional. A value of the wrong type
// makes get<T> throw, so a malformed fixture stops the test instead of passing as unknown.
template <typename T>
std::optional<T> opt(const json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<T>();
}

// Reads with operator[] on a const json, which cannot add a missing key. A candidate in the
// fixture therefore has to spell out the optional fields too, with null for the unknown ones.
std::vector<AutomixCandidate> fixture_candidates(const json& fixture) {
  std::vector<AutomixCandidate> out;
  for (const json& j : fixture["candidates"]) {
    AutomixCandidate c;
    c.filepath = j["filepath"];
    c.title = j["title"];
    c.artist = j["artist"];
    c.bpm = opt<float>(j["bpm"]);
    c.beat_interval_secs = opt<double>(j["interval"]);
    c.beat_anchor_secs = opt<double>(j["anchor"]);
    c.key_camelot = opt<std::string>(j["key"]);
    c.duration_secs = j["duration_secs"];
    c.grid_usable = j["grid_usable"];
    c.waveform_bins_per_sec = j["bins"];
    // The levels are stored as runs of [level, count]: a run [51, 3] appends 51, 51, 51. The count
    // goes first in this insert overload, hence run[1] before run[0].
    for (const json& run : j["rms_runs"]) c.rms.insert(c.rms.end(), run[1].get<std::size_t>(), run[0].get<std::uint8_t>());
    out.push_back(std::move(c));
  }
  return out;
}

// Answers what the script wrote to standard output. Its exit status is not looked at: a pipe that
// cannot be opened and a script that prints nothing both give the empty string the golden test
// asserts on.
std::string run_reference() {
  const std::string cmd = "python3 '" + kReference + "' '" + kFixture + "'";
  // pclose is the deleter, so the pipe is closed on each way out; unique_ptr does not call it for
  // a null pipe.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// Builds one run in the shape the Python script prints, key for key, because the golden test also
// compares the two documents as a whole. The seed is written as text, so a value above 2^53 keeps
// its last digits in a JSON reader that works in doubles.
json actual_json(std::uint64_t seed, int mode, const PlanOutcome& outcome) {
  json j{{"seed", std::to_string(seed)}, {"mode", mode}, {"seed_text", outcome.plan.seed}};
  j["order"] = json::array();
  j["energy"] = json::array();
  for (const PlanTrack& t : outcome.plan.tracks) {
    j["order"].push_back(t.filepath);
    // Widening a float to double is exact and the later comparison is ==, without a tolerance, so
    // the reference has to arrive at the very same value.
    j["energy"].push_back(static_cast<double>(t.energy));
  }
  j["transitions"] = json::array();
  for (const PlannedTransition& t : outcome.plan.transitions) {
    j["transitions"].push_back(json{{"from_filepath", t.from_filepath},
                                    {"to_filepath", t.to_filepath},
                                    {"start_at_secs", t.start_at_secs},
                                    {"duration_secs", t.duration_secs},
                                    {"duration_beats", t.duration_beats ? json(*t.duration_beats) : json(nullptr)},
                                    {"transition", transition_kind_name(t.transition)},
                                    {"eq_bass_swap", t.eq_bass_swap}});
  }
  return j;
}

// The script is run once and must print its runs in the order of the loops below, since the two
// arrays are matched by index. ASSERT is used where a wrong size or empty text would make the
// later parsing or indexing meaningless, EXPECT where the remaining runs are still worth
// reporting.
TEST(AutomixGoldenPlan, EverySeedAndModeEqualsThePythonReadingFieldForField) {
  std::ifstream in(kFixture);
  const json fixture = json::parse(in);
  const std::vector<AutomixCandidate> candidates = fixture_candidates(fixture);
  ASSERT_EQ(candidates.size(), 12u);
  const std::string reference_text = run_reference();
  ASSERT_FALSE(reference_text.empty()) << "python3 reference gave no output";
  const json expected = json::parse(reference_text);

  json actual = json::array();
  for (const json& s : fixture["seeds"]) {
    const auto seed = s.get<std::uint64_t>();
    // Modes 0 to 2 are the numeric values of PlanMode. With the mode as the inner loop, run i is
    // seed i / 3 in mode i % 3; the last check relies on that when it takes runs 0 and 3 as the
    // first two seeds in the same mode. The fixture must hold at least two seeds for it.
    for (int mode = 0; mode < 3; ++mode) {
      const PlanOutcome first = plan_candidates(candidates, {}, std::nullopt, seed, static_cast<PlanMode>(mode));
      // The same arguments a second time: a plan that depended on anything besides its inputs and
      // the seed, such as state left by the previous call, would differ here.
      const PlanOutcome again = plan_candidates(candidates, {}, std::nullopt, seed, static_cast<PlanMode>(mode));
      EXPECT_EQ(first.plan, again.plan) << "seed " << seed << " mode " << mode;
      EXPECT_EQ(first.order, again.order);
      // order holds the full candidates and plan.tracks their published form. The two must run in
      // parallel, and the sizes are asserted first because the loop indexes both with i.
      ASSERT_EQ(first.order.size(), first.plan.tracks.size());
      for (std::size_t i = 0; i < first.order.size(); ++i)
        EXPECT_EQ(first.order[i].filepath, first.plan.tracks[i].filepath);
      actual.push_back(actual_json(seed, mode, first));
    }
  }
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The fields are compared one at a time before the whole, so that a failure names the run and
    // the field instead of printing two entire documents.
    EXPECT_EQ(actual[i]["order"], expected[i]["order"]) << "run " << i;
    EXPECT_EQ(actual[i]["seed_text"], expected[i]["seed_text"]) << "run " << i;
    EXPECT_EQ(actual[i]["energy"], expected[i]["energy"]) << "run " << i;
    ASSERT_EQ(actual[i]["transitions"].size(), expected[i]["transitions"].size()) << "run " << i;
    for (std::size_t k = 0; k < actual[i]["transitions"].size(); ++k)
      EXPECT_EQ(actual[i]["transitions"][k], expected[i]["transitions"][k]) << "run " << i << " pair " << k;
  }
  // The whole comparison also covers what the loop left out, such as the seed and mode keys, and
  // fails the test by itself if just one of those differs. The temporary ofstream is closed at the
  // end of its statement, so the file is complete by the time the message names it.
  if (actual != expected) {
    const std::string path = testing::TempDir() + "automix_plans_actual.json";
    std::ofstream(path) << actual.dump(1);
    ADD_FAILURE() << "actual plans written to " << path;
  }
  // The seeds are not all alike: another seed gives another smart order here.
  EXPECT_NE(actual[0]["order"], actual[3]["order"]);
}

// A track of one constant level, so its energy is level / 255 whichever part is measured: 128
// gives about 0.502. The 100 bins at 50 per second agree with the 2 s duration. The level must lie
// in 0..255 and loses its fraction in the cast. Tempo and key stay unset until a test fills them
// in.
AutomixCandidate track(std::string path, std::string artist, float energy_level = 128) {
  AutomixCandidate c;
  c.filepath = std::move(path);
  c.artist = std::move(artist);
  c.rms.assign(100, static_cast<std::uint8_t>(energy_level));
  c.waveform_bins_per_sec = 50;
  c.duration_secs = 2;
  return c;
}

// Four other tracks leave five places for six by the same artist, so at least two of the six must
// touch in whatever order. Opening with another artist would leave four places and force more of
// them together, which is why the front is fixed for each seed.
TEST(AutomixPlanner, ADominantArtistOpensTheSetInSpreadMode) {
  std::vector<AutomixCandidate> cands;
  for (int i = 0; i < 10; ++i) cands.push_back(track("/t" + std::to_string(i), i < 6 ? "Six" : "Other " + std::to_string(i)));
  // The six are put last in the list so a list-order bias would not hide a fault.
  std::rotate(cands.begin(), cands.begin() + 6, cands.end());
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 7777ULL, ~0ULL}) {
    const PlanOutcome out = plan_candidates(cands, {}, std::nullopt, seed, PlanMode::spread_artists);
    ASSERT_EQ(out.order.size(), 10u);
    EXPECT_EQ(out.order.front().artist, "Six") << "seed " << seed;
  }
}

// a1 and a2 match in tempo and key, while b is far off in both, so the score alone would join the
// first two. "Same feat. Guest" has to count as the artist "Same" for the rule to apply. With
// three tracks, putting b in the middle is the one way to keep them apart.
TEST(AutomixPlanner, SpreadModeKeepsAnArtistApartEvenWhenItWouldScoreBest) {
  AutomixCandidate a1 = track("/a1", "Same"), a2 = track("/a2", "Same feat. Guest"), b = track("/b", "Other");
  for (AutomixCandidate* c : {&a1, &a2}) {
    c->bpm = 120;
    c->key_camelot = "8A";
  }
  b.bpm = 80;
  b.key_camelot = "3B";
  const std::vector<AutomixCandidate> cands = {a1, a2, b};
  for (std::uint64_t seed : {0ULL, 3ULL, 42ULL}) {
    // No start track is given here, so a1 or a2 may open and just the middle place is checked. The
    // second call pins /a1 as the start, which leaves the second place to the score.
    const PlanOutcome spread = plan_candidates(cands, {}, std::nullopt, seed, PlanMode::spread_artists);
    EXPECT_EQ(spread.order[1].filepath, "/b") << "seed " << seed;
    const PlanOutcome same = plan_candidates(cands, {}, std::string("/a1"), seed, PlanMode::allow_same_artist);
    EXPECT_EQ(same.order[1].filepath, "/a2") << "seed " << seed;
  }
}

// With no candidates the plan still carries the skipped paths and the seed. keep_order reports an
// empty seed text instead, even though 42 was passed in.
TEST(AutomixPlanner, EmptyOneAndStartWithCases) {
  const PlanOutcome empty = plan_candidates({}, {"/gone.mp3"}, std::nullopt, 42, PlanMode::spread_artists);
  EXPECT_TRUE(empty.plan.tracks.empty());
  EXPECT_TRUE(empty.plan.transitions.empty());
  EXPECT_EQ(empty.plan.skipped, std::vector<std::string>{"/gone.mp3"});
  EXPECT_EQ(empty.plan.seed, "42");
  EXPECT_EQ(plan_candidates({}, {}, std::nullopt, 42, PlanMode::keep_order).plan.seed, "");

  std::vector<AutomixCandidate> cands = {track("/a", "A"), track("/b", "B"), track("/c", "C"), track("/d", "D")};
  auto paths = [](const PlanOutcome& o) {
    std::vector<std::string> p;
    for (const auto& c : o.order) p.push_back(c.filepath);
    return p;
  };
  // The start track turns the list round instead of being pulled to the front: from /c the order
  // runs c, d and wraps to a, b.
  EXPECT_EQ(paths(plan_candidates(cands, {}, std::string("/c"), 1, PlanMode::keep_order)),
            (std::vector<std::string>{"/c", "/d", "/a", "/b"}));
  // A start path that is not among the candidates is ignored, and the list keeps its order.
  EXPECT_EQ(paths(plan_candidates(cands, {}, std::string("/nope"), 1, PlanMode::keep_order)),
            (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  for (std::uint64_t seed : {0ULL, 5ULL, 99ULL})
    EXPECT_EQ(plan_candidates(cands, {}, std::string("/d"), seed, PlanMode::spread_artists).order.front().filepath, "/d");
}

// The steps of the score: 0.3 for the same key, 0.24 for one step round the wheel or the other
// letter at the same number, 0.12 when either key is missing or unreadable (8C), and 0 for the
// rest. 12A and 1A are neighbours, so the distance wraps. 8A to 9B changes both number and letter
// and gets nothing.
TEST(AutomixPlanner, KeyScores) {
  struct Case { std::optional<std::string> a, b; float score; };
  const Case cases[] = {
      {"8A", "8B", 0.24f}, {"8A", "9A", 0.24f}, {"12A", "1A", 0.24f}, {"1A", "12A", 0.24f}, {"8A", "9B", 0.0f},
      {"8A", std::nullopt, 0.12f}, {"8A", "8A", 0.3f}, {"8A", "8C", 0.12f}, {"8a", " 8A ", 0.3f}, {"3A", "5A", 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(key_compatibility(c.a, c.b), c.score) << c.a.value_or("-") << " " << c.b.value_or("-");
}

// A key the analysis was not sure of counts as no key; one without a confidence (not from
// the analysis) and a sure one count as they are.
TEST(AutomixPlanner, KeysBelowTheTrustedConfidenceCountAsUnknown) {
  // The rows put the limit above 0.92 and no higher than 0.93, with 0.93 itself still trusted.
  struct Case { std::optional<float> confidence; std::optional<std::string> key; };
  const Case cases[] = {{std::nullopt, "9A"}, {0.93f, "9A"}, {1.0f, "9A"}, {0.92f, std::nullopt}, {0.0f, std::nullopt}};
  for (const Case& c : cases) {
    AutomixCandidate t = track("/t", "A");
    t.key_camelot = "9A";
    t.key_confidence = c.confidence;
    EXPECT_EQ(planning_key(t), c.key) << c.confidence.value_or(-1);
  }
  // The score a shaky 9A gets beside an 8A is that of a track without a key.
  AutomixCandidate sure = track("/a", "A"), shaky = track("/b", "B");
  // If the 9A were trusted, this pair would be one step apart and score 0.24.
  sure.key_camelot = "8A";
  shaky.key_camelot = "9A";
  shaky.key_confidence = 0.5f;
  EXPECT_EQ(key_compatibility(planning_key(sure), planning_key(shaky)), 0.12f);
}

// Numbers run from 1 to 12 and letters are A or B in either case; spaces and a tab around the code
// are dropped. A leading plus is taken, while 012A is refused although its digits read as 12.
TEST(AutomixPlanner, CamelotCodes) {
  struct Case { const char* text; std::optional<CamelotKey> key; };
  const Case cases[] = {{"8a", CamelotKey{8, 'A'}}, {" 8A\t", CamelotKey{8, 'A'}}, {"12B", CamelotKey{12, 'B'}},
                        {"+8A", CamelotKey{8, 'A'}}, {"0A", std::nullopt}, {"13B", std::nullopt},
                        {"8C", std::nullopt},  {"8", std::nullopt}, {"", std::nullopt}, {"012A", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_camelot(c.text), c.key) << c.text;
}

// The key is the lower-cased first name, cut at a guest mark or separator. An "x" with nothing
// after it stays part of the name, whereas the × sign before a guest cuts. Lower-casing must reach
// beyond ASCII (É to é), and text that leaves no name gives no key instead of an empty one.
TEST(AutomixPlanner, ArtistKeys) {
  struct Case { const char* artist; std::optional<std::string> key; };
  const Case cases[] = {
      {"Artist feat. Guest", "artist"}, {"ARTIST", "artist"}, {"Artist & Guest", "artist"},
      {"Artist, Guest", "artist"},      {"artist (vs. guest)", "artist"}, {"The Band", "the band"},
      {"Artist x", "artist x"},         {"  ", std::nullopt},            {",", std::nullopt},
      {"A , B", "a"},                   {"A ,", "a"},                    {"Björk × Guest", "björk"},
      {"[Live]", "live"},               {"ÉDITH Piaf,", "édith piaf"},
  };
  for (const Case& c : cases) EXPECT_EQ(artist_key(c.artist), c.key) << c.artist;
}

// Without levels the energy is a neutral 0.5. For 255, 51, 51, 255 the middle half is the two 51s,
// giving 0.2; the mean over all four would be 0.6.
TEST(AutomixPlanner, Energy) {
  EXPECT_EQ(track_energy({}), 0.5f);
  // The middle half only: the loud ends are ignored.
  std::vector<std::uint8_t> levels = {255, 51, 51, 255};
  EXPECT_EQ(track_energy(levels), 51.0f / 255.0f);
  // Half of a single bin must not round down to no bins: the one level counts, 102 / 255 = 0.4.
  std::vector<std::uint8_t> one = {102};
  EXPECT_EQ(track_energy(one), 102.0f / 255.0f);
}

// A position is the rank divided by the highest rank. In 10, 20, 20, 40 the two 20s hold ranks 1
// and 2 and share 1.5, so both get 1.5 / 3 = 0.5.
TEST(AutomixPlanner, EnergyPositionsRankTheTracksWithinThePlaylist) {
  struct Case {
    std::vector<int> levels;  // -1: no levels
    std::vector<float> positions;
  };
  const Case cases[] = {
      {{10, 30, 20}, {0.0f, 1.0f, 0.5f}},
      {{10, 20, 20, 40}, {0.0f, 0.5f, 0.5f, 1.0f}},  // a tie shares the middle of its ranks
      {{10, -1, 40}, {0.0f, 0.5f, 1.0f}},            // no analysis stands in the middle
      {{25, -1}, {0.5f, 0.5f}},                      // one track with levels has nothing to rank against
      {{7, 7, 7}, {0.5f, 0.5f, 0.5f}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<AutomixCandidate> cands;
    for (int level : c.levels) {
      AutomixCandidate t = track("/t" + std::to_string(cands.size()), "A", level < 0 ? 0 : level);
      // Emptying the levels is what marks the track as not analysed; a level of 0 left in place
      // would rank it as the quietest.
      if (level < 0) t.rms.clear();
      cands.push_back(std::move(t));
    }
    EXPECT_EQ(energy_positions(cands), c.positions) << testing::PrintToString(c.levels);
  }
}

// Tracks as analysis finds them (mean levels 0.02..0.4 of full scale) with close tempos and
// keys all over the wheel, so the energy has to hold its own against the tempo and key
// scores; the loudest tracks have no better neighbours than the others.
TEST(AutomixPlanner, ARealisticSetStartsCalmRisesAndFallsOff) {
  struct Track {
    float energy, bpm;
    const char* key;
  };
  const Track tracks[] = {{0.11f, 124, "8A"}, {0.04f, 122, "9A"},  {0.31f, 126, "8B"}, {0.02f, 123, "7A"},
                          {0.07f, 125, "2B"}, {0.40f, 124, "10B"}, {0.09f, 121, "9B"}, {0.05f, 126, "8A"},
                          {0.22f, 123, "3A"}, {0.03f, 125, "11A"}, {0.14f, 122, "4B"}, {0.06f, 124, "7A"}};
  std::vector<AutomixCandidate> cands;
  for (const Track& t : tracks) {
    AutomixCandidate c = track("/t" + std::to_string(cands.size()), "Artist " + std::to_string(cands.size()), t.energy * 255.0f);
    c.bpm = t.bpm;
    c.key_camelot = t.key;
    cands.push_back(std::move(c));
  }
  // The loudest energy is measured on the candidates themselves, because track() cut the levels to
  // whole steps (0.11 * 255 = 28.05 becomes 28) and the table's numbers no longer match exactly.
  const float loudest = track_energy(std::max_element(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
                                       return track_energy(a.rms) < track_energy(b.rms);
                                     })->rms);
  // Sums over 2 modes and 16 seeds, 32 plans in all, so the shape is judged on the whole and a
  // single uneven plan does not decide it. i / 4 sorts places 0-3, 4-7 and 8-11 into opening,
  // middle and close.
  float thirds[3] = {0, 0, 0};
  for (PlanMode mode : {PlanMode::spread_artists, PlanMode::allow_same_artist}) {
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
      const PlanOutcome out = plan_candidates(cands, {}, std::nullopt, seed, mode);
      ASSERT_EQ(out.plan.tracks.size(), 12u);
      EXPECT_LT(out.plan.tracks.front().energy, loudest) << "mode " << static_cast<int>(mode) << " seed " << seed;
      for (std::size_t i = 0; i < 12; ++i) thirds[i / 4] += out.plan.tracks[i].energy;
    }
  }
  // The four loudest tracks add up to about 1.07 and the other eight to about 0.47. An even spread
  // would give each third about 0.51, so the factor 1.5 fails unless the loud tracks gather in the
  // middle.
  EXPECT_GT(thirds[1], 1.5f * thirds[0]);
  EXPECT_GT(thirds[1], 1.5f * thirds[2]);
}

// Straight lines between corners: up from 0.35 to 0.85 at progress 0.35, level until 0.7, down to
// 0.25 at 1. Halfway up, 0.175 gives 0.6; halfway down, 0.85 gives 0.55. Progress beyond 1 stays
// at the last value.
TEST(AutomixPlanner, EnergyCurveRisesToAPlateauAndFallsOff) {
  struct Row { float progress, target; };
  const Row rows[] = {{0.0f, 0.35f}, {0.175f, 0.6f}, {0.35f, 0.85f}, {0.5f, 0.85f},
                      {0.7f, 0.85f}, {0.85f, 0.55f}, {1.0f, 0.25f}, {1.5f, 0.25f}};
  for (const Row& r : rows) EXPECT_NEAR(energy_target(r.progress), r.target, 1e-6) << r.progress;
  // Held against the playlist's ranks, the curve asks for as many tracks at each level as
  // there are: a quiet opening, the loudest four in the middle, the quietest last.
  const std::vector<float> slots = slot_energy_targets(12);
  ASSERT_EQ(slots.size(), 12u);
  // The targets are ranked as the tracks are. With progress s / 11, place 11 has the lowest target
  // (0.25) and place 0 the next (0.35), hence rank 1 of 11. Places 4 to 7 lie on the plateau and
  // tie for ranks 8 to 11, whose mean is 9.5.
  EXPECT_FLOAT_EQ(slots[0], 1.0f / 11);
  for (std::size_t s = 4; s < 8; ++s) EXPECT_FLOAT_EQ(slots[s], 9.5f / 11) << s;
  EXPECT_EQ(slots[11], 0.0f);
  EXPECT_EQ(slot_energy_targets(1), std::vector<float>{0.5f});
  EXPECT_TRUE(slot_energy_targets(0).empty());
}

// 18446744073709551615 is 2^64 - 1, the largest seed; one more must be refused, not wrapped round
// to 0. Outer spaces and a leading plus are accepted, but a sign without digits, a minus, a
// fraction or trailing letters make the whole text invalid.
TEST(AutomixSeed, TextForms) {
  struct Case { const char* text; std::optional<std::uint64_t> seed; };
  const Case cases[] = {{" 42 ", 42},  {"+42", 42},          {"18446744073709551615", 18446744073709551615ULL},
                        {"0", 0},      {"-1", std::nullopt}, {"", std::nullopt},
                        {"  ", std::nullopt}, {"4.2", std::nullopt}, {"18446744073709551616", std::nullopt},
                        {"+", std::nullopt},  {"42x", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_seed(c.text), c.seed) << '"' << c.text << '"';
  EXPECT_EQ(seed_text(18446744073709551615ULL), "18446744073709551615");
}

// Plain SplitMix64 adds the gamma once before its first output, so this generator's first draw
// equals the plain algorithm's second. Dropping the extra step would change each seeded plan.
// Doubling the gamma overflows 64 bits and wraps, as the state itself does.
TEST(AutomixSeed, FirstDrawIsTheFinaliserOfSeedPlusTwoGammas) {
  SplitMix64 rng(0);
  EXPECT_EQ(rng.next(), splitmix64_finalize(2 * kSplitMixGamma));
  // The well-known first output of SplitMix64 seeded with 0 (state advanced once).
  EXPECT_EQ(splitmix64_finalize(kSplitMixGamma), 0xE220A8397B1DCDAFULL);
}

TEST(AutomixPlanJson, KeysInTheirOrder) {
  AutomixPlan plan;
  plan.tracks.push_back(PlanTrack{"/a.mp3", "A", "Art", 200, 120.0f, "8A", true, 0.5f});
  plan.tracks.push_back(PlanTrack{"/b.mp3", "B", "", 0, std::nullopt, std::nullopt, false, 0.5f});
  plan.transitions.push_back(PlannedTransition{"/a.mp3", "/b.mp3", 168.1, 16, 32u, TransitionKind::beatlocked, true});
  // Two skipped paths but one reason: the writer has to fill the missing reason with an empty
  // string, so that both lists can be read by the same index.
  plan.skipped = {"/gone.mp3", "/locked.mp3"};
  plan.skipped_reasons = {"not found: renamed, moved or deleted"};  // the second has none given
  plan.seed = "42";
  // Compared as text, so the order of the keys counts as well as the values; a JSON object that
  // sorts its keys would put artist before filepath. Whole doubles keep their ".0" and empty
  // optionals are written as null.
  EXPECT_EQ(automix_plan_json(plan),
            R"({"tracks":[{"filepath":"/a.mp3","title":"A","artist":"Art","duration_secs":200.0,"bpm":120.0,)"
            R"("key_camelot":"8A","grid_usable":true,"energy":0.5},{"filepath":"/b.mp3","title":"B","artist":"",)"
            R"("duration_secs":0.0,"bpm":null,"key_camelot":null,"grid_usable":false,"energy":0.5}],)"
            R"("transitions":[{"from_filepath":"/a.mp3","to_filepath":"/b.mp3","start_at_secs":168.1,)"
            R"("duration_secs":16.0,"duration_beats":32,"transition":"beatlocked","eq_bass_swap":true}],)"
            R"("skipped":["/gone.mp3","/locked.mp3"],"seed":"42",)"
            R"("skipped_reasons":["not found: renamed, moved or deleted",""]})");
}

}  // namespace
}  // namespace tunevane::dj
