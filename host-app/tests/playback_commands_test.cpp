// The player's commands as the front end calls them, against a channel the test reads in
// place of the audio thread; and the command fades, step by step.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/playback/command_fades.hpp"
#include "host-app/playback/playback_commands.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/completion_settings.hpp"
#include "host-app/states/db_state.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using testing::call;

// The fixture builds an app around a command channel whose receiving end the test holds, so what
// the commands post can be read back in order. Tests call commands by name and then drain the
// channel with taken(), or run the fade functions directly with a sleep function of their own.
// That function records the waits, or steps in at a chosen one to start something newer. Commands
// and fades share the cells in AudioState, where fade_generation tells a running fade that it has
// been replaced.
class PlaybackCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    // The receiver moves into the fixture because the channel would close if it ended with this
    // function. The sending half goes into the state the commands use.
    rx_ = std::move(rx);
    audio_ = std::make_shared<AudioState>(AudioState{std::move(tx), std::make_shared<AudioStatusCells>()});
    app_->states().manage(audio_);
    // The test keeps its own pointer to the same settings object, so a test can set crossfade_secs
    // directly and the commands see it.
    app_->states().manage(settings_);
    app_->states().manage(std::make_shared<DbState>((dir_ / "karaoke_catalog.db").string()));
    install_playback_commands(app_->commands());
  }

  // Everything queued so far.
  std::vector<AudioCommand::Value> taken() {
    std::vector<AudioCommand::Value> out;
    // try_recv does not wait, and the loop ends on an empty channel as well as a closed one. Each
    // call returns only what was queued since the last one.
    for (auto next = rx_.try_recv(); next.status == RecvStatus::Received; next = rx_.try_recv()) {
      out.push_back(next.value->value);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder is removed only after the app and its
  // states are gone.
  TempDir dir_;
  std::shared_ptr<App> app_;
  Receiver<AudioCommand> rx_;
  std::shared_ptr<AudioState> audio_;
  std::shared_ptr<CompletionSettings> settings_ = std::make_shared<CompletionSettings>();
};

TEST_F(PlaybackCommandsTest, EachPostingCommandQueuesItsCommandUnchanged) {
  EXPECT_TRUE(call(*app_, "audio_play_file", {{"filePath", "/songs/a.zip"}}).ok);
  EXPECT_TRUE(call(*app_, "audio_set_pitch", {{"semitones", 9}}).ok);
  EXPECT_TRUE(call(*app_, "audio_set_volume", {{"volume", 1.5}}).ok);
  EXPECT_TRUE(call(*app_, "audio_seek", {{"position", 12.5}}).ok);
  auto got = taken();
  ASSERT_EQ(got.size(), 4u);
  const auto& play = std::get<AudioCommand::Play>(got[0]);
  EXPECT_EQ(play.path, "/songs/a.zip");
  EXPECT_FALSE(play.context.has_value());
  EXPECT_EQ(play.crossfade_secs, 0.0);
  EXPECT_FALSE(play.preview);
  EXPECT_EQ(std::get<AudioCommand::SetPitch>(got[1]).semitones, 9.0f) << "the thread clamps, the command does not";
  EXPECT_EQ(std::get<AudioCommand::SetVolume>(got[2]).volume, 1.5f);
  EXPECT_EQ(std::get<AudioCommand::Seek>(got[3]).position_secs, 12.5);
  // Four commands ran and the count is 2, so the pitch change and the seek leave a running fade
  // alone.
  EXPECT_EQ(audio_->cells->fade_generation.load(), 2u) << "a new song and the volume both end a running fade";
}

TEST_F(PlaybackCommandsTest, OutputDeviceChoiceIsStoredAndPosted) {
  // A null device is posted as an empty optional. The next call shows that a name is passed on
  // without checking that such a device exists.
  EXPECT_TRUE(call(*app_, "audio_set_output_device", {{"device", nullptr}}).ok);
  EXPECT_TRUE(call(*app_, "audio_set_output_device", {{"device", "no such card"}}).ok);
  auto got = taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(std::get<AudioCommand::SetOutputDevice>(got[0]).device.has_value());
  EXPECT_EQ(std::get<AudioCommand::SetOutputDevice>(got[1]).device, std::optional<std::string>("no such card"));
  // A separate connection reads the value, so the choice must have reached the database file.
  auto conn = catalog::Connection::open((dir_ / "karaoke_catalog.db").string());
  auto stmt = conn->prepare("SELECT value FROM app_settings WHERE key = 'karaoke_output_device'");
  ASSERT_TRUE(stmt.ok() && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "no such card");
}

TEST_F(PlaybackCommandsTest, StopWithoutCrossfadeStopsAtOnceAndAGoneThreadOnlyFailsPosts) {
  // The default is 3 seconds, which would make the stop a fade of many commands instead of the
  // single one expected below.
  settings_->crossfade_secs = 0.0;
  EXPECT_TRUE(call(*app_, "audio_stop").ok);
  auto got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(got[0]));

  // Assigning a new receiver drops the old one and closes the channel. Stop still reports success,
  // while pause passes the send error on.
  rx_ = Receiver<AudioCommand>();
  EXPECT_TRUE(call(*app_, "audio_stop").ok);
  EXPECT_EQ(call(*app_, "audio_pause").error(), "sending on a closed channel");
}

