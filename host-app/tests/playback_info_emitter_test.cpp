// The playback status emitter tick by tick on the player's status cells, with a recording
// sink in place of the windows: when "playback-info" goes out, what it holds, and when a
// "cdg-frame" follows; and audio_get_cdg_frame on the same cells.
#include "host-app/playback/playback_info_emitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-engine/cdg_player.hpp"
#include "host-app/playback/playback_commands.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/cdg_player_handle.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using testing::RecordingEventSink;
using Packet = std::array<uint8_t, 24>;

// Graphics packets: a screen clear, then one tile, each 1/300 s apart.
Packet clear_screen(uint8_t colour) {
  // Byte 0 holds the CD+G command, 9 for graphics, and byte 1 the instruction, where 1 clears the
  // screen. The data starts at byte 4, after two parity bytes, so the colour goes there and the
  // rest can stay zero.
  Packet p{};
  p[0] = 9;
  p[1] = 1;
  p[4] = colour;
  return p;
}

// Instruction 6 draws one tile, with its two colours at bytes 4 and 5, its place at 6 and 7, and
// then twelve rows of pixels. Colours 0 and 10 both differ from the colours 1 and 2 that the tests
// clear with, so a tile changes all the pixels it covers.
Packet tile(uint8_t row, uint8_t column) {
  Packet p{};
  p[0] = 9;
  p[1] = 6;
  p[4] = 0;
  p[5] = 10;
  p[6] = row;
  p[7] = column;
  // A row keeps six pixels in its low six bits; 0x2A is 101010, so the two colours alternate
  // across the tile.
  for (int i = 0; i < 12; ++i) p[8 + i] = 0x2A;
  return p;
}

// The player of a song with these packets, as the audio thread shares it.
std::shared_ptr<CdgPlayerHandle> graphics(const std::vector<Packet>& packets) {
  // Packets are laid end to end, so packet n starts at byte 24n and falls due at n/300 s. The
  // tests choose their positions by that sum.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (const Packet& p : packets) bytes->insert(bytes->end(), p.begin(), p.end());
  auto loaded = audio::load_cdg_packets(bytes);
  return std::make_shared<CdgPlayerHandle>(std::move(**loaded));
}

// Drives the emitter directly, without its loop or a clock: a test writes the status cells, calls
// tick() once and looks at what reached the sink.
class EmitterTest : public ::testing::Test {
 protected:
  // Names of the events of one tick.
  std::vector<std::string> tick() {
    // The sink keeps its events for the whole test, so the count taken here marks where those of
    // this tick begin.
    const size_t before = sink_->events().size();
    emitter_.tick();
    std::vector<std::string> names;
    const auto events = sink_->events();
    for (size_t i = before; i < events.size(); ++i) names.push_back(events[i].name);
    return names;
  }
  // When a tick sends both events, this is the frame, since it follows the info. It needs at least
  // one event to have been sent.
  std::string last_payload() const { return sink_->events().back().payload_json; }

  // The cells and the sink must be declared before the emitter, because members are initialised in
  // the order of their declaration and the emitter is built from both.
  std::shared_ptr<AudioStatusCells> cells_ = std::make_shared<AudioStatusCells>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  PlaybackInfoEmitter emitter_{cells_, sink_};
};

const std::vector<std::string> kInfo = {"playback-info"};
const std::vector<std::string> kNothing = {};

TEST_F(EmitterTest, InfoOnFirstTickEveryPlayingTickStateChangesAndEveryEighthIdleTick) {
  std::vector<int> idle_emits;
  // The first tick is sent but does not restart the count: the next ones come at ticks 8 and 16,
  // not at 9 and 17.
  for (int t = 1; t <= 17; ++t)
    if (tick() == kInfo) idle_emits.push_back(t);
  EXPECT_EQ(idle_emits, (std::vector<int>{1, 8, 16}));
  EXPECT_NE(last_payload().find(R"("state":"stopped")"), std::string::npos);

  cells_->play_state.set(PlayState::Playing);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(tick(), kInfo);
  cells_->play_state.set(PlayState::Paused);
  EXPECT_EQ(tick(), kInfo) << "a change of state goes out at once";
  // The change of state was idle tick 1 after the last playing one, so the loop starts at 2 and
  // the next info is due at 8. Had the change restarted the count, it would come at 9.
  std::vector<int> paused_emits;
  for (int t = 2; t <= 9; ++t)
    if (tick() == kInfo) paused_emits.push_back(t);
  EXPECT_EQ(paused_emits, (std::vector<int>{8})) << "counted from the last playing tick";
  EXPECT_NE(last_payload().find(R"("state":"paused")"), std::string::npos);
}

