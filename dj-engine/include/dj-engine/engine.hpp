// Brings the engine up on its devices and gives the host a handle to it. The engine lives
// on the "dj-audio-host" thread, which opens the devices, builds the decks and the mixer,
// starts the streams and then only keeps them alive until shutdown. The handle is used
// from any host thread; each ring end it holds is behind a mutex of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dj-engine/audio_stream.hpp"
#include "dj-engine/engine_types.hpp"
#include "dj-engine/mixer.hpp"

namespace tunevane::dj {

struct EngineConfig {
  std::optional<std::string> output_device;  // none: the system default
  std::optional<std::string> cue_device;     // none: no cue output
  std::optional<std::uint32_t> buffer_frames;
};

enum class AuxRoute : std::uint8_t { master = 0, cue = 1 };

// What the engine thread and the handle share; outlives both.
struct EngineCore {
  EngineRings rings;
  std::unique_ptr<Mixer> mixer;  // set by the engine thread before it reports ready
  TripleBuffer<EngineSnapshot>* snapshots = nullptr;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> running{false};
  std::uint32_t sample_rate = 0;
};

class DjEngineHandle {
 public:
  // Starts "dj-audio-host" and waits for it to report. The error is the user's text.
  static Result<std::shared_ptr<DjEngineHandle>> launch(const EngineConfig& config, std::shared_ptr<AudioLayer> layer);
  ~DjEngineHandle();

  // Any thread.
  std::optional<EngineError> send(EngineCommand command);
  EngineSnapshot snapshot();
  Result<std::size_t> push_aux(const float* samples, std::size_t count, AuxRoute route);
  // Releases what the audio side gave back, and every track or info that only this
  // handle still holds. Any host thread, never the audio thread.
  void collect_retired();
  void shutdown();

  bool running() const { return core_->running.load() && !core_->shutdown.load(); }
  bool running_flag() const { return core_->running.load(); }
  bool shutdown_flag() const { return core_->shutdown.load(); }
  std::uint32_t sample_rate() const { return core_->sample_rate; }
  // Tracks and infos sent and not yet released here; for tests of the release rule.
  std::size_t held_references();

 private:
  explicit DjEngineHandle(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
  void hold(const EngineCommand& command);

  std::shared_ptr<EngineCore> core_;
  std::mutex command_mutex_;
  std::mutex snapshot_mutex_;
  std::mutex retire_mutex_;
  std::mutex aux_mutex_[2];
  std::mutex join_mutex_;
  std::optional<std::thread> thread_;
  std::mutex held_mutex_;
  std::vector<std::shared_ptr<const void>> held_;
  EngineSnapshot last_;
};

// The output devices, the default first and once.
std::vector<std::string> list_output_devices(AudioLayer& layer);

}  // namespace tunevane::dj