TEST_F(PlaybackCommandsTest, CompletionSettingsKeepWhatTheirRulesAllow) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* getter;
    nlohmann::json expected;
  };
  // The cases share one settings object and run in order. The second mode is unknown and falls
  // back to silence instead of keeping the mode set just before it. Crossfade is limited to 0 to
  // 30 seconds, so 45 becomes 30 and -2 becomes 0, but a negative delay is kept as given.
  const Case cases[] = {
      {"set_completion_mode", {{"mode", "delay_then_auto_play"}}, "get_completion_mode", "delay_then_auto_play"},
      {"set_completion_mode", {{"mode", "Auto_Crossfade_Break"}}, "get_completion_mode", "silence"},
      {"set_crossfade_secs", {{"secs", 45}}, "get_crossfade_secs", 30.0},
      {"set_crossfade_secs", {{"secs", -2}}, "get_crossfade_secs", 0.0},
      {"set_auto_advance_delay", {{"delaySecs", -5}}, "get_auto_advance_delay", -5.0},
  };
  // The defaults are read before the cases change them.
  EXPECT_EQ(call(*app_, "get_completion_mode").value(), "silence");
  EXPECT_EQ(call(*app_, "get_auto_advance_delay").value(), 10.0);
  EXPECT_EQ(call(*app_, "get_crossfade_secs").value(), 3.0);
  for (const auto& c : cases) {
    EXPECT_TRUE(call(*app_, c.command, c.args).ok) << c.command;
    EXPECT_EQ(call(*app_, c.getter).value(), c.expected) << c.command << " " << c.args.dump();
  }
}

TEST_F(PlaybackCommandsTest, InfoIsTheFullStatusEvenWhileStopped) {
  audio_->cells->last_error.set("Could not play \"x\": I/O error: gone");
  const auto info = call(*app_, "audio_get_info").value();
  // The exact count pins the set of keys, so adding or dropping a status field has to be matched
  // here.
  EXPECT_EQ(info.size(), 21u);
  EXPECT_EQ(info["duration"], 0.0) << "nothing loaded, no length";
  EXPECT_TRUE(info["scheduling"].is_null()) << "no output thread has asked for its scheduling";
  EXPECT_EQ(info["state"], "stopped");
  EXPECT_EQ(info["last_error"], "Could not play \"x\": I/O error: gone");
  EXPECT_TRUE(info["video_url"].is_null());
  EXPECT_EQ(info["level_bands"].size(), 11u);
}

