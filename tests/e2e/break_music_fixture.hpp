// Break music in the real program's views under Xvfb: an ALSA configuration of the
// test's own whose DJ device ("djout") and default device (the karaoke output) write
// what they play to files, tone tracks with stored analyses as the break playlist, and
// readers of what the DJ device played.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "shell_fixture.hpp"
#include "wav_writer.hpp"

namespace tunevane::e2e {

struct BreakTrackSpec {
  const char* name;
  const char* artist;
  double bpm;
  const char* key;
  uint8_t level;
  double hz;
};

class BreakMusicShellTest : public ShellTest {
 protected:
  static constexpr int kDjRate = 48000;

  static void SetUpTestSuite() {
    alsa_ = new TempDir("tunevane-break-alsa");
    std::ofstream conf(alsa_->path() / "asound.conf");
    for (const std::string name : {"djout", "default"}) {
      conf << "pcm." << (name == "default" ? "!default" : name) << " { type file slave.pcm \"null\" format \"raw\" file \""
           << (alsa_->path() / (name + ".raw")).string() << "\" hint { show on description \"" << name << "\" } }\n";
    }
    conf << "pcm.null { type null }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", (alsa_->path() / "asound.conf").c_str(), 1);
    ShellTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ShellTest::TearDownTestSuite();
    unsetenv("ALSA_CONFIG_PATH");
    delete alsa_;
    alsa_ = nullptr;
  }

  static std::string db() { return (data_->path() / "data/karaoke_catalog.db").string(); }

  // Tone files named "<artist> - <name>.wav" in `folder`, `secs` long, with fresh stored
  // analyses, written to `db_file`'s break playlist in this order.
  static std::vector<std::string> put_break_playlist(const std::string& db_file, const std::filesystem::path& folder,
                                                     std::initializer_list<BreakTrackSpec> tracks, double secs = 20) {
    auto conn = catalog::open_catalog_db(db_file);
    EXPECT_TRUE(conn.ok());
    std::vector<catalog::DeckTrack> rows;
    std::filesystem::create_directories(folder);
    for (const BreakTrackSpec& t : tracks) {
      const std::string path = (folder / (std::string(t.artist) + " - " + t.name + ".wav")).string();
      dj::testing::write_float_wav(path, dj::testing::tone(t.hz, secs, kDjRate), 1, kDjRate);
      auto stamp = catalog::stat_file_stamp(path);
      EXPECT_TRUE(stamp.ok());
      catalog::TrackAnalysis row;
      row.filepath = path;
      row.file_size = stamp->file_size;
      row.mtime = stamp->mtime;
      row.analysis_version = catalog::kCurrentAnalysisVersion;
      row.duration_secs = secs;
      row.bpm = t.bpm;
      row.bpm_confidence = 0.9;
      row.beat_anchor_secs = 0.0;
      row.beat_interval_secs = 60.0 / t.bpm;
      dj::WaveformStrip strip;
      strip.peaks.assign(static_cast<std::size_t>(secs * 50), t.level);
      strip.rms.assign(static_cast<std::size_t>(secs * 50), t.level);
      row.waveform_blob = strip.to_blob();
      row.key_camelot = t.key;
      EXPECT_TRUE(catalog::save_track_analysis(*conn, row).ok());
      rows.push_back(catalog::DeckTrack{path, t.artist, t.name, "wav"});
    }
    EXPECT_TRUE(catalog::replace_deck_playlist(*conn, 0, rows).ok());
    std::vector<std::string> paths;
    for (const auto& r : rows) paths.push_back(r.filepath);
    return paths;
  }
  static std::vector<std::string> put_break_playlist(std::initializer_list<BreakTrackSpec> tracks, double secs = 20) {
    return put_break_playlist(db(), alsa_->path(), tracks, secs);
  }
  static std::vector<std::string> deck0() {
    auto conn = catalog::open_catalog_db(db());
    EXPECT_TRUE(conn.ok());
    auto rows = catalog::get_deck_playlist(*conn, 0);
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& t : *rows) out.push_back(t.filepath);
    return out;
  }

  // The left channel of what the DJ device has played so far.
  static std::vector<float> played() {
    std::ifstream in(alsa_->path() / "djout.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
    return left;
  }
  // The strength of one frequency over a stretch (Goertzel).
  static double strength(const std::vector<float>& s, std::size_t from, std::size_t n, double hz) {
    const double w = 2 * M_PI * hz / kDjRate, c = 2 * std::cos(w);
    double a = 0, b = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) {
      const double x = s[i] + c * a - b;
      b = a;
      a = x;
    }
    return std::sqrt(a * a + b * b - c * a * b) / static_cast<double>(n);
  }
  // The loudest sample of each 10 ms of `s` from `from` on.
  static std::vector<float> envelope(const std::vector<float>& s, std::size_t from) {
    constexpr std::size_t kWindow = kDjRate / 100;
    std::vector<float> out;
    for (std::size_t i = from; i + kWindow <= s.size(); i += kWindow) {
      float peak = 0;
      for (std::size_t k = i; k < i + kWindow; ++k) peak = std::max(peak, std::isfinite(s[k]) ? std::fabs(s[k]) : 0.0f);
      out.push_back(peak);
    }
    return out;
  }
  // How long the DJ output took, from frame `from` on, to fall from nine tenths of its
  // level there to a tenth of it, in seconds of sound; a negative value when it never did.
  static double fall_secs(const std::vector<float>& s, std::size_t from) {
    const std::vector<float> env = envelope(s, from);
    if (env.size() < 10) return -1;
    const float level = *std::max_element(env.begin(), env.begin() + 10);
    const auto high = std::find_if(env.begin(), env.end(), [&](float v) { return v < 0.9f * level; });
    const auto low = std::find_if(high, env.end(), [&](float v) { return v < 0.1f * level; });
    if (level <= 0.01f || low == env.end()) return -1;
    return static_cast<double>(low - high) / 100.0;
  }

  // The main page's value of an expression, and the DJ engine as the page reads it.
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_main(const std::string& expression, const json& expected, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return pump_until([&] { return value(expression) == expected; }, limit);
  }
  static json snapshot() { return call("main", "dj_get_snapshot")["ok"]; }
  static bool deck_playing() {
    const json s = snapshot();
    return s.is_object() && (s["decks"][0]["state"] == "playing" || s["decks"][1]["state"] == "playing");
  }

  // The position of the track `path` on the deck that holds it; -1 when none does.
  static double position_of(const std::string& path) {
    const json s = snapshot();
    if (!s.is_object()) return -1;
    for (const json& d : s["decks"])
      if (d["track"].is_object() && d["track"]["source_key"] == path) return d["position_secs"].get<double>();
    return -1;
  }

  inline static TempDir* alsa_ = nullptr;
};

}  // namespace tunevane::e2e
