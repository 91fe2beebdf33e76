// The karaoke player as a managed state: the sending end of the audio thread's command
// channel and the player's status cells. No lock of its own: the channel is shared by
// every sender, and each cell has its own lock or is atomic, so a snapshot reads the
// cells one after another. Copies share the same channel and cells.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio-engine/play_state.hpp"
#include "common/channel.hpp"
#include "common/realtime.hpp"
#include "host-app/state_kind.hpp"
#include "rotation-engine/ids.hpp"

namespace tunevane::app {

// One value behind its own mutex.
template <typename T>
class LockedCell {
 public:
  explicit LockedCell(T initial = T{}) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Who performs a song started from the rotation. It comes back in "song-completed" and in
// the play records, so it carries the names as they were when the song started.
struct PlayContext {
  std::string artist;
  std::string title;
  std::vector<std::string> singer_names;  // in line order
  bool was_band = false;
};

// One request to the karaoke audio thread, handled in the order sent at its next tick.
// A small copyable value: senders keep nothing of it.
struct AudioCommand {
  // Loads and plays a song file, crossfading from a playing song when crossfade_secs > 0.
  struct Play {
    std::string path;
    std::optional<PlayContext> context;
    double crossfade_secs = 0.0;
    float pitch = 0.0f;  // semitones
    float tempo = 1.0f;  // speed factor
    // A play outside the rotation: no video, and its end completes no turn, counts
    // nothing and sends no "song-completed".
    bool preview = false;
    // The fade gain the song starts at: 0 for a song that a fade then brings in. A new
    // song never inherits the gain of a fade that was cut short.
    float fade_gain = 1.0f;
    // The turn the song is sung for, by its song's request id. Its end completes that
    // turn only and its failure takes back that turn only: a song sung now may start its
    // turn while the old song is still heard. None for a song played by hand, whose end
    // completes whatever turn is on stage.
    std::optional<rotation::RequestId> turn;
    // Set by a fade that plays the song at its end: the fade generation it owns. A song
    // start, a newer fade or a volume change meanwhile overtakes it, and the play is dropped.
    std::optional<uint64_t> fade;
  };
  struct Pause {};
  struct Resume {};
  struct Stop {
    // Set by a fade that stops at its end; dropped once that fade is overtaken.
    std::optional<uint64_t> fade;
  };
  struct SetVolume {
    float volume = 1.0f;
  };
  struct SetVocalsVolume {  // relative to the master volume
    float volume = 0.0f;
  };
  struct SetVocals2Volume {  // the harmony stem, relative to the master volume
    float volume = 0.0f;
  };
  struct SetPitch {
    float semitones = 0.0f;
  };
  struct SetTempo {
    float tempo = 1.0f;
  };
  struct Seek {
    double position_secs = 0.0;
  };
  struct SetAutoAdvance {
    bool enabled = false;
  };
  struct SetOutputDevice {
    std::optional<std::string> device;  // none: the default device
  };
  // The transient factor of a volume fade, applied on top of the master volume so that
  // the user's volume is never moved by a fade. A new song sets it to the gain it starts
  // at; Stop and SetVolume set it back to 1.
  struct SetFadeGain {
    float gain = 1.0f;
    // The fade generation of the fade that sends it. A step that reaches the audio thread
    // after a song start, a newer fade or a volume change raised the generation is dropped,
    // so that no fade lands on a song it was not started for.
    std::optional<uint64_t> fade;
  };

  using Value = std::variant<Play, Pause, Resume, Stop, SetVolume, SetVocalsVolume, SetVocals2Volume, SetPitch,
                             SetTempo, Seek, SetAutoAdvance, SetOutputDevice, SetFadeGain>;

  AudioCommand() = default;
  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  AudioCommand(T&& command) : value(std::forward<T>(command)) {}  // NOLINT: a command is any of its variants

  Value value = Stop{};
};

inline constexpr size_t kAudioCommandCapacity = 256;

// The karaoke position in whole milliseconds, stored by the audio thread every tick and
// read by the singers' wait estimate. Process-wide.
inline std::atomic<uint64_t> KARAOKE_POSITION_MS{0};
inline constexpr size_t kLevelBandCount = 11;

using audio::PlayState;

struct CurrentVideo {
  std::string path;
  uint64_t generation = 0;
};

// The CD+G player of the current song; the playback side owns its type.
class CdgPlayerHandle;

struct AudioStatusCells {
  LockedCell<double> position{0.0};
  LockedCell<std::pair<float, float>> levels{{0.0f, 0.0f}};  // RMS, peak
  LockedCell<std::array<float, kLevelBandCount>> level_bands{{}};
  LockedCell<PlayState> play_state{PlayState::Stopped};
  LockedCell<float> volume{1.0f};
  LockedCell<float> vocals_volume{0.0f};
  LockedCell<float> vocals2_volume{0.0f};
  LockedCell<float> pitch{0.0f};  // semitones
  LockedCell<float> tempo{1.0f};  // factor
  std::atomic<bool> is_finished{true};
  std::atomic<bool> has_cdg{false};
  std::atomic<bool> has_vocals{false};
  std::atomic<bool> has_vocals2{false};
  LockedCell<double> cdg_duration{0.0};
  // The song's length as its audio reports it, in seconds; 0 when unknown or stopped. The
  // only length of a song without graphics (an MP3 alone, a video).
  LockedCell<double> duration{0.0};
  LockedCell<std::shared_ptr<CdgPlayerHandle>> cdg_player{nullptr};
  // The last CD+G frame rendered for the karaoke song (Base64 JPEG), for audio_get_cdg_frame.
  LockedCell<std::optional<std::string>> cdg_frame{std::nullopt};
  std::atomic<bool> auto_advance{false};
  std::atomic<bool> song_completed{false};
  LockedCell<std::optional<std::string>> info_note{std::nullopt};  // read by audio_get_info only
  LockedCell<std::optional<std::string>> last_error{std::nullopt};
  std::atomic<bool> stop_before_dj_play{false};
  // Raised by every fade start, every song start and the volume command; the audio
  // thread drops the commands of a fade it no longer matches.
  std::atomic<uint64_t> fade_generation{0};
  // The fade gain the audio thread applies now: where a new fade starts from.
  LockedCell<float> fade_gain{1.0f};
  LockedCell<std::optional<CurrentVideo>> current_video{std::nullopt};
  // The turn of the last song the player started for a turn, by its request id: a turn
  // whose song never started was never sung.
  LockedCell<std::optional<rotation::RequestId>> sounded_turn{std::nullopt};
  // What the output's audio thread was granted, once it has asked.
  LockedCell<std::optional<ThreadScheduling>> scheduling{std::nullopt};
};

struct AudioState {
  Sender<AudioCommand> commands;
  std::shared_ptr<AudioStatusCells> cells;
};

template <>
struct ManagedState<AudioState> {
  static constexpr StateKind kind = StateKind::AudioState;
};

}  // namespace tunevane::app
