#include "host-app/playback/audio_thread.hpp"

#include <cmath>
#include <future>
#include <limits>

#include "common/exit_wait.hpp"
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
  auto player = context.open_output(context.device);
  if (player.ok()) {
    return std::unique_ptr<KaraokeAudioThread>(new KaraokeAudioThread(std::move(context), std::move(*player)));
  }
  log("Failed to create audio player: {}", player.error());
  // Without an output every song fails with "NoDevice" until the device can be opened.
  std::unique_ptr<KaraokeAudioThread> thread(
      new KaraokeAudioThread(std::move(context), audio::karaoke_player_on_mixer(audio::MixerHandle{})));
  thread->output_unavailable(player.error());
  return thread;
}

KaraokeAudioThread::KaraokeAudioThread(AudioThreadContext context, audio::KaraokePlayer player)
    : context_(std::move(context)),
      cells_(*context_.cells),
      player_(std::move(player)),
      device_(context_.device),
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
  watch_output();
  if (player_.output) cells_.scheduling.set(player_.output->scheduling());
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

// A device that fails mid-show plays on without sound (its stream drains the songs at real
// time); the host is told, and the device is opened again with a growing wait until it
// sounds, taking the song along at its position. A device that opens and then fails at
// once (a full disk behind a file device) counts as still failing, so the waits grow.
void KaraokeAudioThread::watch_output() {
  if (reopen_at_) {
    if (context_.clock.now() >= *reopen_at_) reopen_output();
    return;
  }
  if (!player_.output) {
    if (on_probation_) confirm_output();
    return;
  }
  if (const std::optional<std::string> failure = player_.output->failure()) {
    output_failed(*failure);
    return;
  }
  if (on_probation_ && player_.output->frames_written() >= player_.output->format().sample_rate / 2) confirm_output();
}

void KaraokeAudioThread::output_failed(const std::string& failure) {
  const std::string text = "Audio output failed \u2014 no sound output. (" + player_.output->device_name() + ": " +
                           failure + ") Trying it again.";
  log("{}", text);
  schedule_reopen(text);
}

void KaraokeAudioThread::output_unavailable(const std::string& error) {
  schedule_reopen("Audio device unavailable \u2014 no sound output. (" + error + ")");
}

void KaraokeAudioThread::schedule_reopen(const std::string& text) {
  const bool again = reopen_at_ || on_probation_;
  reopen_delay_ = again ? std::min(reopen_delay_ * 2, kLongestReopenDelay) : kFirstReopenDelay;
  reopen_at_ = context_.clock.now() + reopen_delay_;
  on_probation_ = false;
  output_error_ = text;
  cells_.last_error.set(text);
}

void KaraokeAudioThread::reopen_output() {
  auto opened = context_.open_output(device_);
  if (!opened.ok()) {
    output_unavailable(opened.error());
    return;
  }
  carry_over_to(std::move(*opened));
  reopen_at_.reset();
  on_probation_ = true;
  log("Audio output \"{}\" opened again", device_.value_or("default"));
}

// The output has played half a second since it was opened again: its trouble is over.
void KaraokeAudioThread::confirm_output() {
  on_probation_ = false;
  const bool shown = cells_.last_error.get() == output_error_;
  output_error_.reset();
  if (shown) cells_.last_error.set(standing_error());
  log("Audio output \"{}\" sounds again", device_.value_or("default"));
}

// The song goes on where it is on the new output, paused if it was; what it was built
// with (volumes, key, speed) goes with it.
void KaraokeAudioThread::carry_over_to(audio::KaraokePlayer next) {
  next.master_volume = player_.master_volume;
  next.vocals_volume = player_.vocals_volume;
  next.vocals2_volume = player_.vocals2_volume;
  next.pitch = player_.pitch;
  next.tempo = player_.tempo;
  next.fade_gain = player_.fade_gain;
  const PlayState was = player_.own_state;
  bool lost = false;
  if (was != PlayState::Stopped && player_.current_song) {
    audio::KaraokeSource copy = player_.current_song->clone();
    if (Status built = audio::prepare_player(next, copy, audio::start_of(player_.position())); built.ok()) {
      next.path = player_.path;
      next.current_song = std::move(copy);
      if (was == PlayState::Paused) {
        for (auto* sink : {&next.main_sink, &next.stem_sink1, &next.stem_sink2}) {
          if (*sink) (*sink)->pause();
        }
        next.own_state = PlayState::Paused;
      }
    } else {
      log("The song could not go on on the new output: {}", built.error());
      lost = true;
    }
  }
  next.apply_volumes();
  audio::stop_player(player_);
  player_ = std::move(next);
  // Stopped, not ended: a song nobody heard to its end must not complete the turn.
  if (lost) {
    AudioCommand::Stop stop;
    handle(stop);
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
  // The new key or speed takes over where the song has got to once it is built, which
  // late in a song can take a while: it must not play again what was just heard.
  if (Status st = audio::prepare_player(player_, copy, audio::start_of(position), true); !st.ok()) {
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
    const auto& on_stage = show.line.in_progress;
    if (song_turn_ && !(on_stage && on_stage->song.request_id == *song_turn_)) {
      // Its turn was finished by hand, or made way for a song sung now whose turn is on
      // stage while this one faded out: that turn is not this song's to complete.
      play_record_.reset();
      song_context_.reset();
      log("Track ended: its turn was already over, rotation left as it is");
      return;
    }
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

namespace {

// A thread ends a tick after its application is gone, which in a program that leaves
// through `exit` can be after `main` returned.
ExitWait& live_audio_threads() {
  static ExitWait threads(std::chrono::seconds(2));
  return threads;
}

}  // namespace

void start_audio_thread(AudioThreadContext context) {
  ExitWait& live = live_audio_threads();
  live.started();
  try {
    std::thread([context = std::move(context), &live]() mutable {
      audio_thread_main(std::move(context));
      live.ended();
    }).detach();
  } catch (...) {
    live.ended();
    throw;
  }
}

}  // namespace tunevane::app