TEST_F(EmitterTest, PayloadHasEveryKeyInOrderWithNonFiniteNumbersAsNull) {
  // JSON can write neither NaN nor infinity, so one of each is set, in a double and in a float, to
  // see both become null. The finite values 0.5 and -2.5 are exact in binary, which lets the
  // checks below compare them for equality.
  cells_->position.set(std::numeric_limits<double>::quiet_NaN());
  cells_->levels.set({std::numeric_limits<float>::infinity(), 0.5f});
  cells_->pitch.set(-2.5f);
  cells_->last_error.set("Could not play \"x\": gone");
  cells_->current_video.set(CurrentVideo{"/v/a.mp4", 7});
  ASSERT_EQ(tick(), kInfo);
  // The ordered parser keeps the keys as they were written. The plain one sorts them by name and
  // would hide a change of order.
  const nlohmann::ordered_json info = nlohmann::ordered_json::parse(last_payload());
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "position", "level_rms", "level_peak", "level_bands", "volume",
                                            "vocals_volume", "vocals2_volume", "pitch", "tempo", "is_finished",
                                            "has_cdg", "has_vocals", "has_vocals2", "cdg_duration", "auto_advance",
                                            "song_completed", "last_error", "video_url", "duration",
                                            "scheduling"}));
  EXPECT_TRUE(info["position"].is_null());
  EXPECT_TRUE(info["level_rms"].is_null());
  EXPECT_EQ(info["level_peak"], 0.5);
  EXPECT_EQ(info["level_bands"].size(), kLevelBandCount);
  EXPECT_EQ(info["pitch"], -2.5);
  EXPECT_EQ(info["last_error"], "Could not play \"x\": gone");
  // The address carries the generation number of the current video, 7, and not its path.
  EXPECT_EQ(info["video_url"], "kjvideo://localhost/current?gen=7");
  // Checked on the raw text as well, because a parser would accept extra blanks that this compact
  // spelling does not have.
  EXPECT_TRUE(last_payload().starts_with(R"({"state":"stopped","position":null,"level_rms":null,"level_peak":0.5,)"))
      << last_payload();

  cells_->current_video.set(std::nullopt);
  cells_->last_error.set(std::nullopt);
  // This would be the second idle tick, which sends nothing. Playing makes the tick send, so that
  // the cleared values can be read.
  cells_->play_state.set(PlayState::Playing);
  ASSERT_EQ(tick(), kInfo);
  const auto later = nlohmann::json::parse(last_payload());
  EXPECT_TRUE(later["video_url"].is_null());
  EXPECT_TRUE(later["last_error"].is_null());
}

TEST_F(EmitterTest, FramesOnlyWhilePlayingAGraphicsSongAndOnlyWhenTheScreenChanged) {
  // Packets 0 and 1 draw; 2 to 599 draw nothing; 600 draws a tile, which 700 sends again
  // as discs do (the same pixels: the screen reads as before); 800 clears to the colour
  // already there outside the tiles (they change).
  std::vector<Packet> packets(801, Packet{});
  packets[0] = clear_screen(2);
  packets[1] = tile(3, 4);
  packets[600] = tile(5, 6);
  packets[700] = tile(5, 6);
  packets[800] = clear_screen(2);
  cells_->cdg_player.set(graphics(packets));
  cells_->has_cdg.store(true);

  // The player already has an undrawn screen here, and the paused tick must leave it pending: the
  // first playing tick below still sends it.
  cells_->play_state.set(PlayState::Paused);
  EXPECT_EQ(tick(), kInfo) << "no frame while paused";
  cells_->play_state.set(PlayState::Playing);
  EXPECT_EQ(tick(), (std::vector<std::string>{"playback-info", "cdg-frame"})) << "a fresh song's screen is new";
  // The payload is a JSON string, so it is parsed to get the bare text. The emitter leaves that
  // same text in the shared cdg_frame cell.
  const std::string first = nlohmann::json::parse(last_payload()).get<std::string>();
  EXPECT_EQ(cells_->cdg_frame.get(), first);

  cells_->position.set(1.0);  // packets 0..299: draws
  EXPECT_EQ(tick(), (std::vector<std::string>{"playback-info", "cdg-frame"}));
  // 1.9 s is packet 570, still short of the tile at 600.
  cells_->position.set(1.9);  // nothing drawn since
  EXPECT_EQ(tick(), kInfo);
  // 2.01 s is packet 603, just past the tile at 600.
  cells_->position.set(2.01);
  EXPECT_EQ(tick(), (std::vector<std::string>{"playback-info", "cdg-frame"}));
  const std::string latest = nlohmann::json::parse(last_payload()).get<std::string>();
  EXPECT_NE(latest, first);
  // 2.4 s is packet 720, so the repeated tile at 700 has been processed. Frames therefore depend
  // on the pixels and not on whether a drawing packet was met.
  cells_->position.set(2.4);
  EXPECT_EQ(tick(), kInfo) << "a tile sent again leaves every pixel as it was";
  EXPECT_EQ(cells_->cdg_frame.get(), latest);
  // 2.7 s is packet 810, past the clear at 800.
  cells_->position.set(2.7);
  EXPECT_EQ(tick(), (std::vector<std::string>{"playback-info", "cdg-frame"})) << "the clear wipes the tiles";

  // A seek back replays from the first packet: the screen differs from the last frame.
  cells_->position.set(0.5);
  EXPECT_EQ(tick(), (std::vector<std::string>{"playback-info", "cdg-frame"}));

  cells_->has_cdg.store(false);
  // At 2.6 s, packet 780, the screen would again hold the second tile and differ from the last
  // frame, so has_cdg alone keeps the frame back.
  cells_->position.set(2.6);
  EXPECT_EQ(tick(), kInfo) << "a song without graphics sends no frames";
}

