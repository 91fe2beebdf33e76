// The karaoke audio thread: one tick's work while a song plays (commands, position,
// levels, the meter event, the 30 s and end checks), and the round trip of a command
// from the dispatcher to the thread until its cell shows it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "audio-engine/mixer.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/playback/audio_thread.hpp"
#include "host-app/playback/playback_commands.hpp"
#include "host-app/secret_store.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;

// Sets up an app with a karaoke audio thread whose player renders into an in-memory mixer, and
// times that thread from two sides. Rig joins the parts: the channel's sending end stays in the
// AudioState the commands use, the receiving end goes to the thread, and both share the status
// cells. Nothing moves until a benchmark calls tick() itself. One benchmark renders a block and
// then times a single tick; the other ticks on a second thread while the main thread sends
// commands and watches a cell.
struct Rig {
  TempDir dir;
  std::shared_ptr<App> app = App::create({nullptr, make_memory_secret_store()});
  std::shared_ptr<audio::Mixer> mixer = std::make_shared<audio::Mixer>(audio::OutputFormat{48000, 2});
  std::shared_ptr<AudioState> audio;
  std::unique_ptr<KaraokeAudioThread> thread;

  // The caller's sleep replaces the one in the system clock, so a benchmark decides what a pause
  // of the thread costs: nothing at all, or a yield.
  explicit Rig(std::function<void(std::chrono::milliseconds)> sleep) {
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    audio = std::make_shared<AudioState>(AudioState{std::move(tx), std::make_shared<AudioStatusCells>()});
    app->states().manage(audio);
    install_playback_commands(app->commands());
    auto slot = std::make_shared<AppHandleSlot>();
    slot->fill(app);
    AudioThreadClock clock = AudioThreadClock::system();
    clock.sleep = std::move(sleep);
    thread = KaraokeAudioThread::open({std::move(rx), audio->cells, (dir / "db").string(),
                                       std::make_shared<LineShowState>(), slot,
                                       [this](const std::optional<std::string>&) -> Result<audio::KaraokePlayer> {
                                         // The closure holds this, so a Rig must stay at its
                                         // address, neither copied nor moved, while the thread can
                                         // still open a player.
                                         return audio::karaoke_player_on_mixer(mixer);
                                       },
                                       clock});
  }

  // Encodes a 60 s tone, queues Play and runs one tick by hand to take the command off the
  // channel. The result is false when ffmpeg fails or when that single tick does not leave the
  // cell at Playing.
  bool play_tone() {
    const std::string path = (dir / "tone.mp3").string();
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=60:r=48000 -ac 2 "
                            "-c:a libmp3lame '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    (void)audio->commands.send(AudioCommand::Play{path, std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
    thread->tick();
    return audio->cells->play_state.get() == PlayState::Playing;
  }
};

void BM_TickWhilePlaying(benchmark::State& state) {
  Rig rig([](std::chrono::milliseconds) {});
  if (!rig.thread || !rig.play_tone()) {
    state.SkipWithError("no song");
    return;
  }
  // Holds 2400 frames of two channels, 4800 floats. render() is given the frame count, not the
  // float count.
  std::vector<float> block(2400 * 2);
  for (auto _ : state) {
    state.PauseTiming();
    rig.mixer->render(block.data(), 2400);  // 50 ms of the song
    state.ResumeTiming();
    rig.thread->tick();
  }
}
// The fixed count keeps the song from running out: 1000 ticks of 50 ms use 50 s of the 60 s tone.
// Raise it past 1200 and the tone must be longer too.
BENCHMARK(BM_TickWhilePlaying)->Iterations(1000);

void BM_CommandRoundTrip(benchmark::State& state) {
  Rig rig([](std::chrono::milliseconds) { std::this_thread::yield(); });
  if (!rig.thread) {
    state.SkipWithError("no thread");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) rig.thread->tick();
  });
  ReplyFunction reply = [](const WebViewRef&, std::string_view, InvokeResponse, uint32_t, uint32_t) {};
  bool enabled = false;
  for (auto _ : state) {
    // The value flips on each pass because the wait below looks for a change. Sending the same
    // value twice would end the second wait before the thread had handled the command.
    enabled = !enabled;
    Invocation inv = make_invocation(WebViewRef{"main", nullptr}, "audio_set_auto_advance",
                                     nlohmann::json{{"enabled", enabled}}, 1, 2, reply);
    invoke_handler(*rig.app, std::move(inv));
    while (rig.audio->cells->auto_advance.load() != enabled) {
    }
  }
  // The ticker uses rig and stop by reference, so it must be joined before either goes out of
  // scope.
  stop = true;
  ticker.join();
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

}  // namespace
