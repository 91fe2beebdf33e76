// The preview player: its window placement, its device choice, the player thread's states
// with a fake output and clock, and the preview commands against its channel.
#include "host-app/playback/preview_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/temp_dir.hpp"
#include "host-app/playback/preview_placement.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using testing::RecordingEventSink;

// The window sits 24 pixels inside the main window's lower right corner. In the first row x is 100
// + 1200 - 384 - 24 = 892 and y is 50 + 800 - 320 - 24 = 506. The result is then held inside the
// area: a main window at x 1500 gives 2292, which is cut to 1920 - 384 = 1536.
TEST(PreviewPlacement, CornerOfMainCentredOnTheAreaOrAFixedPlace) {
  struct Case {
    const char* name;
    std::optional<ScreenRect> main;
    std::optional<ScreenRect> area;
    ScreenPoint expected;
  };
  const ScreenRect full_hd{{0, 0}, 1920, 1080};
  // Centring uses whole numbers: 27 + (1053 - 320) / 2 gives 393. A preview larger than its area
  // would centre at x = 10 - 42 = -32, so the left edge, 10, wins over the right one and the top
  // left of the window stays visible.
  const std::vector<Case> cases = {
      {"inside the main window's corner", ScreenRect{{100, 50}, 1200, 800}, full_hd, {892, 506}},
      {"main minimised: centred on the work area", std::nullopt, ScreenRect{{0, 27}, 1920, 1053}, {768, 393}},
      {"main partly off the right edge", ScreenRect{{1500, 100}, 1200, 800}, full_hd, {1536, 556}},
      {"main above the top edge", ScreenRect{{100, -900}, 1200, 800}, full_hd, {892, 0}},
      {"nothing known", std::nullopt, std::nullopt, {24, 24}},
      {"main known, no monitor: used unchanged", ScreenRect{{3000, 50}, 1200, 800}, std::nullopt, {3792, 506}},
      {"an area of size 0 does not clamp", ScreenRect{{3000, 50}, 1200, 800}, ScreenRect{{0, 0}, 0, 0}, {3792, 506}},
      {"preview larger than the area: its left and top edge", std::nullopt, ScreenRect{{10, 20}, 300, 200}, {10, 20}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_preview_window(384, 320, c.main, c.area), c.expected) << c.name;
  }
}

