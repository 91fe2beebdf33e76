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
#include <utility>

#include "common/channel.hpp"
#include "host-app/state_kind.hpp"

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

// The commands of the karaoke audio thread. The playback side fills this in.
struct AudioCommand {};

inline constexpr size_t kAudioCommandCapacity = 256;
inline constexpr size_t kLevelBandCount = 11;

enum class PlayState : uint8_t { Stopped = 0, Playing = 1, Paused = 2 };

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
  LockedCell<std::shared_ptr<CdgPlayerHandle>> cdg_player{nullptr};
  std::atomic<bool> auto_advance{false};
  std::atomic<bool> song_completed{false};
  LockedCell<std::optional<std::string>> info_note{std::nullopt};  // read by audio_get_info only
  LockedCell<std::optional<std::string>> last_error{std::nullopt};
  std::atomic<bool> stop_before_dj_play{false};
  std::atomic<uint64_t> fade_generation{0};
  LockedCell<std::optional<CurrentVideo>> current_video{std::nullopt};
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
