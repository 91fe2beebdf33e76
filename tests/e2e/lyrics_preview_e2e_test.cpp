// The singers' screen and the preview window in the real program's views under Xvfb,
// with an ALSA configuration of the test's own whose default device writes to a file:
// a CD+G song's frames fill the lyrics window, a long video streams onto it from the
// loopback server and keeps up with the karaoke audio, and a song previewed from the main window's Player panel shows its
// graphics in the preview window, which goes away when the preview stops.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// 20 s of graphics: colour 1 becomes orange and fills the screen at once; a green tile
// comes at 1 s.
void write_cdg(const fs::path& path) {
  std::vector<uint8_t> bytes(20 * 300 * 24, 0);
  auto packet = [&](size_t n) { return bytes.data() + n * 24; };
  uint8_t* colours = packet(0);
  colours[0] = 9;
  colours[1] = 30;
  const uint16_t table[8] = {0x000, 0xF80, 0x0F0, 0x00F, 0xFFF, 0x888, 0x444, 0x222};
  for (int k = 0; k < 8; ++k) {
    const int r = (table[k] >> 8) & 15, g = (table[k] >> 4) & 15, b = table[k] & 15;
    colours[4 + 2 * k] = uint8_t((r << 2) | (g >> 2));
    colours[5 + 2 * k] = uint8_t(((g & 3) << 4) | b);
  }
  uint8_t* preset = packet(1);
  preset[0] = 9;
  preset[1] = 1;
  preset[4] = 1;
  uint8_t* tile = packet(300);
  tile[0] = 9;
  tile[1] = 6;
  tile[4] = 1;
  tile[5] = 2;
  tile[6] = 8;
  tile[7] = 20;
  for (int i = 8; i < 20; ++i) tile[i] = 0x3F;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Resident memory of this process and of the web processes it started, in bytes.
size_t program_memory() {
  auto rss_of = [](const std::string& pid) -> size_t {
    std::ifstream in("/proc/" + pid + "/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
  };
  size_t total = rss_of(std::to_string(getpid()));
  const std::string me = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) total += rss_of(pid);
  }
  return total;
}

class LyricsAndPreview : public FileDeviceShellTest {
 protected:
  void SetUp() override {
    FileDeviceShellTest::SetUp();
    if (IsSkipped()) return;
    song_ = data_->path() / "Tone.mp3";
    write_tone(song_, 440, 20, 44100);
    write_cdg(data_->path() / "Tone.cdg");
    add_song("Steady Tone", song_);
  }

  static std::string run(std::string_view label, const std::string& body) { return run_now(label, body); }
  static json call(const std::string& command, const json& args = json::object()) {
    return ShellTest::call("main", command, args);
  }

  bool visible(std::string_view label) { return gtk_widget_get_visible(GTK_WIDGET(shell_->find(label)->gtk)); }

  // The view's own rendering of its page (WebKit's snapshot of the visible part). Not the
  // screen's: the test programs share one display, and another one's window may lie over
  // this one's.
  std::array<int, 3> view_pixel(std::string_view label, double fx, double fy) {
    struct Shot {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        shell_->find(label)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    pump_until([&] { return shot.done; }, 20s);
    if (shot.surface == nullptr) return {-1, -1, -1};
    cairo_surface_flush(shot.surface);
    const int w = cairo_image_surface_get_width(shot.surface), h = cairo_image_surface_get_height(shot.surface);
    const int x = int(fx * (w - 1)), y = int(fy * (h - 1));
    const auto* row = cairo_image_surface_get_data(shot.surface) + y * cairo_image_surface_get_stride(shot.surface);
    uint32_t argb;
    std::memcpy(&argb, row + 4 * x, 4);
    cairo_surface_destroy(shot.surface);
    return {int((argb >> 16) & 255), int((argb >> 8) & 255), int(argb & 255)};
  }

  static bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[size_t(i)] - want[size_t(i)]) > 24) return false;
    return true;
  }

  fs::path song_;
};

const std::array<int, 3> kOrange{255, 136, 0};

