// The break playlist and the automix candidates read from a real catalog file written
// by the DJ library store itself, with real files to stat.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "dj-engine/automix/planner.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

// These tests write rows through one open catalog connection, then let the loading functions read
// the same database by its path. Files are made in a temporary folder so that their size and
// modification time can be compared with the stored analysis. A test usually makes files, saves
// rows made by row_for with one thing altered, calls load, and checks both the candidates and the
// paths for which an analysis was requested.
class AutomixCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = (dir_ / "catalog.db").string();
    auto conn = catalog::open_catalog_db(db_path_);
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
  }

  // The content is filler, not audio: loading candidates needs the file to exist and to have a
  // size and time, and these tests never decode it.
  std::string make_file(const std::string& name, std::size_t bytes = 64) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    return p.string();
  }

  // Builds a row that counts as fresh, because its size, time and version match the file as it is
  // now. Create the file first, and change it no more before loading. The tempo and grid agree: 60
  // / 120 BPM = 0.5 s per beat.
  catalog::TrackAnalysis row_for(const std::string& path) {
    auto stamp = catalog::stat_file_stamp(path);
    EXPECT_TRUE(stamp);
    catalog::TrackAnalysis row;
    row.filepath = path;
    row.file_size = stamp->file_size;
    row.mtime = stamp->mtime;
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.duration_secs = 200;
    row.bpm = 120;
    row.bpm_confidence = 0.9;
    row.beat_anchor_secs = 0.1;
    row.beat_interval_secs = 0.5;
    row.key_camelot = "8A";
    row.key_confidence = 0.5;
    dj::WaveformStrip strip;
    strip.peaks = {10, 20, 30, 40};
    strip.rms = {1, 2, 3, 4};
    row.waveform_blob = strip.to_blob();
    return row;
  }

  // An ASSERT here ends only this helper; the calling test records the failure and runs on.
  void save(const catalog::TrackAnalysis& row) { ASSERT_TRUE(catalog::save_track_analysis(*conn_, row)); }

  void set_playlist(const std::vector<catalog::DeckTrack>& tracks) {
    ASSERT_TRUE(catalog::replace_deck_playlist(*conn_, 0, tracks));
  }

  // The callback stands in for the analysis worker: it analyses nothing and only notes the
  // requested paths in call order.
  CandidateLoad load(const std::vector<std::string>& paths) {
    return load_automix_candidates(db_path_, paths, [this](const std::string& db, const std::string& path) {
      EXPECT_EQ(db, db_path_);
      requested_.push_back(path);
    });
  }

  // Members are destroyed in reverse order, so the connection in conn_ goes before the folder that
  // holds its database.
  TempDir dir_{"automix-candidates"};
  std::string db_path_;
  std::optional<catalog::Connection> conn_;
  std::vector<std::string> requested_;
};

TEST_F(AutomixCandidates, BreakPlaylistKeepsTheFirstRowOfEachPath) {
  // The table keeps a path once per deck; what matters here is the order and the deck.
  set_playlist({{"/b.mp3", "B", "Bee", "mp3"}, {"/a.mp3", "A", "Ay", "mp3"}});
  auto rows = read_break_playlist(db_path_);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].filepath, "/b.mp3");
  auto paths = read_break_playlist_paths(db_path_);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"/b.mp3", "/a.mp3"}));

  // Deck 1 is not the break playlist.
  ASSERT_TRUE(catalog::replace_deck_playlist(*conn_, 1, std::vector<catalog::DeckTrack>{{"/c.mp3", "", "", "mp3"}}));
  EXPECT_EQ(read_break_playlist_paths(db_path_)->size(), 2u);
}

TEST_F(AutomixCandidates, UnopenableDatabaseIsAnError) {
  // Two ways to fail: a file that exists but holds no database, and a path whose parent folder
  // does not exist.
  const std::string not_a_db = make_file("garbage.db", 4096);
  EXPECT_FALSE(read_break_playlist(not_a_db));
  EXPECT_FALSE(read_break_playlist((dir_ / "missing-dir" / "x.db").string()));
}