// The cue device is used when it differs from both show outputs, compared without outer blanks and
// without regard to case. Otherwise the answer is empty and the preview is silent, so that the
// audience does not hear it.
TEST(PreviewDevice, CueDeviceOnlyWhenItIsNotAShowOutput) {
  using O = std::optional<std::string>;
  struct Case {
    O cue, karaoke, dj;
    O expected;
  };
  const O none;
  // The name of the system default output, put in place of a show setting that is unset or blank.
  // The cue device "default" is therefore refused when the karaoke output is unset, and accepted
  // when the show uses hw:1 and hw:2.
  const O def = "default";
  const std::vector<Case> cases = {
      {none, none, none, none},
      {"", "hw:1", "hw:2", none},
      {" \t ", "hw:1", "hw:2", none},
      {" Headphones ", "hw:1", "hw:2", "Headphones"},
      {"hw:1", " HW:1 ", "hw:2", none},
      {"hw:2", "hw:1", "HW:2", none},
      // The show plays on the default device when its setting is unset, blank or "default".
      {"default", none, "hw:2", none},
      {"DEFAULT", "", "hw:2", none},
      {"default", "hw:1", " Default ", none},
      {"default", "hw:1", "hw:2", "default"},
      {"hw:3", none, none, "hw:3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_preview_device(c.cue, c.karaoke, c.dj, def), c.expected)
        << c.cue.value_or("<unset>") << " / " << c.karaoke.value_or("<unset>") << " / " << c.dj.value_or("<unset>");
  }
}

// A sound whose position and end the test sets.
struct FakeSoundState {
  double position = 0.0;
  bool finished = false;
  // Set by the destructor of the sound. The state is shared with the test, so it can still be read
  // after the player has let the sound go.
  bool dropped = false;
};

// Reads its values from the shared state at each call, so a test can move the sound along between
// two ticks.
class FakeSound final : public PreviewSound {
 public:
  explicit FakeSound(std::shared_ptr<FakeSoundState> s) : s_(std::move(s)) {}
  ~FakeSound() override { s_->dropped = true; }
  double position() const override { return s_->position; }
  bool finished() const override { return s_->finished; }

 private:
  std::shared_ptr<FakeSoundState> s_;
};

// Songs by path: "cdg:N" has N packets of graphics (the first clears the screen, packet
// 300 draws a tile), "plain" none, "broken" cannot be opened; device "busy" cannot open.
class FakeBackend final : public PreviewBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeSoundState> sound) : sound_(std::move(sound)) {}
  Result<PreviewOpened> play(const std::string& device, float pitch, const std::string& path) override {
    // Checked before the song, so a busy device fails even for a song that would open.
    if (device == "busy") return Error{"Audio output device is busy: busy"};
    last_pitch = pitch;
    // Uses the same lookup as a silent preview, so both ways of starting see the same songs and
    // the same errors.
    Result<audio::SharedBytes> cdg = graphics(path);
    if (!cdg.ok()) return std::move(cdg).take_error();
    *sound_ = FakeSoundState{};
    // The new sound shares the test's state, which was reset just above: a second start on a
    // device clears the position, finished and dropped values of the first.
    return PreviewOpened{std::make_unique<FakeSound>(sound_), *cdg};
  }
  Result<audio::SharedBytes> graphics(const std::string& path) override {
    if (path == "broken") return Error{"Playback error: Unsupported file format: x"};
    // A song without graphics is a success with an empty pointer, distinct from the error above.
    if (!path.starts_with("cdg:")) return audio::SharedBytes{};
    // The number after "cdg:" sets the length of the song: 600 packets last 2 s. It must be at
    // least 1, because the first packet is written unconditionally below.
    const size_t packets = std::stoul(path.substr(4));
    auto bytes = std::make_shared<std::vector<uint8_t>>(packets * 24, 0);
    (*bytes)[0] = 9;
    (*bytes)[1] = 1;
    (*bytes)[4] = 3;
    if (packets > 300) {
      // Packet 300 is due at 1.0 s. Its tile goes to row 0, column 0, and 0x3F sets all six pixels
      // of a row, so the tile is filled with colour 12.
      uint8_t* p = bytes->data() + 300 * 24;
      p[0] = 9;
      p[1] = 6;
      p[5] = 12;
      for (int i = 8; i < 20; ++i) p[i] = 0x3F;
    }
    return audio::SharedBytes(bytes);
  }
  // The pitch as the player passed it on, after its own limits. A refused device leaves the
  // earlier value.
  float last_pitch = 0.0f;

 private:
  std::shared_ptr<FakeSoundState> sound_;
};

// Counts the requests to open and hide without doing anything. show() reports success by returning
// no text.
class FakeWindow final : public PreviewWindow {
 public:
  std::optional<std::string> show() override { return show_error; }
  void schedule_open() override { ++opens; }
  void schedule_hide() override { ++hides; }
  int opens = 0;
  int hides = 0;
  std::optional<std::string> show_error;
};

