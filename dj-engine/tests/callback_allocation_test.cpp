// Neither callback allocates or frees once running, key lock included: global operator
// new and delete are replaced in this program to count calls while a window is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "offline_engine.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};

void note() {
  if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  note();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  note();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  note();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}

namespace tunevane::dj {
namespace {

TEST(CallbackAllocationTest, SweepingSpeedAndTranspositionAllocatesNothing) {
  testing::OfflineEngine e(48000);
  SpscRing<float> cue_ring(kCueRingCapacity);
  e.mixer.attach_cue(&cue_ring, std::make_shared<std::atomic<bool>>(true), nullptr, 44100);
  CueCallback cue(cue_ring, 48000, 44100);
  auto a = testing::sine_track(440, 30, 44100);
  auto b = testing::sine_track(660, 30, 48000, 0.5f, "/t/b.wav");
  e.load_and_play(0, a);
  e.load_and_play(1, b);
  FxSettings fx;
  fx.filter_on = fx.delay_on = fx.reverb_on = fx.flanger_on = true;
  fx.filter = 0.5f;
  fx.flanger_wet = 0.5f;
  for (std::uint8_t d = 0; d < 2; ++d) {
    e.deck(d, deck_cmd::SetKeylock{true});
    e.deck(d, deck_cmd::SetFx{fx});
    e.send(engine_cmd::SetCueEnabled{d, true});
  }
  std::vector<float> out(512), cue_out(512);
  auto block = [&] {
    e.mixer.output_callback(out.data(), out.size());
    cue(cue_out.data(), cue_out.size());
  };
  e.send(engine_cmd::SetMasterTransform{1.05f, 1.0f});
  for (int i = 0; i < 50; ++i) block();  // every stretcher engaged and primed
  // Deck 1 without key lock: its rate moves the pitch too, so its transposition runs
  // from 0.2 up to 5 across the sweep.
  e.deck(1, deck_cmd::SetKeylock{false});
  // Commands are made before the window opens; the ring hands them over by value.
  std::vector<EngineCommand> commands;
  for (int i = 0; i < 400; ++i) {
    const float t = static_cast<float>(i) / 399.0f;
    commands.emplace_back(engine_cmd::ForDeck{static_cast<std::uint8_t>(i % 2), deck_cmd::SetRate{0.5f + 1.5f * t}});
    commands.emplace_back(engine_cmd::ForDeck{static_cast<std::uint8_t>(i % 2), deck_cmd::Nudge{i % 3 == 0 ? 0.1f : -0.1f}});
    commands.emplace_back(engine_cmd::SetMasterTransform{0.8f + 0.4f * t, -12.0f + 24.0f * t});
  }
  g_calls = 0;
  g_counting = true;
  for (std::size_t i = 0; i < commands.size(); i += 3) {
    for (std::size_t k = 0; k < 3; ++k) e.rings.commands.push(std::move(commands[i + k]));
    block();
  }
  g_counting = false;
  EXPECT_EQ(g_calls.load(), 0);
}

}  // namespace
}  // namespace tunevane::dj