// The steps a fade sends, and the sleeps between them.
struct FadeRecord {
  // The commands are copied in from the channel after the fade returns, so the two lists do not
  // show how sends and sleeps interleave.
  std::vector<AudioCommand::Value> sent;
  std::vector<double> sleeps;
};

TEST_F(PlaybackCommandsTest, FadeOutStepsDownThenStopsThenRestoresTheGain) {
  audio_->cells->fade_gain.set(0.5f);  // a fade already half-way: the next one goes on from there
  FadeRecord record;
  // The fade runs on this thread and the sleep function returns at once, so a fade of 3 seconds
  // takes no real time here.
  fade_out(begin_fade(*audio_, 3.0), [&](std::chrono::duration<double> d) { record.sleeps.push_back(d.count()); });
  record.sent = taken();
  // Thirty gain steps, the stop, and the gain put back.
  ASSERT_EQ(record.sent.size(), 32u);
  // The gain follows half a cosine wave from the starting gain to zero: from 0.5 it is 0.25 at
  // step 15 and 0 at step 30. Each step lasts 3.0 / 30 = 0.1 s.
  for (int i = 1; i <= kFadeSteps; ++i) {
    const float expected = 0.5f * (1.0f + std::cos(3.1415927f * static_cast<float>(i) / 30.0f)) / 2.0f;
    EXPECT_NEAR(std::get<AudioCommand::SetFadeGain>(record.sent[i - 1]).gain, expected, 1e-6f) << i;
    EXPECT_DOUBLE_EQ(record.sleeps[i - 1], 0.1);
  }
  EXPECT_NEAR(std::get<AudioCommand::SetFadeGain>(record.sent[29]).gain, 0.0f, 1e-6f);
  EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(record.sent[30]));
  // The gain returns to full, not to the 0.5 this fade started from, so the next song is not
  // quieter.
  EXPECT_EQ(std::get<AudioCommand::SetFadeGain>(record.sent[31]).gain, 1.0f);
  EXPECT_TRUE(std::all_of(record.sleeps.begin(), record.sleeps.end(), [](double s) { return s == 0.1; }));

  record.sleeps.clear();
  // 0.01 s over 30 steps would be about 0.33 ms each, which is below the minimum.
  fade_out(begin_fade(*audio_, 0.01), [&](std::chrono::duration<double> d) { record.sleeps.push_back(d.count()); });
  EXPECT_DOUBLE_EQ(record.sleeps.front(), 0.001) << "a step lasts at least 1 ms";
}

TEST_F(PlaybackCommandsTest, StopWithACrossfadeFadesTheGainOutThenStopsThenRestoresIt) {
  // Thirty steps of 1 ms, so the real waits of this fade stay short.
  settings_->crossfade_secs = 0.03;
  audio_->cells->volume.set(0.6f);
  EXPECT_TRUE(call(*app_, "audio_stop").ok);
  std::vector<AudioCommand::Value> got;
  while (got.size() < 32) {
    // The command may return before its fade has finished, so the test waits for each message
    // instead of draining the channel once.
    auto next = rx_.recv_for(std::chrono::seconds(20));
    ASSERT_EQ(next.status, RecvStatus::Received) << "after " << got.size() << " commands";
    got.push_back(next.value->value);
  }
  for (int i = 1; i <= kFadeSteps; ++i) {
    const float expected = (1.0f + std::cos(3.1415927f * static_cast<float>(i) / 30.0f)) / 2.0f;
    // The type is asserted first because std::get throws on any other alternative.
    ASSERT_TRUE(std::holds_alternative<AudioCommand::SetFadeGain>(got[i - 1])) << i;
    EXPECT_NEAR(std::get<AudioCommand::SetFadeGain>(got[i - 1]).gain, expected, 1e-6f) << i;
  }
  EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(got[30]));
  EXPECT_EQ(std::get<AudioCommand::SetFadeGain>(got[31]).gain, 1.0f) << "the gain, not the host's volume, comes back";
  EXPECT_EQ(audio_->cells->fade_generation.load(), 1u);
  EXPECT_TRUE(taken().empty());
}