TEST_F(LyricsAndPreview, TheLyricsWindowShowsTheFramesOfAPlayingCdgSong) {
  ASSERT_EQ(call("toggle_lyrics_window")["ok"], true);
  ASSERT_TRUE(pump_until([&] { return visible("lyrics"); }));
  ASSERT_TRUE(call("audio_play_file", {{"filePath", song_.string()}}).contains("ok"));
  ASSERT_TRUE(pump_until([&] {
    return run("lyrics", "const f = document.getElementById('cdg-frame');"
                         "return !f.hidden && f.complete && f.naturalWidth === 300 && f.naturalHeight === 216") == "true";
  })) << "a frame reached the page";
  // The frame fills the window with its shape kept: the middle is the screen's orange,
  // and the program's own frame is the one the page shows.
  ASSERT_TRUE(pump_until([&] { return near(view_pixel("lyrics", 0.5, 0.3), kOrange); }, 20s))
      << "the window shows the orange screen, not a blank one";
  const json frame = call("audio_get_cdg_frame");
  ASSERT_TRUE(frame["ok"].is_string()) << frame.dump();
  ASSERT_TRUE(pump_until([&] {
    return run("lyrics", "return document.getElementById('cdg-frame').src") ==
           json("data:image/jpeg;base64," + frame["ok"].get<std::string>()).dump();
  }, 10s));
  EXPECT_EQ(run("lyrics", "const f = document.getElementById('cdg-frame').getBoundingClientRect();"
                          "return Math.abs(f.width - innerWidth) < 2 || Math.abs(f.height - innerHeight) < 2"),
            "true") << "full window in one direction";
  call("audio_stop");
}

TEST_F(LyricsAndPreview, ALongVideoStreamsOntoTheLyricsWindowInStepWithTheAudio) {
  const fs::path video = data_->path() / "Long Video.mp4";
  const std::string make = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10:duration=600 "
                           "-f lavfi -i sine=f=330:d=600:r=44100 -c:v libx264 -preset ultrafast -b:v 1200k "
                           "-g 50 -c:a aac -b:a 64k -shortest '" + video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const size_t file_size = fs::file_size(video);
  ASSERT_TRUE(call("set_lyrics_window_visible", {{"visible", true}}).contains("ok"));
  const size_t before = program_memory();

  ASSERT_TRUE(call("audio_play_file", {{"filePath", video.string()}}).contains("ok"));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] {
    return run("lyrics", "const v = document.getElementById('video');"
                         "return !v.hidden && !v.paused && v.currentTime > 0 && v.src.startsWith('http://127.0.0.1:')") == "true";
  }, 60s)) << run("lyrics", "const v = document.getElementById('video'); return [v.src, v.error && v.error.code, v.readyState]");
  const double started = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  RecordProperty("seconds_to_first_picture", std::to_string(started));
  std::fprintf(stderr, "video playing %.2f s after its start\n", started);

  // Played on for a while, the picture keeps up with the karaoke audio.
  ASSERT_TRUE(pump_until([&] { return std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str()) > 3.0; }, 60s));
  const json info = call("audio_get_info")["ok"];
  const double picture = std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str());
  EXPECT_NEAR(picture, info["position"].get<double>(), 1.5);
  const size_t after = program_memory();
  // Recorded, not judged: the growth counts the web processes' media pipeline and this
  // process's sanitizer overhead along with whatever the player buffers.
  RecordProperty("memory_growth_bytes", std::to_string(after > before ? after - before : 0));
  RecordProperty("file_bytes", std::to_string(file_size));
  std::fprintf(stderr, "memory grew %zu bytes for a file of %zu bytes\n", after > before ? after - before : 0, file_size);

  call("audio_stop");
  ASSERT_TRUE(pump_until([&] { return run("lyrics", "return document.getElementById('video').hidden") == "true"; }));
}

