// The playback status emitter: every 120 ms it turns the karaoke player's status cells
// into "playback-info" (on every playing tick, on a change of state, and on every eighth
// idle tick) and, while a song with graphics plays, its CD+G screen into "cdg-frame"
// whenever the screen changed. Runs on a thread of its own; the frame renderer may also
// run on a command's thread (audio_get_cdg_frame).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio-engine/cdg_frame.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::app {

inline constexpr std::chrono::milliseconds kPlaybackInfoPeriod{120};
inline constexpr uint32_t kIdleInfoEvery = 8;

// The frame of the current song at the current position when its screen changed since
// the last render, stored in `cdg_frame` as well; nothing when there are no graphics, the
// screen is unchanged or encoding failed. Holds the song's CD+G lock throughout, so a
// frame always matches the state it came from. Any thread.
std::optional<std::string> render_cdg_frame_jpeg(AudioStatusCells& cells, audio::CdgFrameEncoder& encoder);

// One emitter's memory between ticks. Its own thread only.
class PlaybackInfoEmitter {
 public:
  PlaybackInfoEmitter(std::shared_ptr<AudioStatusCells> cells, std::shared_ptr<EventSink> events);
  // Everything after the sleep: snapshot, the info event when due, the frame when changed.
  void tick();

 private:
  std::shared_ptr<AudioStatusCells> cells_;
  std::shared_ptr<EventSink> events_;
  audio::CdgFrameEncoder encoder_;
  std::string last_state_;  // empty at first, so the first tick always emits
  uint32_t ticks_ = 0;      // since the last playing tick
};

// Waits one period and returns true, or returns false to end the loop. Empty: sleeps the
// whole period on the monotonic clock and never ends.
using EmitterSleep = std::function<bool(std::chrono::milliseconds)>;

// The thread body: sleep first, then a tick, for as long as the application lives (held
// weakly, so the last owner ends it) and `sleep` says go on.
void run_playback_info_emitter(std::weak_ptr<App> app, std::shared_ptr<AudioStatusCells> cells, EmitterSleep sleep = {});

// Starts it on a detached thread. Fails when no thread can be started.
Status start_playback_info_emitter(const AppHandle& app, std::shared_ptr<AudioStatusCells> cells);

}  // namespace tunevane::app