TEST_F(AutomixCandidates, FreshStaleMissingAndUnreadableTracks) {
  const std::string fresh = make_file("Fresh Artist - Fresh Song.mp3");
  const std::string stale = make_file("Stale - Song.mp3");
  const std::string missing = make_file("Never - Analysed.mp3");
  const std::string gone = (dir_ / "Gone - Away.mp3").string();
  save(row_for(fresh));
  catalog::TrackAnalysis old = row_for(stale);
  // The stored size is now one byte more than the file's, so the stamps differ and the row is not
  // used.
  old.file_size += 1;  // the file changed since
  save(old);
  catalog::TrackAnalysis old_version = row_for(missing);
  // Here the stamp matches but the version does not, which counts the same as having no analysis.
  old_version.analysis_version = 1;
  save(old_version);

  ::testing::internal::CaptureStderr();
  // The missing file sits in second place on purpose: it goes to skipped and the rest close up, so
  // index 0 is fresh, 1 is stale and 2 is the old version.
  const CandidateLoad got = load({fresh, gone, stale, missing});
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(got.skipped, std::vector<std::string>{gone});
  EXPECT_NE(err.find("dj-automix: skipping " + gone + ": cannot stat " + gone + ": "), std::string::npos) << err;
  ASSERT_EQ(got.candidates.size(), 3u);
  const dj::AutomixCandidate& f = got.candidates[0];
  EXPECT_EQ(f.filepath, fresh);
  // No playlist is stored in this test, so artist and title come from the file name, split at " -
  // ".
  EXPECT_EQ(f.artist, "Fresh Artist");
  EXPECT_EQ(f.title, "Fresh Song");
  EXPECT_EQ(f.bpm, 120.0f);
  EXPECT_EQ(f.beat_anchor_secs, 0.1);
  EXPECT_EQ(f.beat_interval_secs, 0.5);
  EXPECT_EQ(f.key_camelot, "8A");
  EXPECT_EQ(f.key_confidence, 0.5f);
  EXPECT_FALSE(dj::planning_key(f)) << "a key found with confidence 0.5 plans as no key";
  EXPECT_EQ(f.duration_secs, 200);
  EXPECT_EQ(f.rms, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.waveform_bins_per_sec, 50u);
  EXPECT_TRUE(f.grid_usable);
  // A track without a usable analysis is still a candidate, but carries no tempo, key, duration or
  // waveform.
  for (std::size_t i : {1u, 2u}) {
    const dj::AutomixCandidate& bare = got.candidates[i];
    EXPECT_FALSE(bare.bpm);
    EXPECT_FALSE(bare.key_camelot);
    EXPECT_EQ(bare.duration_secs, 0);
    EXPECT_TRUE(bare.rms.empty());
    EXPECT_EQ(bare.waveform_bins_per_sec, 0u);
    EXPECT_FALSE(bare.grid_usable);
  }
  EXPECT_EQ(got.candidates[1].artist, "Stale");
  // Only the tracks that loaded bare are requested: the fresh one needs no analysis and the
  // missing file can't have one.
  EXPECT_EQ(requested_, (std::vector<std::string>{stale, missing}));
}

