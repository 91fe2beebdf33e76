// The main window's DJ panel in the real program's views under Xvfb, with an ALSA
// configuration of the test's own whose devices write what they play to files: a track
// loaded onto each deck from the panel and crossfaded from deck A to deck B is in the DJ
// device's file as mixed, and the panel shows both positions moving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"
#include "wav_writer.hpp"

namespace tunevane::e2e {
namespace {

class DjPanel : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new TempDir("tunevane-dj-alsa");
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

  static std::string run(const std::string& body) { return run_now("main", body); }
  static double position(int deck) {
    return std::atof(run("const p = document.getElementById('dj-deck" + std::to_string(deck) +
                         "-position'); return p ? Number(p.dataset.seconds) : -1").c_str());
  }
  static std::vector<float> left_played() {
    std::ifstream in(alsa_->path() / "djout.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
    return left;
  }
  // The strength of one frequency over a stretch (Goertzel).
  static double strength(const std::vector<float>& s, std::size_t from, std::size_t n, double hz) {
    const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
    double a = 0, b = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) {
      const double x = s[i] + c * a - b;
      b = a;
      a = x;
    }
    return std::sqrt(a * a + b * b - c * a * b) / static_cast<double>(n);
  }

  inline static TempDir* alsa_ = nullptr;
};

TEST_F(DjPanel, TwoDecksLoadedFromThePanelAreCrossfadedIntoTheDevice) {
  const auto a = (alsa_->path() / "Band A - Low Tone.wav").string();
  const auto b = (alsa_->path() / "Band B - High Tone.wav").string();
  dj::testing::write_float_wav(a, dj::testing::tone(440, 12, 48000), 1, 48000);
  dj::testing::write_float_wav(b, dj::testing::tone(660, 12, 48000), 1, 48000);
  EXPECT_EQ(run("document.getElementById('tab-dj').click();"
                "await new Promise((r) => { const t = () => document.getElementById('dj-deck0-path') ? r() : setTimeout(t, 20); t(); });"
                "return document.body.dataset.panel"),
            "\"dj\"");
  run("await new Promise((r) => { const t = () => document.querySelector('#dj-device option[value=\"djout\"]') ? r() : setTimeout(t, 20); t(); });"
      "const d = document.getElementById('dj-device'); d.value = 'djout'; d.dispatchEvent(new Event('change')); return true");
  for (int deck = 0; deck < 2; ++deck) {
    const std::string p = "dj-deck" + std::to_string(deck);
    run("document.getElementById('" + p + "-path').value = " + nlohmann::json(deck == 0 ? a : b).dump() + ";"
        "document.getElementById('" + p + "-load').click(); return true");
    ASSERT_TRUE(pump_until([&] { return run("return document.getElementById('" + p + "-state').textContent") == "\"stopped\""; }, 30s))
        << "deck " << deck << " shows its track";
  }
  EXPECT_EQ(run("return document.getElementById('dj-deck1-title').textContent"), "\"Band B – High Tone\"");
  // The engine's line says what scheduling its output thread got, as the snapshot reports it.
  const nlohmann::json scheduling = call("main", "dj_get_snapshot")["ok"]["scheduling"];
  ASSERT_TRUE(scheduling.is_object()) << scheduling.dump();
  EXPECT_NE(run("return document.getElementById('dj-engine').textContent").find(", audio thread " + scheduling["text"].get<std::string>()),
            std::string::npos);
  run("const x = document.getElementById('dj-crossfader'); x.value = '0'; x.dispatchEvent(new Event('change'));"
      "document.getElementById('dj-deck0-play').click(); document.getElementById('dj-deck1-play').click(); return true");
  ASSERT_TRUE(pump_until([&] { return position(0) > 2.0; }, 30s)) << "deck A moves on";
  const std::size_t switched = left_played().size();
  run("const x = document.getElementById('dj-crossfader'); x.value = '1'; x.dispatchEvent(new Event('change')); return true");
  const double b_then = position(1);
  ASSERT_TRUE(pump_until([&] { return position(1) > b_then + 2.0; }, 30s)) << "deck B moves on";
  EXPECT_EQ(run("return document.getElementById('dj-deck1-state').textContent"), "\"playing\"");

  const auto out = left_played();
  ASSERT_GT(out.size(), switched + 48000);
  const std::size_t before = switched > 48000 ? switched - 48000 : 0;
  EXPECT_GT(strength(out, before + 12000, 24000, 440), 10 * strength(out, before + 12000, 24000, 660))
      << "before the fade the device hears deck A";
  EXPECT_GT(strength(out, out.size() - 36000, 24000, 660), 10 * strength(out, out.size() - 36000, 24000, 440))
      << "after it, deck B";
  run("document.getElementById('dj-deck0-pause').click(); document.getElementById('dj-deck1-pause').click(); return true");
}

}  // namespace
}  // namespace tunevane::e2e
