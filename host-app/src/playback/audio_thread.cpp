#include "host-app/playback/audio_thread.hpp"

#include <cmath>
#include <future>
#include <limits>

#include "common/log.hpp"
#include "host-app/event_names.hpp"
#include "host-app/playback/track_records.hpp"

namespace tunevane::app {
namespace {

uint64_t position_ms(double position) {
  if (!(position > 0.0)) return 0;
  const double ms = position * 1000.0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

nlohmann::json level_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

}  // namespace

// The records worker: one thread that writes plays and sends the end-of-song event in
// the order posted, so a song's rows are in the database before its "song-completed".
struct KaraokeAudioThread::Records {
  Records() {
    auto [tx, rx] = make_unbounded_channel<std::function<void()>>();
    jobs = std::move(tx);
    worker = std::thread([rx = std::move(rx)]() mutable {
      while (auto job = rx.recv()) (*job)();
    });
  }
  ~Records() {
    jobs.close();
    worker.join();
  }
  void post(std::function<void()> job) { (void)jobs.send(std::move(job)); }
  void wait() {
    std::promise<void> done;
    auto future = done.get_future();
    post([&done] { done.set_value(); });
    future.wait();
  }
  Sender<std::function<void()>> jobs;
  std::thread worker;
};

AudioThreadClock AudioThreadClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, [] { return tunevane::utc_now(); }};
}

std::unique_ptr<KaraokeAudioThread> KaraokeAudioThread::open(AudioThreadContext context) {
  if (!context.open_output) {
    context.open_output = [](const std::optional<std::string>& name) { return audio::open_karaoke_player(name); };
  }
  auto player = context.open_output(std::nullopt);
  if (!player.ok()) {
    context.cells->last_error.set("Audio device unavailable \u2014 no sound output. (" + player.error() + ")");
    log("Failed to create audio player: {}", player.error());
    return nullptr;
  }
  return std::unique_ptr<KaraokeAudioThread>(new KaraokeAudioThread(std::move(context), std::move(*player)));
}

KaraokeAudioThread::KaraokeAudioThread(AudioThreadContext context, audio::KaraokePlayer player)
    : context_(std::move(context)),
      cells_(*context_.cells),
      player_(std::move(player)),
      records_(std::make_unique<Records>()) {}

KaraokeAudioThread::~KaraokeAudioThread() { audio::stop_player(player_); }

void KaraokeAudioThread::wait_for_records() { records_->wait(); }

bool KaraokeAudioThread::playing() const { return cells_.play_state.get() == PlayState::Playing; }

void KaraokeAudioThread::run() {
  while (!closed_) {
    tick();
    context_.clock.sleep(kAudioTick);
  }
}

void KaraokeAudioThread::tick() {
  take_commands();
  rerender_if_due();
  const double position = player_.position();
  cells_.position.set(position);
  publish_levels(position);
  KARAOKE_POSITION_MS.store(position_ms(position), std::memory_order_relaxed);
  send_meter_event();
  count_play_when_due(position);
  check_end();
}

void KaraokeAudioThread::take_commands() {
  for (;;) {
    RecvResult<AudioCommand> next = context_.commands.try_recv();
    if (next.status == RecvStatus::Closed) closed_ = true;
    if (next.status != RecvStatus::Received) return;
    std::visit([this](auto& command) { handle(command); }, next.value->value);
  }
}

void KaraokeAudioThread::rerender_if_due() {
  if (!rerender_deadline_ || context_.clock.now() < *rerender_deadline_) return;
  rerender_deadline_.reset();
  if (!playing()) return;
  const double position = player_.position();
  if (!player_.current_song) {
    log("Pitch/tempo re-render failed: Playback error: No current file to seek");
    return;
  }
  audio::KaraokeSource copy = player_.current_song->clone();
  player_.crossfade_cancel.reset();
  if (Status st = audio::prepare_player(player_, copy, audio::start_of(position)); !st.ok()) {
    log("Pitch/tempo re-render failed: {}", st.error());
  }
}

void KaraokeAudioThread::publish_levels(double) {
  std::pair<float, float> levels{0.0f, 0.0f};
  std::array<float, kLevelBandCount> bands{};
  if (player_.own_state == PlayState::Playing && player_.meter) {
    levels = {player_.meter->rms(), player_.meter->peak()};
    bands = player_.meter->band_levels();
  }
  cells_.levels.set(levels);
  cells_.level_bands.set(bands);
}

void KaraokeAudioThread::send_meter_event() {
  const bool now_playing = playing();
  const bool was = std::exchange(was_playing_, now_playing);
  if (!now_playing && !was) return;
  context_.app_slot->with_app([&](App& app) {
    std::pair<float, float> levels{0.0f, 0.0f};
    std::array<float, kLevelBandCount> bands{};
    if (now_playing) {
      levels = cells_.levels.get();
      bands = cells_.level_bands.get();
    }
    nlohmann::json band_values = nlohmann::json::array();
    for (float b : bands) band_values.push_back(level_number(b));
    app.emit(kMeterLevelsEvent, nlohmann::json{{"level_rms", level_number(levels.first)},
                                               {"level_peak", level_number(levels.second)},
                                               {"level_bands", std::move(band_values)}});
  });
}

void KaraokeAudioThread::post_count() {
  if (!play_record_) return;
  records_->post([db = context_.db_path, slot = context_.app_slot, record = std::move(*play_record_)] {
    count_play(db, *slot, record);
  });
  play_record_.reset();
}

void KaraokeAudioThread::count_play_when_due(double position) {
  if (play_record_ && position >= kCountedPlaySecs && playing()) post_count();
}

void KaraokeAudioThread::check_end() {
  const bool running = player_.main_sink && !player_.main_sink->empty() && (!player_.meter || !player_.meter->finished());
  if (running || !playing()) return;
  audio::stop_player(player_);
  track_ended();
}

void KaraokeAudioThread::track_ended() {
  cells_.is_finished = true;
  cells_.stop_before_dj_play = false;
  cells_.current_video.set(std::nullopt);
  cells_.play_state.set(PlayState::Stopped);
  if (preview_) {
    song_context_.reset();
    return;
  }
  uint32_t applause = 0;
  {
    std::lock_guard lock(context_.line_show->mutex);
    rotation::LineShow& show = context_.line_show->show;
    auto turn = show.line.complete_turn();
    if (!turn.ok()) {
      log("Auto-advance failed: {}", turn.error().message());
      return;
    }
    applause = show.record_performed_turn(turn->song.song_id, turn->performers, context_.clock.utc_now());
  }
  post_count();
  records_->post([cells = context_.cells, slot = context_.app_slot, context = std::move(song_context_), applause] {
    cells->song_completed = true;
    emit_song_completed(*slot, context, applause);
  });
  song_context_.reset();
  log("Track ended: song completed, rotation advanced");
}

void audio_thread_main(AudioThreadContext context) {
  auto thread = KaraokeAudioThread::open(std::move(context));
  if (thread) thread->run();
}

void start_audio_thread(AudioThreadContext context) {
  std::thread([context = std::move(context)]() mutable { audio_thread_main(std::move(context)); }).detach();
}

}  // namespace tunevane::app