// Runs the player on the test's own thread: handle() and tick() are called directly, and time
// moves only through elapse() or the sound's position, so nothing here waits.
class PreviewPlayerTest : public ::testing::Test {
 protected:
  PreviewPlayerTest() {
    slot_->fill(window_);
    auto backend = std::make_unique<FakeBackend>(sound_);
    // The player takes ownership of the backend next, so a plain pointer is kept for reading it.
    // It stays valid as long as player_ does.
    backend_ = backend.get();
    // The clock reads now_ through this fixture. player_ is declared last and so destroyed first,
    // while now_ and the shared parts still exist.
    player_ = std::make_unique<PreviewPlayer>(
        PreviewPlayerParts{status_, sink_, slot_, std::move(backend), [this] { return now_; }});
  }
  void play(std::string path, std::optional<std::string> device, float pitch = 0.0f) {
    player_->handle(PreviewCommand{PreviewCommand::Play{std::move(path), std::move(device), pitch}});
  }
  PreviewStatus status() {
    // Copies the status under its mutex, so a test checks one consistent state.
    std::lock_guard lock(status_->mutex);
    return status_->status;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.name);
    return out;
  }
  // The steady clock counts in whole ticks, so the seconds are converted and may be rounded;
  // positions derived from them are compared with a tolerance.
  void elapse(double secs) { now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs)); }

  std::shared_ptr<PreviewStatusCell> status_ = std::make_shared<PreviewStatusCell>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<PreviewWindowSlot> slot_ = std::make_shared<PreviewWindowSlot>();
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeSoundState> sound_ = std::make_shared<FakeSoundState>();
  FakeBackend* backend_ = nullptr;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<PreviewPlayer> player_;
};

TEST_F(PreviewPlayerTest, OnADeviceItFollowsTheSoundToItsEnd) {
  // A pitch of 9 is limited to 6, both for the backend and in the status. The 600 packets give a
  // duration of 600 / 300 = 2 s.
  play("cdg:600", "hw:3", 9.0f);
  EXPECT_EQ(backend_->last_pitch, 6.0f);
  PreviewStatus s = status();
  EXPECT_TRUE(s.playing);
  EXPECT_FALSE(s.silent);
  EXPECT_EQ(s.device, "hw:3");
  EXPECT_EQ(s.pitch, 6.0f);
  EXPECT_TRUE(s.has_cdg);
  EXPECT_DOUBLE_EQ(s.duration, 2.0);
  ASSERT_TRUE(s.frame.has_value()) << "a first frame before anything was drawn";
  EXPECT_EQ(names(), std::vector<std::string>{"preview-cdg-frame"});
  EXPECT_EQ(window_->opens, 1);

  sound_->position = 0.5;  // the clear-screen packet: a new picture
  player_->tick();
  EXPECT_DOUBLE_EQ(status().position, 0.5);
  sound_->position = 0.9;  // nothing drawn since
  player_->tick();
  EXPECT_EQ(names().size(), 2u);
  // 1.5 s is packet 450, past the tile at 300, so a third frame goes out.
  sound_->position = 1.5;
  player_->tick();
  ASSERT_EQ(names().size(), 3u);
  EXPECT_EQ(status().frame, nlohmann::json::parse(sink_->events().back().payload_json).get<std::string>());

  // On a device the sound decides when the preview is over. Here it ends at 1.5 s although the
  // graphics last 2 s.
  sound_->finished = true;
  player_->tick();
  EXPECT_EQ(names().back(), "preview-ended");
  EXPECT_EQ(sink_->events().back().payload_json, "null");
  EXPECT_TRUE(sound_->dropped);
  EXPECT_EQ(window_->hides, 1);
  EXPECT_FALSE(player_->running());
  // The end clears what belongs to the running song: file, position and frame. The device,
  // duration and graphics flag stay.
  s = status();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.file.has_value());
  EXPECT_EQ(s.position, 0.0);
  EXPECT_FALSE(s.frame.has_value());
  EXPECT_EQ(s.device, "hw:3") << "kept after the end";
  EXPECT_TRUE(s.has_cdg);
  EXPECT_DOUBLE_EQ(s.duration, 2.0);
}

TEST_F(PreviewPlayerTest, SilentPreviewEndsOneSecondAfterItsGraphics) {
  // With no device there is no sound to follow, so the position comes from the clock. The pitch is
  // still limited, from -7.5 to -6.
  play("cdg:600", std::nullopt, -7.5f);
  EXPECT_TRUE(status().silent);
  EXPECT_EQ(status().pitch, -6.0f);
  EXPECT_FALSE(status().device.has_value());
  // The graphics last 2 s and the silent preview one second more. At 2.9 s it still runs, with a
  // position beyond its duration; the next step reaches 3.05 s and ends it.
  elapse(2.9);
  player_->tick();
  EXPECT_TRUE(player_->running());
  EXPECT_NEAR(status().position, 2.9, 1e-9);
  elapse(0.15);
  player_->tick();
  EXPECT_FALSE(player_->running());
  EXPECT_EQ(names().back(), "preview-ended");
  EXPECT_EQ(window_->hides, 1);
}

