/*
 * A background thread wakes once per period and delivers the playback status as JSON, followed by
 * a CDG picture when a song with graphics is playing and its picture has changed. The thread holds
 * the app only weakly and ends at the first wake after the app is gone. The shared status cells
 * are its link to the player: it reads the state, position and graphics from them and writes the
 * newest encoded picture back.
 */
#include "host-app/playback/playback_info_emitter.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "host-app/event_names.hpp"
#include "host-app/playback/playback_commands.hpp"
#include "host-app/states/cdg_player_handle.hpp"
#include "host-app/weak_event_sink.hpp"

namespace tunevane::app {

std::optional<std::string> render_cdg_frame_jpeg(AudioStatusCells& cells, audio::CdgFrameEncoder& encoder) {
  const double position = cells.position.get();
  const std::shared_ptr<CdgPlayerHandle> cdg = cells.cdg_player.get();
  if (!cdg) return std::nullopt;
  // Held until the return, so the graphics stay put while the picture is encoded.
  std::lock_guard lock(cdg->mutex);
  cdg->player.advance_to(position);
  // Cleared before encoding: a frame that cannot be encoded is not retried until the
  // graphics change again.
  const auto picture = cdg->player.changed_picture();
  if (!picture) return std::nullopt;
  std::optional<std::string> frame = encoder.frame(*picture);
  // A failed encoding leaves the previous picture in the cell.
  if (frame) cells.cdg_frame.set(*frame);
  return frame;
}

PlaybackInfoEmitter::PlaybackInfoEmitter(std::shared_ptr<AudioStatusCells> cells, std::shared_ptr<EventSink> events)
    : cells_(std::move(cells)), events_(std::move(events)) {}

void PlaybackInfoEmitter::tick() {
  const PlayState state = cells_->play_state.get();
  const std::string_view text = audio::play_state_text(state);
  const bool playing = state == PlayState::Playing;
  // The counter stays at 0 during play, so after a song ends the first idle tick counts 1. Idle
  // status goes out when the text changes and again on each multiple of kIdleInfoEvery.
  ticks_ = playing ? 0 : ticks_ + 1;
  if (playing || text != last_state_ || ticks_ % kIdleInfoEvery == 0) {
    last_state_ = std::string(text);
    events_->deliver(kPlaybackInfoEvent, playback_info_json(*cells_));
  }
  if (!playing || !cells_->has_cdg.load()) return;
  std::optional<std::string> frame = render_cdg_frame_jpeg(*cells_, encoder_);
  if (!frame) return;
  // Base64 holds nothing a JSON string must escape.
  std::string payload;
  payload.reserve(frame->size() + 2);
  payload += '"';
  payload += *frame;
  payload += '"';
  events_->deliver(kCdgFrameEvent, payload);
}

namespace {

// The result tells the loop whether to go on. This one is always true, so with it the loop ends
// only through the expired check.
bool sleep_period(std::chrono::milliseconds period) {
  // sleep_until on the steady clock resumes after a signal for the time that is left.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + period);
  return true;
}

}  // namespace

void run_playback_info_emitter(std::weak_ptr<App> app, std::shared_ptr<AudioStatusCells> cells, EmitterSleep sleep) {
  std::shared_ptr<EventSink> events;
  // The strong reference lives for this statement alone; keeping it would hold the app alive for
  // as long as the thread runs.
  if (auto owner = app.lock()) events = std::make_shared<WeakEventSink>(owner->event_sink());
  if (!events) return;
  if (!sleep) sleep = sleep_period;
  PlaybackInfoEmitter emitter(std::move(cells), std::move(events));
  while (sleep(kPlaybackInfoPeriod)) {
    if (app.expired()) return;
    emitter.tick();
  }
}

Status start_playback_info_emitter(const AppHandle& app, std::shared_ptr<AudioStatusCells> cells) {
  try {
    std::thread(run_playback_info_emitter, std::weak_ptr<App>(app), std::move(cells), EmitterSleep{}).detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("could not start the playback-info emitter: {}", e.what())};
  }
  return ok_status();
}

}  // namespace tunevane::app