TEST(CdgFrameCommand, AnswersTheFrameOfTheCurrentPositionOrNull) {
  auto app = App::create({nullptr, make_memory_secret_store()});
  // Nothing reads from rx; it is held so that the channel keeps its receiver during the test.
  auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
  auto audio = std::make_shared<AudioState>(AudioState{std::move(tx), std::make_shared<AudioStatusCells>()});
  app->states().manage(audio);
  install_playback_commands(app->commands());

  // Before a song has graphics the command succeeds with null rather than failing.
  EXPECT_TRUE(testing::call(*app, "audio_get_cdg_frame").value().is_null());
  std::vector<Packet> packets(301, Packet{});
  packets[0] = clear_screen(1);
  packets[300] = tile(0, 0);
  audio->cells->cdg_player.set(graphics(packets));
  // 0.5 s is packet 150: the clear has been drawn, the tile at 300 has not.
  audio->cells->position.set(0.5);
  const std::string at_half = testing::call(*app, "audio_get_cdg_frame").value().get<std::string>();
  EXPECT_FALSE(at_half.empty());
  EXPECT_EQ(testing::call(*app, "audio_get_cdg_frame").value(), at_half) << "unchanged: the cached frame";

  // The emitter's frame at a later position is the one the command then gives.
  audio->cells->position.set(1.5);
  // The emitter needs a playing state and has_cdg before it renders; the command answered above
  // without the test setting either.
  audio->cells->play_state.set(PlayState::Playing);
  audio->cells->has_cdg.store(true);
  auto sink = std::make_shared<RecordingEventSink>();
  PlaybackInfoEmitter emitter(audio->cells, sink);
  emitter.tick();
  ASSERT_EQ(sink->events().back().name, "cdg-frame");
  const auto frame = nlohmann::json::parse(sink->events().back().payload_json);
  EXPECT_NE(frame, at_half);
  // The emitter has already moved the shared player to 1.5 s, so the command finds no new pixels.
  // It must then give the frame the emitter stored, not its own older one.
  EXPECT_EQ(testing::call(*app, "audio_get_cdg_frame").value(), frame);
}

TEST(EmitterLoop, SleepsBeforeEachTickAndEndsWithTheApplication) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto app = App::create({sink, make_memory_secret_store()});
  auto cells = std::make_shared<AudioStatusCells>();
  std::vector<std::chrono::milliseconds> sleeps;
  size_t events_before_each_sleep = 0;
  // The injected sleep decides how long the loop runs: it returns true eight times and false on
  // the ninth call, which ends the loop without another tick. Nine sleeps thus make eight ticks.
  run_playback_info_emitter(app, cells, [&](std::chrono::milliseconds d) {
    if (sleeps.empty()) events_before_each_sleep = sink->events().size();
    sleeps.push_back(d);
    return sleeps.size() <= 8;
  });
  EXPECT_EQ(events_before_each_sleep, 0u) << "the first tick comes after the first sleep";
  ASSERT_EQ(sleeps.size(), 9u);
  EXPECT_EQ(sleeps.front(), std::chrono::milliseconds(120));
  EXPECT_EQ(sink->events().size(), 2u) << "ticks 1 and 8 while stopped";

  // The loop takes the application by weak pointer and so does not keep it alive. Leaving the
  // block releases the owner, and the pointer has expired before the loop is called.
  std::weak_ptr<App> gone;
  {
    auto other = App::create({sink, make_memory_secret_store()});
    gone = other;
  }
  int calls = 0;
  // The limit of 100 calls makes a loop that wrongly starts fail the check below instead of
  // hanging the test.
  run_playback_info_emitter(gone, cells, [&](std::chrono::milliseconds) { return ++calls < 100; });
  EXPECT_EQ(calls, 0) << "nothing to emit to: the loop does not start";
}

}  // namespace
}  // namespace tunevane::app