TEST_F(AutomixCandidates, GridTrustAndWaveformRules) {
  struct Case {
    const char* name;
    std::optional<double> confidence;
    std::optional<double> manual_interval;
    bool bad_blob;
    bool usable;
    std::optional<float> bpm;
  };
  // The limit lies between 0.17 and 0.18, and a missing confidence counts as too low. An untrusted
  // grid still keeps its BPM. A manual grid is usable even at confidence 0.01, and its interval
  // sets the tempo: 60 / 0.75 = 80 BPM.
  const Case cases[] = {
      {"confidence 0.17", 0.17, std::nullopt, false, false, 120.0f},
      {"confidence 0.18", 0.18, std::nullopt, false, true, 120.0f},
      {"no confidence", std::nullopt, std::nullopt, false, false, 120.0f},
      {"manual grid", 0.01, 0.5, false, true, 120.0f},
      {"manual slow grid", 0.9, 0.75, false, true, 80.0f},
      {"blob that does not decode", 0.9, std::nullopt, true, true, 120.0f},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = make_file("t" + std::to_string(n++) + ".mp3");
    catalog::TrackAnalysis row = row_for(path);
    row.bpm = 100;  // a manual grid must win over the stored tempo
    row.beat_interval_secs = 0.6;
    // Without a manual grid the stored values are the ones expected back, so they return to 120
    // BPM and 0.5 s.
    if (!c.manual_interval) {
      row.bpm = 120;
      row.beat_interval_secs = 0.5;
    }
    row.bpm_confidence = c.confidence;
    if (c.bad_blob) row.waveform_blob = {9, 9, 9};
    save(row);
    if (c.manual_interval) {
      // The manual anchor is 0 while the row holds 0.1, so the anchor check below can tell which
      // of the two was used.
      ASSERT_TRUE(catalog::set_manual_beat_grid(*conn_, path, catalog::ManualGrid{0, *c.manual_interval}));
    }
    const CandidateLoad got = load({path});
    ASSERT_EQ(got.candidates.size(), 1u) << c.name;
    const dj::AutomixCandidate& cand = got.candidates[0];
    EXPECT_EQ(cand.grid_usable, c.usable) << c.name;
    EXPECT_EQ(cand.bpm, c.bpm) << c.name;
    if (c.manual_interval) {
      EXPECT_EQ(cand.beat_interval_secs, c.manual_interval) << c.name;
      EXPECT_EQ(cand.beat_anchor_secs, 0.0) << c.name;
    }
    // A blob that does not decode costs the track only its waveform; grid, tempo and key survive.
    EXPECT_EQ(cand.rms.empty(), c.bad_blob) << c.name;
    EXPECT_EQ(cand.key_camelot, "8A") << c.name;
  }
  // Not even the undecodable blob leads to a new analysis request.
  EXPECT_TRUE(requested_.empty());
}

TEST_F(AutomixCandidates, PlaylistNamesReplaceFileNamesUnlessBlank) {
  const std::string a = make_file("File Artist - File Title.mp3");
  const std::string b = make_file("Other - Name.mp3");
  // Each field falls back on its own: the artist of spaces yields to the file name while the title
  // beside it is kept, trailing space included.
  set_playlist({{a, "   ", "Stored Title ", "mp3"}, {b, "Stored Artist", "", "mp3"}});
  const CandidateLoad got = load({a, b});
  ASSERT_EQ(got.candidates.size(), 2u);
  EXPECT_EQ(got.candidates[0].artist, "File Artist");
  EXPECT_EQ(got.candidates[0].title, "Stored Title ");
  EXPECT_EQ(got.candidates[1].artist, "Stored Artist");
  EXPECT_EQ(got.candidates[1].title, "Name");
}

TEST_F(AutomixCandidates, AnUnreadableCacheStillPlansEveryTrackBare) {
  const std::string a = make_file("A - One.mp3");
  const std::string b = make_file("B - Two.mp3");
  const std::string not_a_db = make_file("garbage.db", 4096);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> asked;
  // The load helper can't serve here, since it passes db_path_ and expects the same path back in
  // the callback.
  const CandidateLoad got = load_automix_candidates(not_a_db, {a, b}, [&](const std::string&, const std::string& p) {
    asked.push_back(p);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.candidates.size(), 2u);
  EXPECT_TRUE(got.skipped.empty());
  // A failed cache read is treated per track as no analysis: both files are requested and neither
  // is skipped.
  EXPECT_EQ(asked, (std::vector<std::string>{a, b}));
  EXPECT_NE(err.find("dj-automix: analysis cache read failed for " + a + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("dj-automix: analysis cache read failed for " + b + ": "), std::string::npos) << err;
}

TEST_F(AutomixCandidates, ALongPlaylistPlansInPlaylistOrderWithTheStoredAnalyses) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(make_file("Artist " + std::to_string(i % 7) + " - Track " + std::to_string(i) + ".mp3"));
    // Every third track stays without a row: i = 0, 3, ... 39, which is 14 of the 40.
    if (i % 3 != 0) save(row_for(paths.back()));
  }
  const CandidateLoad got = load(paths);
  ASSERT_EQ(got.candidates.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Stored and bare tracks alternate, so a loader that grouped them would break the order
    // checked here.
    EXPECT_EQ(got.candidates[i].filepath, paths[i]);
    EXPECT_EQ(got.candidates[i].bpm.has_value(), i % 3 != 0) << i;
  }
  EXPECT_EQ(requested_.size(), 14u);  // the tracks without a stored analysis
}