TEST_F(PreviewPlayerTest, SilentWithoutGraphicsIsLoadedWithNothingToRender) {
  // A pitch that is not a number becomes 0, since limiting it to a range would not remove it.
  play("plain", std::nullopt, std::numeric_limits<float>::quiet_NaN());
  PreviewStatus s = status();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.file, "plain");
  // The text appears in the status alone; no error event is sent, as the empty list of names below
  // shows.
  EXPECT_EQ(s.error, kNothingToPreviewText);
  EXPECT_EQ(s.pitch, 0.0f);
  EXPECT_EQ(window_->opens, 1) << "the window still opens";
  EXPECT_FALSE(player_->running());
  elapse(100);
  player_->tick();
  EXPECT_TRUE(names().empty()) << "no frame and no end until a stop";
  // A stop sends the end even though nothing was running, so whoever shows the loaded song learns
  // that it is gone.
  player_->handle(PreviewCommand{PreviewCommand::Stop{}});
  EXPECT_EQ(names(), std::vector<std::string>{"preview-ended"});
}

TEST_F(PreviewPlayerTest, APlayReplacesTheRunningPreviewWithoutEndingIt) {
  play("cdg:600", "hw:3");
  auto first_sound = sound_;
  // Starting silently does not open a sound on the fake backend, which would reset the shared
  // state. The dropped flag checked below therefore still belongs to the first sound.
  play("cdg:900", std::nullopt);
  EXPECT_EQ(window_->hides, 0);
  EXPECT_EQ(window_->opens, 2) << "shown and placed again";
  for (const auto& n : names()) EXPECT_NE(n, "preview-ended");
  EXPECT_TRUE(first_sound->dropped);
  // The 900 packets of the new song give 3 s, so the status describes the second song and not the
  // first.
  EXPECT_DOUBLE_EQ(status().duration, 3.0);
  EXPECT_TRUE(status().silent);
}

TEST_F(PreviewPlayerTest, FailedStartsReportAndLeaveThePlayerIdle) {
  play("cdg:600", "hw:3");
  // The running preview is given up as well: a failed start does not fall back to it, and its file
  // and frame are cleared.
  play("cdg:600", "busy");
  EXPECT_EQ(names().back(), "preview-error");
  EXPECT_EQ(nlohmann::json::parse(sink_->events().back().payload_json),
            "Preview failed: Audio output device is busy: busy");
  PreviewStatus s = status();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.file.has_value());
  EXPECT_FALSE(s.frame.has_value());
  EXPECT_EQ(s.error, "Preview failed: Audio output device is busy: busy");
  EXPECT_FALSE(player_->running());

  // A silent start can fail too, when its graphics are read, and gets the same prefix before the
  // backend's message.
  play("broken", std::nullopt);
  EXPECT_EQ(status().error, "Preview failed: Playback error: Unsupported file format: x");
}

TEST_F(PreviewPlayerTest, WithoutAWindowThePreviewPlaysOnAndSaysSo) {
  // An empty slot stands for a window that could not be made. This is reported by an event of its
  // own, apart from preview-error, because the song itself has started.
  slot_->fill(nullptr);
  play("cdg:600", std::nullopt);
  EXPECT_EQ(names().back(), "preview-window-error");
  EXPECT_EQ(nlohmann::json::parse(sink_->events().back().payload_json), kPreviewWindowMissingText);
  EXPECT_TRUE(status().playing);
}