TEST_F(PlaybackCommandsTest, FadeInRisesInThirtyStepsToItsBaseUnlessANewerFadeTakesOver) {
  FadeRecord record;
  CommandFade in = begin_fade(*audio_, 3.0);
  // The base is the gain the rise ends on.
  in.base = 1.0f;
  fade_in(std::move(in), [&](std::chrono::duration<double> d) { record.sleeps.push_back(d.count()); });
  record.sent = taken();
  ASSERT_EQ(record.sent.size(), 30u);
  for (int i = 1; i <= kFadeSteps; ++i) {
    // The fade-out curve mirrored: it starts slowly, passes one half at step 15 and reaches 1 at
    // step 30.
    const float expected = (1.0f - std::cos(3.1415927f * static_cast<float>(i) / 30.0f)) / 2.0f;
    EXPECT_FLOAT_EQ(std::get<AudioCommand::SetFadeGain>(record.sent[i - 1]).gain, expected) << i;
    EXPECT_DOUBLE_EQ(record.sleeps[i - 1], 0.1);
  }
  EXPECT_NEAR(std::get<AudioCommand::SetFadeGain>(record.sent[0]).gain, 0.00274f, 1e-5f) << "about 0.27 % first";
  EXPECT_EQ(std::get<AudioCommand::SetFadeGain>(record.sent[29]).gain, 1.0f) << "ends on the exact gain";

  int steps = 0;
  fade_in(begin_fade(*audio_, 3.0), [&](std::chrono::duration<double>) {
    // Starting another fade is enough to end this one, even if its result is dropped. The sleep
    // comes before the send, so a takeover in the 15th sleep leaves 14 steps sent.
    if (++steps == 15) (void)begin_fade(*audio_, 1.0);
  });
  EXPECT_EQ(taken().size(), 14u) << "steps 1 to 14, then nothing";
}

TEST_F(PlaybackCommandsTest, ANewerFadeOrAVolumeChangeEndsAFadeWithoutItsStop) {
  int steps = 0;
  CommandFade first = begin_fade(*audio_, 3.0);
  // Crossfade and preview are set to values that the fade is expected to clear before it posts
  // this command.
  AudioCommand::Play next{"/songs/next.zip", std::nullopt, 2.0, 1.0f, 1.1f, true, 1.0f, std::nullopt, std::nullopt};
  fade_out_then_play(std::move(first), next, [&](std::chrono::duration<double>) {
    // The volume command arrives in the tenth sleep, after nine steps. The fade then sends neither
    // the gain reset nor the next song.
    if (++steps == 10) (void)call(*app_, "audio_set_volume", {{"volume", 0.7}});
  });
  auto got = taken();
  ASSERT_EQ(got.size(), 10u) << "nine steps, then the volume, and nothing of the fade after it";
  EXPECT_EQ(std::get<AudioCommand::SetVolume>(got.back()).volume, 0.7f);

  // A length of zero still sends all thirty steps. The gain reset comes before the play command,
  // so the new song starts at full gain, and no stop is sent in between.
  fade_out_then_play(begin_fade(*audio_, 0.0), next, [](std::chrono::duration<double>) {});
  got = taken();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(std::get<AudioCommand::SetFadeGain>(got[30]).gain, 1.0f);
  const auto& played = std::get<AudioCommand::Play>(got[31]);
  EXPECT_EQ(played.path, "/songs/next.zip");
  // The old song has already been faded out, so the 2.0 s crossfade is dropped and preview is
  // switched off, while the tempo is carried over.
  EXPECT_EQ(played.crossfade_secs, 0.0);
  EXPECT_FALSE(played.preview);
  EXPECT_EQ(played.tempo, 1.1f);
}

}  // namespace
}  // namespace tunevane::app
