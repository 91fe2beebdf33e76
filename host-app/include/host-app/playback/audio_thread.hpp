// The karaoke audio thread: the one long-lived thread that owns the karaoke output and
// its player. It works in ticks 50 ms apart: it takes every waiting AudioCommand, keeps
// the status cells up to date, sends level meters, counts a play once the song has run
// 30 s, and at a song's end completes the turn, records the play and tells the front end.
// Database work runs on a records worker of its own, so no tick waits on the disk; the
// worker writes a play's records before it sends the event of the same song.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio-engine/karaoke_player.hpp"
#include "common/channel.hpp"
#include "common/time.hpp"
#include "host-app/playback/app_handle_slot.hpp"
#include "host-app/states/audio_state.hpp"
#include "host-app/states/line_show_state.hpp"

namespace tunevane::app {

inline constexpr std::chrono::milliseconds kAudioTick{50};
inline constexpr std::chrono::milliseconds kRerenderDebounce{350};
inline constexpr double kCountedPlaySecs = 30.0;
// A failed or missing output is opened again after the first delay, then after twice the
// last one, up to the longest: a device plugged back in sounds again within seconds,
// and one that stays away costs a device probe every few seconds at most.
inline constexpr std::chrono::milliseconds kFirstReopenDelay{1000};
inline constexpr std::chrono::milliseconds kLongestReopenDelay{8000};

// The thread's sense of time; the system's own unless a test gives another.
struct AudioThreadClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<UtcTime()> utc_now;
  static AudioThreadClock system();
};

// Opens the karaoke output on the default device (none) or a named one.
using OutputOpener = std::function<Result<audio::KaraokePlayer>(const std::optional<std::string>&)>;

struct AudioThreadContext {
  Receiver<AudioCommand> commands;
  std::shared_ptr<AudioStatusCells> cells;
  std::string db_path;
  std::shared_ptr<LineShowState> line_show;
  std::shared_ptr<AppHandleSlot> app_slot;
  OutputOpener open_output;  // empty: ALSA devices through open_karaoke_player
  AudioThreadClock clock = AudioThreadClock::system();
  // The device to open at start: the one the host chose last time; none for the default.
  std::optional<std::string> device = std::nullopt;
};

class KaraokeAudioThread {
 public:
  // Opens the context's device. When it cannot be opened, sets last_error, logs, and
  // answers a thread without an output that tries the device again from time to time.
  static std::unique_ptr<KaraokeAudioThread> open(AudioThreadContext context);
  ~KaraokeAudioThread();
  KaraokeAudioThread(const KaraokeAudioThread&) = delete;
  KaraokeAudioThread& operator=(const KaraokeAudioThread&) = delete;

  // One tick, on the owning thread.
  void tick();
  // Ticks with the clock's sleep between them until every sender is gone.
  void run();
  // Until the records worker has done everything posted so far (tests, benchmarks).
  void wait_for_records();

  const audio::KaraokePlayer& player() const { return player_; }

 private:
  struct Records;
  KaraokeAudioThread(AudioThreadContext context, audio::KaraokePlayer player);

  void watch_output();
  void output_failed(const std::string& failure);
  void output_unavailable(const std::string& error);
  void schedule_reopen(const std::string& text);
  void reopen_output();
  void confirm_output();
  void carry_over_to(audio::KaraokePlayer next);

  void take_commands();
  void handle(AudioCommand::Play& play);
  void handle(AudioCommand::Pause&);
  void handle(AudioCommand::Resume&);
  void handle(AudioCommand::Stop&);
  void handle(AudioCommand::SetVolume& command);
  void handle(AudioCommand::SetVocalsVolume& command);
  void handle(AudioCommand::SetVocals2Volume& command);
  void handle(AudioCommand::SetPitch& command);
  void handle(AudioCommand::SetTempo& command);
  void handle(AudioCommand::Seek& command);
  void handle(AudioCommand::SetAutoAdvance& command);
  void handle(AudioCommand::SetOutputDevice& command);
  void handle(AudioCommand::SetFadeGain& command);

  Result<audio::KaraokeSource> crossfade_to(const AudioCommand::Play& play);
  void publish_started(const AudioCommand::Play& play, const audio::KaraokeSource& song);
  void play_failed(const AudioCommand::Play& play, const std::string& error);
  void clear_screen();
  bool take_back_turn(const AudioCommand::Play& play);
  void tell_turn_taken_back(const AudioCommand::Play& play, const std::string& message);
  void publish_cdg(const audio::KaraokeSource& song, std::optional<double> advance_to, bool clear_without);
  void change_rendering();
  void rerender_if_due();
  void publish_levels(double position);
  void send_meter_event();
  void count_play_when_due(double position);
  void check_end();
  void track_ended();
  void post_count();
  bool playing() const;
  // A fade's command that another fade, a song start or a volume change overtook.
  bool overtaken(const std::optional<uint64_t>& fade) const;
  // What last_error shows when nothing newer went wrong: the output's trouble, else a
  // refused switch of the output.
  std::optional<std::string> standing_error() const;

  AudioThreadContext context_;
  AudioStatusCells& cells_;
  audio::KaraokePlayer player_;
  std::optional<PlayContext> song_context_;
  std::optional<rotation::RequestId> song_turn_;  // the turn the current song is sung for
  std::optional<PlayContext> play_record_;  // until the play is counted
  bool preview_ = false;
  std::optional<std::chrono::steady_clock::time_point> rerender_deadline_;
  uint64_t video_generation_ = 0;
  bool was_playing_ = false;
  bool closed_ = false;
  // The device the output was opened for (none: the default), and while it is failed or
  // missing, when it is tried next and how long the wait was.
  std::optional<std::string> device_;
  std::optional<std::chrono::steady_clock::time_point> reopen_at_;
  std::chrono::milliseconds reopen_delay_{0};
  // Opened again, and not yet heard playing for long enough to call it well.
  bool on_probation_ = false;
  // The last_error text the output's trouble put there, so that its return clears that
  // text and no other.
  std::optional<std::string> output_error_;
  // A switch of the output that was refused: shown until a switch succeeds, so that the
  // next song does not hide that the room still hears the old device.
  std::optional<std::string> switch_error_;
  std::unique_ptr<Records> records_;
};

// The thread body: opens the output, then ticks until every sender is gone.
void audio_thread_main(AudioThreadContext context);

// Starts audio_thread_main on a detached thread; a normal exit of the program waits a
// moment for it to end.
void start_audio_thread(AudioThreadContext context);

}  // namespace tunevane::app
