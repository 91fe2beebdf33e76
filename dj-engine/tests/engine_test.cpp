// The engine's start and handle on a layer of the test's own.
#include "dj-engine/engine.hpp"

#include <gtest/gtest.h>

#include "fake_audio_layer.hpp"
#include "offline_engine.hpp"

namespace tunevane::dj {
namespace {

using testing::constant_track;
using testing::FakeAudioLayer;
using testing::info_for;

std::shared_ptr<FakeAudioLayer> two_devices() {
  return std::make_shared<FakeAudioLayer>(std::map<std::string, std::uint32_t>{{"default", 44100}, {"cue48", 48000}});
}

TEST(EngineTest, StartFailuresAreTheirTexts) {
  auto none = std::make_shared<FakeAudioLayer>(std::map<std::string, std::uint32_t>{}, std::nullopt);
  auto r = DjEngineHandle::launch({}, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "output device not found: system default");
  EngineConfig named;
  named.output_device = "nowhere";
  EXPECT_EQ(DjEngineHandle::launch(named, two_devices()).error(), "output device not found: nowhere");
}

TEST(EngineTest, FirstSnapshotAndAMissingCueDevice) {
  EngineConfig config;
  config.cue_device = "gone";
  auto engine = DjEngineHandle::launch(config, two_devices());
  ASSERT_TRUE(engine.ok()) << engine.error();
  const auto s = (*engine)->snapshot();
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_FALSE(s.device_name);
  EXPECT_TRUE(s.cue.configured);
  EXPECT_FALSE(s.cue.active);
  EXPECT_EQ(s.cue.sample_rate, 0u);
  ASSERT_TRUE(s.cue.error);
  EXPECT_EQ(*s.cue.error, "output device not found: gone");
}

TEST(EngineTest, CueAtAnotherRateIsActiveAndLosesItsDeviceAlone) {
  auto layer = two_devices();
  EngineConfig config;
  config.cue_device = "cue48";
  auto engine = DjEngineHandle::launch(config, layer);
  ASSERT_TRUE(engine.ok());
  layer->period("default", 256);
  EXPECT_TRUE((*engine)->snapshot().cue.active);
  EXPECT_EQ((*engine)->snapshot().cue.sample_rate, 48000u);
  layer->fail("cue48");
  layer->period("default", 256);
  EXPECT_FALSE((*engine)->snapshot().cue.active);
  EXPECT_TRUE((*engine)->running());
  layer->fail("default");
  EXPECT_FALSE((*engine)->running());
  EXPECT_EQ((*engine)->send(engine_cmd::PauseAll{})->kind, EngineError::Kind::NotRunning);
}

TEST(EngineTest, AuxPushTakesWholeFramesThatFit) {
  auto layer = two_devices();
  auto engine = DjEngineHandle::launch({}, layer);
  ASSERT_TRUE(engine.ok());
  std::vector<float> samples(65530, 0.1f);
  EXPECT_EQ(*(*engine)->push_aux(samples.data(), 1001, AuxRoute::master), 500u);
  EXPECT_EQ(*(*engine)->push_aux(samples.data(), 65530 - 1000, AuxRoute::master), 32265u);
  EXPECT_EQ(*(*engine)->push_aux(samples.data(), 100, AuxRoute::master), 3u);
  (*engine)->shutdown();
  (*engine)->shutdown();  // the second call returns at once
  EXPECT_FALSE((*engine)->push_aux(samples.data(), 2, AuxRoute::master).ok());
}

// The audio side never drops the last reference to a track: the handle holds one until
// the host's own collection finds nobody else does.
TEST(EngineTest, TracksAreFreedOnTheHostOnlyWhenTheAudioSideLetGo) {
  auto layer = two_devices();
  auto engine = DjEngineHandle::launch({}, layer);
  ASSERT_TRUE(engine.ok());
  auto load = [&](std::uint8_t deck, TrackRef t) {
    ASSERT_FALSE((*engine)->send(engine_cmd::ForDeck{deck, deck_cmd::Load{t, info_for(t)}}));
  };
  // More replacements than the retire ring holds, so the ring is full when `first` is
  // replaced and the deck drops that reference itself, on the audio thread.
  for (int i = 0; i < 300; ++i) {
    load(static_cast<std::uint8_t>(i % 2), constant_track(0.1f, 441, 44100, "/t/b.wav"));
    if (i % 100 == 99) layer->period("default", 256);
  }
  std::weak_ptr<const DecodedTrack> first;
  {
    auto a = constant_track(0.1f, 4410, 44100, "/t/a.wav");
    first = a;
    load(0, a);
  }
  layer->period("default", 256);
  load(0, constant_track(0.1f, 441, 44100, "/t/c.wav"));
  layer->period("default", 256);
  EXPECT_FALSE(first.expired()) << "still held by the host";
  (*engine)->collect_retired();
  EXPECT_TRUE(first.expired());
  EXPECT_LE((*engine)->held_references(), 8u);  // what the decks and snapshots hold now
}

TEST(EngineTest, DevicesListTheDefaultFirstAndOnce) {
  FakeAudioLayer layer({{"a", 48000}, {"default", 48000}, {"z", 48000}});
  EXPECT_EQ(list_output_devices(layer), (std::vector<std::string>{"default", "a", "z"}));
}

}  // namespace
}  // namespace tunevane::dj