// No player thread runs here. The test holds the receiving end, so commands stay in the channel,
// where they can be read or left to fill it.
class PreviewCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    auto [tx, rx] = make_bounded_channel<PreviewCommand>(kPreviewCommandCapacity);
    rx_ = std::move(rx);
    preview_ = std::make_shared<PreviewState>(PreviewState{std::move(tx), std::make_shared<PreviewStatusCell>()});
    app_->states().manage(preview_);
    // The start command looks up songs and device settings, so it gets a database of its own in
    // the temporary folder. No cue device is ever saved in it.
    app_->states().manage(std::make_shared<DbState>((dir_ / "karaoke_catalog.db").string()));
    app_->states().manage(std::make_shared<LibraryWatcherState>());
    install_preview_commands(app_->commands());
  }
  // Declared first so that it is destroyed last, after the application that uses the database in
  // it.
  TempDir dir_;
  std::shared_ptr<App> app_;
  Receiver<PreviewCommand> rx_;
  std::shared_ptr<PreviewState> preview_;
};

TEST_F(PreviewCommandsTest, StatusStartsEmptyAndTheWindowNeedsASong) {
  EXPECT_EQ(testing::call(*app_, "preview_status").json_text,
            R"({"playing":false,"file":null,"pitch":0.0,"device":null,"silent":false,"has_cdg":false,)"
            R"("position":0.0,"duration":0.0,"error":null,"frame":null})");
  // With no song loaded the answer is a plain false, although the window is missing too: the song
  // is checked first.
  EXPECT_EQ(testing::call(*app_, "preview_show_window").value(), false);
  {
    // Sets the song directly, under the mutex as the player would, to get past that check and
    // reach the missing window.
    std::lock_guard lock(preview_->status->mutex);
    preview_->status->status.file = "/songs/a.zip";
  }
  EXPECT_EQ(testing::call(*app_, "preview_show_window").error(), kPreviewWindowMissingText);
  auto window = std::make_shared<FakeWindow>();
  preview_->window->fill(window);
  EXPECT_EQ(testing::call(*app_, "preview_show_window").value(), true);
  window->show_error = "could not show the preview window: refused";
  EXPECT_EQ(testing::call(*app_, "preview_show_window").error(), "could not show the preview window: refused");
}

TEST_F(PreviewCommandsTest, StartResolvesTheSongAndChoosesSilenceWithoutACueDevice) {
  const std::string song = (dir_ / "a.zip").string();
  // The file has to exist for the path to resolve, but its content is no real archive: the command
  // does not open the song, it just sends the path on.
  std::ofstream(song) << "x";
  const testing::Answer started = testing::call(*app_, "preview_start", {{"filePath", song}, {"pitch", 2.5}});
  ASSERT_TRUE(started.ok) << started.json_text;
  EXPECT_EQ(started.value(), true);
  // Reading does not wait, because the command has already been queued when the call returns.
  auto sent = rx_.try_recv();
  ASSERT_EQ(sent.status, RecvStatus::Received);
  const auto& p = std::get<PreviewCommand::Play>(sent.value->value);
  EXPECT_EQ(p.path, song);
  EXPECT_FALSE(p.device.has_value());
  EXPECT_EQ(p.pitch, 2.5f);

  const testing::Answer missing = testing::call(*app_, "preview_start", {{"filePath", "nowhere/b.zip"}, {"pitch", 0}});
  EXPECT_FALSE(missing.ok);
  // This status means the channel is empty while its sender still exists, so the failed start left
  // nothing behind.
  EXPECT_EQ(rx_.try_recv().status, RecvStatus::Timeout) << "nothing sent for a song that cannot be found";
}

TEST_F(PreviewCommandsTest, AFullChannelRefusesTheSeventeenthCommand) {
  // Nothing reads the channel, so sixteen stops fill it. The seventeenth must fail at once instead
  // of blocking the caller until there is room.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(testing::call(*app_, "preview_stop").ok) << i;
  EXPECT_EQ(testing::call(*app_, "preview_stop").error(), "Preview thread unavailable: sending on a full channel");
  // Assigning an empty receiver destroys the old one and closes the channel. The message then
  // changes from full to closed, though the sixteen commands had not been read.
  rx_ = Receiver<PreviewCommand>();
  EXPECT_EQ(testing::call(*app_, "preview_stop").error(), "Preview thread unavailable: sending on a closed channel");
}

}  // namespace
}  // namespace tunevane::app
