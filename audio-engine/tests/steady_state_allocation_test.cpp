// The real-time paths allocate nothing once running: the pitch and tempo stage, the meter
// and the mixer with its rate conversion. Global operator new and delete are replaced in
// this program to count calls while a window is open; without AddressSanitizer the C
// allocator is counted too, which also covers the resampler library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio-engine/level_meter.hpp"
#include "audio-engine/mixer.hpp"
#include "audio-engine/pitch_tempo_source.hpp"
#include "audio-engine/source_adapters.hpp"
#include "signal_fixtures.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void note_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* counted_new(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_new_aligned(std::size_t size, std::align_val_t align) {
  note_allocation();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

void counted_delete(void* p) noexcept {
  if (p != nullptr) note_allocation();
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) { return counted_new_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_new_aligned(size, align); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  note_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p != nullptr) note_allocation();
  __libc_free(p);
}
}
#endif

namespace tunevane::audio {
namespace {

using testing::VectorDecodedSource;

// Counts the allocations made while `body` runs.
template <typename F>
long allocations_during(F&& body) {
  g_allocations.store(0);
  g_counting.store(true);
  body();
  g_counting.store(false);
  return g_allocations.load();
}

std::unique_ptr<DecodedSource> decoded_tone(double frequency, double seconds, std::uint32_t rate, std::uint16_t channels) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  return std::make_unique<VectorDecodedSource>(testing::to_int16(testing::sine(frequency, frames, rate, channels)),
                                               channels, rate);
}

TEST(SteadyState, TheStageAndTheMeterAllocateNothingOnceRunning) {
  MeterHandles handles;
  LevelMeter meter(std::make_unique<PitchTempoSource>(decoded_tone(440.0, 6.0, 48000, 2), 3.0f, 1.1f), handles,
                   played_tempo(1.1f));
  std::vector<float> block(960);
  ASSERT_EQ(meter.read(block.data(), block.size()), block.size());  // priming happens here
  const long count = allocations_during([&] {
    for (int i = 0; i < 400; ++i) meter.read(block.data(), block.size());
  });
  EXPECT_EQ(count, 0);
  EXPECT_GT(handles.samples_played(), 400u * 960u);
}

TEST(SteadyState, TheMixerAllocatesNothingWhileItConvertsAndMixes) {
  auto mixer = std::make_shared<Mixer>(OutputFormat{48000, 2});
  // A song at 44.1 kHz through the stage and the meter, a stem at the output's rate, a mono
  // sound at 22.05 kHz: the resampling, direct and channel-mapping paths all run.
  MeterHandles handles;
  auto song = *mixer->add_sink();
  ASSERT_TRUE(song->append(std::make_unique<LevelMeter>(
                      std::make_unique<PitchTempoSource>(decoded_tone(440.0, 8.0, 44100, 2), -2.0f, 0.9f), handles))
                  .ok());
  auto stem = *mixer->add_sink();
  ASSERT_TRUE(stem->append(std::make_unique<Int16ToFloat>(decoded_tone(880.0, 8.0, 48000, 2))).ok());
  auto mono = *mixer->add_sink();
  ASSERT_TRUE(mono->append(std::make_unique<Int16ToFloat>(decoded_tone(220.0, 8.0, 22050, 1))).ok());
  stem->set_volume(0.5f);

  std::vector<float> out(480 * 2);
  for (int i = 0; i < 10; ++i) mixer->render(out.data(), 480);
  const long count = allocations_during([&] {
    for (int i = 0; i < 500; ++i) {
      mixer->render(out.data(), 480);
      // Controls flip between renders, as the audio thread does while it plays.
      if (i == 100) stem->pause();
      if (i == 200) stem->play();
      if (i == 300) song->set_volume(0.3f);
    }
  });
  EXPECT_EQ(count, 0);
  EXPECT_GT(testing::rms(out), 0.05);
}

}  // namespace
}  // namespace tunevane::audio