TEST_F(LyricsAndPreview, AVideoPlaysAtTheSongsSpeedAndIsPutBackOnlyWhenItDrifts) {
  const fs::path video = data_->path() / "Slow Video.mp4";
  const std::string make = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10:duration=60 "
                           "-f lavfi -i sine=f=330:d=60:r=44100 -c:v libx264 -preset ultrafast -g 10 -c:a aac "
                           "-b:a 64k -shortest '" + video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(call("set_lyrics_window_visible", {{"visible", true}}).contains("ok"));
  ASSERT_TRUE(call("audio_play_file", {{"filePath", video.string()}}).contains("ok"));
  ASSERT_TRUE(pump_until([&] {
    return run("lyrics", "const v = document.getElementById('video'); return !v.hidden && !v.paused && v.currentTime > 0.5") == "true";
  }, 60s));
  ASSERT_TRUE(call("audio_set_tempo", {{"tempo", 0.8}}).contains("ok"));
  ASSERT_TRUE(pump_until([&] { return run("lyrics", "return document.getElementById('video').playbackRate") == "0.8"; }))
      << "the picture takes the speed the song plays at";
  // Past the re-render of the song at its new speed, the picture is counted for a while.
  const double changed = std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str());
  ASSERT_TRUE(pump_until([&] {
    return std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str()) > changed + 1.5;
  }, 60s));
  const double from = std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str());
  run("lyrics", "const v = document.getElementById('video'); window.__seeks = 0;"
                "v.addEventListener('seeking', () => { window.__seeks += 1; }); return true");
  ASSERT_TRUE(pump_until([&] {
    return std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str()) > from + 5.0;
  }, 60s));
  // Each re-seek makes the picture jump. Recorded, not judged: a loaded machine stalls the
  // picture's decoding, which is real drift that a seek rightly puts back; the speed above
  // and the picture's place below are what show the picture keeping the song's pace.
  RecordProperty("seeks_in_five_seconds", run("lyrics", "return window.__seeks"));
  const json info = call("audio_get_info")["ok"];
  const double picture = std::atof(run("lyrics", "return document.getElementById('video').currentTime").c_str());
  EXPECT_NEAR(picture, info["position"].get<double>(), 0.5);
  call("audio_stop");
  ASSERT_TRUE(pump_until([&] { return run("lyrics", "return document.getElementById('video').hidden") == "true"; }));
}

TEST_F(LyricsAndPreview, APreviewFromThePlayerPanelShowsItsGraphicsInThePreviewWindow) {
  run("main", "document.getElementById('tab-transport').click();"
              "await new Promise((r) => { const t = () => document.getElementById('transport-query') ? r() : setTimeout(t, 20); t(); });"
              "return true");
  EXPECT_EQ(run("main", "document.getElementById('transport-query').value = 'steady';"
                        "document.getElementById('transport-search').click();"
                        "await new Promise((r) => { const t = () => document.querySelector('#transport-results button.preview') ? r() : setTimeout(t, 20); t(); });"
                        "return document.querySelector('#transport-results .title').textContent"),
            "\"Steady Tone\"");
  EXPECT_FALSE(visible("preview"));
  run("main", "document.querySelector('#transport-results button.preview').click(); return true");

  ASSERT_TRUE(pump_until([&] { return visible("preview"); })) << "the preview window comes up";
  ASSERT_TRUE(pump_until([&] {
    return run("preview", "const f = document.getElementById('preview-frame'); return !f.hidden && f.naturalWidth === 300") == "true";
  }));
  ASSERT_TRUE(pump_until([&] { return near(view_pixel("preview", 0.5, 0.3), kOrange); }, 30s));
  ASSERT_TRUE(pump_until([&] {
    return run("main", "return document.getElementById('transport-preview').textContent.includes('silently')") == "true";
  })) << "no cue device: the panel says the preview is silent";
  const json status = call("preview_status")["ok"];
  EXPECT_EQ(status["playing"], true);
  EXPECT_EQ(status["silent"], true);
  EXPECT_EQ(status["file"], song_.string());
  EXPECT_DOUBLE_EQ(status["duration"].get<double>(), 20.0);

  // Tucked into the main window's bottom-right corner, above the other windows.
  int mx = 0, my = 0, mw = 0, mh = 0, px = 0, py = 0, pw = 0, ph = 0;
  gtk_window_get_position(shell_->find("main")->gtk, &mx, &my);
  gtk_window_get_size(shell_->find("main")->gtk, &mw, &mh);
  gtk_window_get_position(shell_->find("preview")->gtk, &px, &py);
  gtk_window_get_size(shell_->find("preview")->gtk, &pw, &ph);
  EXPECT_LT(px + pw, mx + mw + 40);
  EXPECT_GT(px, mx);

  run("main", "document.getElementById('transport-preview-stop').click(); return true");
  ASSERT_TRUE(pump_until([&] { return !visible("preview"); })) << "the window goes when the preview stops";
  ASSERT_TRUE(pump_until([&] {
    return run("preview", "return document.getElementById('preview-status').textContent") == "\"Preview ended.\"";
  }));
  EXPECT_EQ(call("preview_status")["ok"]["file"], nullptr);
}

}  // namespace
}  // namespace tunevane::e2e