// 16-bit stereo, 44.1 kHz: a click every half second (120 BPM) over `seconds`.
void write_click_wav(const fs::path& path, double seconds) {
  constexpr std::uint32_t kRate = 44100;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  // Samples are interleaved left, right, and start as silence; frame f lives at 2 * f and 2 * f +
  // 1.
  std::vector<std::int16_t> pcm(2 * static_cast<std::size_t>(frames), 0);
  for (std::size_t f = 0; f < frames; ++f) {
    // Position within the beat: 44100 / 2 = 22050 frames make half a second, so the count restarts
    // 120 times a minute.
    const std::size_t in_beat = f % (kRate / 2);
    // The click lasts 400 frames, about 9 ms, and decays from 20000 to roughly 136, so it ends
    // without a hard edge.
    if (in_beat < 400) pcm[2 * f] = pcm[2 * f + 1] = static_cast<std::int16_t>(20000 * std::exp(-double(in_beat) / 80));
  }
  std::ofstream out(path, std::ios::binary);
  // Numbers are written as they lie in memory, which fits the little-endian WAV format only on a
  // little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The size counts what follows this field: 36 more header bytes plus 4 bytes per frame (two
  // channels of 2 bytes). Six seconds give 264600 frames and 1058400 + 36 bytes.
  u32(36 + frames * 4);
  out.write("WAVEfmt ", 8);
  // The 16 bytes of the format chunk follow in fixed order: PCM, channels, sample rate, bytes per
  // second (44100 * 4 = 176400), bytes per frame, bits per sample.
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(frames * 4);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
}

// The whole host: the catalog that setup made and its own analysis worker.
TEST(AutomixCandidatesInTheApp, StaleTracksPlanBareAndAreAnalysedForTheNextPlan) {
  using namespace std::chrono_literals;
  // Declared before the app, so the folder outlives the local handle to it.
  TempDir dir("automix-app");
  auto events = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app = App::create({events, make_memory_secret_store()});
  ASSERT_TRUE(setup(*app, SetupOptions{dir / "data"}).ok());
  std::shared_ptr<DjHostState> dj = app->states().get<DjHostState>();
  ASSERT_TRUE(dj);
  const std::string a = (dir / "Some Artist - First.wav").string();
  const std::string b = (dir / "Other - Second.wav").string();
  write_click_wav(a, 6);
  write_click_wav(b, 4);
  const std::string gone = (dir / "gone.wav").string();

  // Nothing is analysed yet, so this plan names the tracks from their files and has no tempo or
  // duration for them. Making it is also what sets off the analysis awaited below.
  const dj::PlanOutcome first = plan_automix(*app, *dj, {a, gone, b}, std::nullopt, 42, dj::PlanMode::keep_order);
  ASSERT_EQ(first.order.size(), 2u);
  EXPECT_EQ(first.plan.skipped, std::vector<std::string>{gone});
  EXPECT_EQ(first.order[0].artist, "Some Artist");
  EXPECT_EQ(first.order[0].duration_secs, 0);
  EXPECT_FALSE(first.order[0].bpm);

  // Bounded wait for the worker: the answer, not the time it takes, is what is checked.
  bool ended = false;
  // At most 6000 rounds of 10 ms sleep, a minute or a little more. The wait is over only when
  // neither track is pending and the worker itself is gone; the worker field is read under its
  // mutex.
  for (int i = 0; i < 6000 && !ended; ++i) {
    if (!analysis_pending(*dj->library, a) && !analysis_pending(*dj->library, b)) {
      std::lock_guard lock(dj->library->analysis_worker_mutex);
      ended = !dj->library->analysis_worker;
    }
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);

  const dj::PlanOutcome second = plan_automix(*app, *dj, {a, b}, std::nullopt, 42, dj::PlanMode::keep_order);
  ASSERT_EQ(second.order.size(), 2u);
  // The durations match the 6 s and 4 s written above, so this plan used the analyses the worker
  // stored after the first one.
  EXPECT_NEAR(second.order[0].duration_secs, 6, 0.01);
  EXPECT_NEAR(second.order[1].duration_secs, 4, 0.01);
  EXPECT_FALSE(second.order[0].rms.empty());
  EXPECT_EQ(second.order[0].waveform_bins_per_sec, 50u);
  EXPECT_EQ(second.plan.tracks[0].filepath, a);
}

}  // namespace
}  // namespace tunevane::app
