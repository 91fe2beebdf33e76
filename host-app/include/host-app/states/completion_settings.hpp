// What happens when a karaoke song ends. Guarded by its one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

enum class CompletionMode : uint8_t { Silence = 0, AutoCrossfadeBreak = 1, DelayThenAutoPlay = 2 };

// "silence", "auto_crossfade_break", "delay_then_auto_play".
std::string_view completion_mode_name(CompletionMode mode);
std::optional<CompletionMode> completion_mode_from_name(std::string_view name);

struct CompletionSettings {
  std::mutex mutex;
  double auto_advance_delay_secs = 10.0;
  double crossfade_secs = 3.0;
  CompletionMode mode = CompletionMode::Silence;
};

template <>
struct ManagedState<CompletionSettings> {
  static constexpr StateKind kind = StateKind::CompletionSettings;
};

}  // namespace tunevane::app
