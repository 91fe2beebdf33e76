// Neither callback allocates, frees or locks once running, key lock included: the C
// allocator (malloc and its family, which C++ new goes through) and pthread_mutex_lock
// are counted on the thread that runs the callbacks while a window is open. Under
// AddressSanitizer its allocator hooks see every allocation; without it the allocator's
// entry points are replaced. Mutex locks are counted through a replaced
// pthread_mutex_lock, which std::mutex calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "offline_engine.hpp"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};

void note_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t) { note_allocation(); }
void on_free(const volatile void* p) {
  if (p != nullptr) note_allocation();
}
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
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
void* aligned_alloc(std::size_t align, std::size_t n) {
  note_allocation();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  note_allocation();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note_allocation();
  *out = __libc_memalign(align, n);
  return *out != nullptr || n == 0 ? 0 : ENOMEM;
}
void free(void* p) {
  if (p != nullptr) note_allocation();
  __libc_free(p);
}
}
#endif

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_counting) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}

namespace tunevane::dj {
namespace {

// Counts what `body` allocates, frees and locks on this thread.
template <typename F>
std::pair<long, long> counted(F&& body) {
  g_allocations = 0;
  g_locks = 0;
  t_counting = true;
  body();
  t_counting = false;
  return {g_allocations.load(), g_locks.load()};
}

// Else the test below would pass with counters that count nothing.
TEST(CallbackAllocationTest, TheCountersSeeTheAllocatorAndTheLock) {
  std::mutex m;
  const auto [allocations, locks] = counted([&] {
    void* volatile block = std::malloc(16);
    std::free(block);
    int* volatile number = new int(1);
    delete number;
    std::lock_guard hold(m);
  });
  EXPECT_GE(allocations, 4);
  EXPECT_EQ(locks, 1);
}

// Loads, seeks, a key-locked track's end with its tail, an unload and sweeps of speed and
// transposition, with the stretchers on their workers as on a device.
TEST(CallbackAllocationTest, NeitherCallbackAllocatesOrLocksWhateverTheDecksDo) {
  StretchRun ahead;
  ahead.ahead = true;
  testing::OfflineEngine e(48000, ahead);
  SpscRing<float> cue_ring(kCueRingCapacity);
  e.mixer.attach_cue(&cue_ring, std::make_shared<std::atomic<bool>>(true), nullptr, 44100);
  CueCallback cue(cue_ring, 48000, 44100);
  // The host holds every track and info it sent until the retire ring gives them back.
  auto a = testing::sine_track(440, 30, 44100);
  auto b = testing::sine_track(660, 30, 48000, 0.5f, "/t/b.wav");
  auto short_one = testing::sine_track(550, 0.6, 48000, 0.5f, "/t/short.wav");
  auto a_info = testing::info_for(a), b_info = testing::info_for(b), short_info = testing::info_for(short_one);
  e.load_and_play(0, a, a_info);
  e.load_and_play(1, b, b_info);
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
    e.mixer.wait_for_stretch();
    e.mixer.output_callback(out.data(), out.size());
    cue(cue_out.data(), cue_out.size());
  };
  e.send(engine_cmd::SetMasterTransform{1.05f, 1.0f});
  for (int i = 0; i < 50; ++i) block();  // every stretcher engaged and primed
  // Deck 1 without key lock: its rate moves the pitch too, so its transposition runs
  // from 0.2 up to 5 across the sweep.
  e.deck(1, deck_cmd::SetKeylock{false});
  // Commands are made before the window opens; the ring hands them over by value.
  std::vector<std::vector<EngineCommand>> steps;
  for (int i = 0; i < 400; ++i) {
    const float t = static_cast<float>(i) / 399.0f;
    std::vector<EngineCommand> step;
    step.emplace_back(engine_cmd::ForDeck{static_cast<std::uint8_t>(i % 2), deck_cmd::SetRate{0.5f + 1.5f * t}});
    step.emplace_back(engine_cmd::ForDeck{static_cast<std::uint8_t>(i % 2), deck_cmd::Nudge{i % 3 == 0 ? 0.1f : -0.1f}});
    step.emplace_back(engine_cmd::SetMasterTransform{0.8f + 0.4f * t, -12.0f + 24.0f * t});
    if (i == 100) step.emplace_back(engine_cmd::ForDeck{0, deck_cmd::Seek{12.0}});
    if (i == 110) step.emplace_back(engine_cmd::ForDeck{1, deck_cmd::SeekBy{-0.3}});
    // The short track ends within the window, its tail flushed through the key lock.
    if (i == 120) step.emplace_back(engine_cmd::ForDeck{0, deck_cmd::Load{short_one, short_info}});
    if (i == 120) step.emplace_back(engine_cmd::ForDeck{0, deck_cmd::Play{}});
    if (i == 300) step.emplace_back(engine_cmd::ForDeck{1, deck_cmd::Unload{}});
    if (i == 310) step.emplace_back(engine_cmd::ForDeck{1, deck_cmd::Load{b, b_info}});
    if (i == 310) step.emplace_back(engine_cmd::ForDeck{1, deck_cmd::Play{}});
    steps.push_back(std::move(step));
  }
  bool short_ended = false;
  const auto [allocations, locks] = counted([&] {
    for (auto& step : steps) {
      for (auto& command : step) e.rings.commands.push(std::move(command));
      block();
      short_ended = short_ended || e.mixer.deck(0).state() == Deck::State::stopped;
    }
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
  EXPECT_TRUE(short_ended) << "the short track played to its end inside the window";
  EXPECT_EQ(e.mixer.deck(1).state(), Deck::State::playing);
}

}  // namespace
}  // namespace tunevane::dj
