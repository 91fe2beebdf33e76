// The main window's player panel in the real program's views under Xvfb, with an ALSA
// configuration of the test's own whose default device writes what it plays to a file:
// a song chosen from the catalog and started from the panel is heard in that file, and
// the panel shows its position moving and the volume, key and speed the player reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <alsa/asoundlib.h>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

class TransportPanel : public FileDeviceShellTest {
 protected:
  void SetUp() override {
    FileDeviceShellTest::SetUp();
    if (IsSkipped()) return;
    write_tone(data_->path() / "Tone.mp3", 440, 20, 44100);
    add_song("Steady Tone", data_->path() / "Tone.mp3");
  }

  static std::string run(const std::string& body) { return run_now("main", body); }

  static double shown_position() {
    const std::string text = run("const p = document.getElementById('transport-position');"
                                 "return p ? Number(p.dataset.seconds) : -1");
    return std::atof(text.c_str());
  }

  // The loudest sample the device has written so far.
  static float loudest_played() {
    float peak = 0.0f;
    for (float v : played())
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    return peak;
  }
};

TEST_F(TransportPanel, ASongStartedFromThePanelIsHeardAndItsPositionMoves) {
  EXPECT_EQ(run("document.getElementById('tab-transport').click();"
                "await new Promise((r) => { const t = () => document.getElementById('transport-query') ? r() : setTimeout(t, 20); t(); });"
                "return document.body.dataset.panel"),
            "\"transport\"");
  EXPECT_EQ(run("document.getElementById('transport-query').value = 'steady';"
                "document.getElementById('transport-search').click();"
                "await new Promise((r) => { const t = () => document.querySelector('#transport-results button') ? r() : setTimeout(t, 20); t(); });"
                "return document.querySelector('#transport-results .title').textContent"),
            "\"Steady Tone\"");
  run("document.querySelector('#transport-results button').click(); return true");

  ASSERT_TRUE(pump_until([&] { return shown_position() > 1.0; }, 30s)) << "the panel shows the song moving on";
  const double first = shown_position();
  EXPECT_EQ(run("return document.getElementById('transport-state').textContent"), "\"playing\"");
  ASSERT_TRUE(pump_until([&] { return shown_position() > first + 0.5; }, 30s));
  ASSERT_TRUE(pump_until([&] { return loudest_played() > 0.08f; }, 30s)) << "the tone (1/8 of full scale) reaches the device";
  // The panel says what scheduling the output's audio thread got, as the player reports it.
  const json scheduling = call("main", "audio_get_info")["ok"]["scheduling"];
  ASSERT_TRUE(scheduling.is_object()) << scheduling.dump();
  EXPECT_EQ(run("return document.getElementById('transport-thread').textContent"),
            json("Audio thread: " + scheduling["text"].get<std::string>()).dump());

  // The volume, key and speed set from elsewhere (the Show screen, the remote) show here; a
  // key the host has typed and not yet set stays while the player's other values change.
  const auto field = [](const std::string& id) { return run("return document.getElementById('" + id + "').value"); };
  ASSERT_TRUE(call("main", "audio_set_volume", {{"volume", 0.4}}).contains("ok"));
  ASSERT_TRUE(call("main", "audio_set_tempo", {{"tempo", 1.1}}).contains("ok"));
  EXPECT_TRUE(pump_until([&] { return field("transport-volume") == "\"0.4\"" && field("transport-tempo") == "\"1.1\""; }))
      << field("transport-volume") << " " << field("transport-tempo");
  run("document.getElementById('transport-pitch').value = '3'; return true");
  ASSERT_TRUE(call("main", "audio_set_volume", {{"volume", 0.5}}).contains("ok"));
  EXPECT_TRUE(pump_until([&] { return field("transport-volume") == "\"0.5\""; }));
  EXPECT_EQ(field("transport-pitch"), "\"3\"");
  ASSERT_TRUE(call("main", "audio_set_pitch", {{"semitones", -2}}).contains("ok"));
  EXPECT_TRUE(pump_until([&] { return field("transport-pitch") == "\"-2\""; })) << field("transport-pitch");

  run("document.getElementById('transport-pause').click(); return true");
  ASSERT_TRUE(pump_until([&] { return run("return document.getElementById('transport-state').textContent") == "\"paused\""; }));
  EXPECT_EQ(run("return document.getElementById('transport-error').hidden"), "true");
}

// The host hears of a failing output in the main window, whichever panel is in front, and
// the notice goes once the output works again.
TEST_F(TransportPanel, AFailingOutputIsShownInTheMainWindowUntilTheOutputWorksAgain) {
  {
    // A device whose disk is full: every write fails.
    std::ofstream conf(alsa_->path() / "asound.conf", std::ios::app);
    conf << "pcm.full { type file slave.pcm \"null\" format \"raw\" file \"/dev/full\" "
            "hint { show on description \"Full disk\" } }\n";
  }
  snd_config_update_free_global();
  // The host picks the device by the words the system gives it.
  run("document.getElementById('tab-transport').click(); return true");
  ASSERT_TRUE(pump_until([&] {
    return run("return document.querySelector('#transport-device option[value=\"full\"]')?.textContent ?? ''") ==
           "\"Full disk\"";
  }, 10s)) << run("return document.getElementById('transport-device').innerHTML");
  run("document.getElementById('tab-show').click(); return true");
  ASSERT_TRUE(call("main", "audio_set_output_device", {{"device", "full"}}).contains("ok"));
  ASSERT_TRUE(call("main", "audio_play_file", {{"filePath", (data_->path() / "Tone.mp3").string()}}).contains("ok"));
  ASSERT_TRUE(pump_until([&] {
    return run("const n = document.querySelector('#output-trouble .notice-error');"
               "return !!n && n.textContent.includes('Audio output failed') && n.textContent.includes('full')") == "true";
  }, 30s)) << run("return document.getElementById('output-trouble').textContent");
  EXPECT_EQ(run("return document.body.dataset.panel"), "\"show\"");

  ASSERT_TRUE(call("main", "audio_set_output_device", {{"device", nullptr}}).contains("ok"));
  ASSERT_TRUE(pump_until([&] { return run("return document.getElementById('output-trouble').textContent") == "\"\""; }, 30s))
      << "the notice goes with the trouble";
}

}  // namespace
}  // namespace tunevane::e2e
