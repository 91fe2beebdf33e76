/*
 * Runs the audio engine on a thread of its own and gives other threads a handle to it.
 * DjEngineHandle::launch() spawns engine_thread_main(), which opens an optional cue output and
 * then the main output, reports success or an error through a promise, and polls a shutdown flag
 * until told to close the streams. Handle and thread share an EngineCore: commands and aux audio
 * go in through its rings, while snapshots and retired references come back. The handle also keeps
 * references to loaded tracks, so that freeing them is left to collect_retired() and not to the
 * audio callback.
 */
#include "dj-engine/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "common/realtime.hpp"

namespace tunevane::dj {
namespace {

constexpr std::uint32_t kDefaultBufferFrames = 256;

struct Streams {
  std::unique_ptr<AudioStream> output;
  std::unique_ptr<AudioStream> cue;
  std::unique_ptr<SpscRing<float>> cue_ring;
};

// Takes the system default when no name is given, otherwise demands an exact match in the device
// list. A failure is told twice: `error` carries the kind for the caller to pass on, the returned
// Error only its text.
Result<std::string> find_device(AudioLayer& layer, const std::optional<std::string>& name, EngineError& error) {
  if (!name) {
    if (auto d = layer.default_output_device()) return *d;
    error = EngineError::device_not_found("system default");
    return Error{engine_error_text(error)};
  }
  auto devices = layer.output_devices();
  if (!devices.ok()) {
    error = EngineError::stream_build(devices.error());
    return Error{engine_error_text(error)};
  }
  if (std::find(devices->begin(), devices->end(), *name) == devices->end()) {
    error = EngineError::device_not_found(*name);
    return Error{engine_error_text(error)};
  }
  return *name;
}

StreamSpec spec_for(const DeviceDefaults& d, std::uint32_t frames) {
  StreamSpec s;
  s.sample_rate = d.sample_rate;
  // A size outside the device's range is not forced on it: 256 frames on a device that takes 512
  // to 4096 leaves buffer_frames at the StreamSpec default.
  if (d.min_buffer_frames <= frames && frames <= d.max_buffer_frames) s.buffer_frames = frames;
  return s;
}

// Steps 6 to 10 of the start: a cue output that fails leaves its reason in the mixer.
void open_cue(AudioLayer& layer, EngineCore& core, const std::string& cue_name, Streams& streams) {
  auto text = std::make_shared<const std::string>(cue_name);
  EngineError error;
  // Not fatal: engine_start() carries on with the main output alone, and snapshots show the
  // reason.
  auto fail = [&](EngineError e) {
    streams.cue.reset();
    streams.cue_ring.reset();
    core.mixer->set_cue_status(true, std::make_shared<const std::string>(engine_error_text(e)), text);
  };
  auto device = find_device(layer, cue_name, error);
  if (!device.ok()) return fail(error);
  auto defaults = layer.default_config(*device);
  if (!defaults.ok()) return fail(EngineError::stream_build(defaults.error()));
  const std::uint32_t cue_rate = defaults->sample_rate;
  streams.cue_ring = std::make_unique<SpscRing<float>>(kCueRingCapacity);
  // Shared by the stream's error callback, which clears it, and the mixer, which checks it for
  // each chunk and stops feeding the cue ring once it is false.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // Converts from the engine's rate to the cue device's, so core.sample_rate must be set before
  // open_cue() runs.
  auto callback = std::make_shared<CueCallback>(*streams.cue_ring, core.sample_rate, cue_rate);
  StreamSpec spec = spec_for(*defaults, kDefaultBufferFrames);
  spec.on_start = [] {
    pthread_setname_np(pthread_self(), "dj-cue");
    (void)request_realtime_scheduling(kAudioCallbackPriority, "dj cue output");
  };
  auto stream = layer.build_stream(
      *device, std::move(spec),
      [callback](float* s, std::size_t n) { (*callback)(s, n); },
      [alive](const std::string&) { alive->store(false); });
  if (!stream.ok()) return fail(EngineError::stream_build(stream.error()));
  // The cue plays before the mixer knows of it; until attach_cue() the ring is empty and
  // CueCallback writes silence.
  if (auto played = (*stream)->play(); !played.ok()) return fail(EngineError::stream_build(played.error()));
  streams.cue = std::move(*stream);
  core.mixer->attach_cue(streams.cue_ring.get(), alive, text, cue_rate);
}

// The order matters. The sample rate must be known before the Mixer is built, and the Mixer gets
// its cue and first snapshot before the output stream exists, because output_callback() uses those
// fields without a lock.
Result<Streams> engine_start(const EngineConfig& config, AudioLayer& layer, EngineCore& core, EngineError& error) {
  auto device = find_device(layer, config.output_device, error);
  if (!device.ok()) return std::move(device).take_error();
  auto defaults = layer.default_config(*device);
  if (!defaults.ok()) {
    error = EngineError::stream_build(defaults.error());
    return Error{engine_error_text(error)};
  }
  core.sample_rate = defaults->sample_rate;
  StretchRun stretch_run;
  stretch_run.ahead = layer.keeps_real_time();
  stretch_run.on_worker_start = [] { (void)request_realtime_scheduling(kAudioWorkerPriority, "dj key lock"); };
  core.mixer = std::make_unique<Mixer>(core.sample_rate, core.rings, stretch_run);
  if (config.output_device) core.mixer->set_device_name(std::make_shared<const std::string>(*config.output_device));
  Streams streams;
  if (config.cue_device) open_cue(layer, core, *config.cue_device, streams);
  core.snapshots = &core.mixer->start_snapshots();
  // Raw pointers are enough for the callbacks: engine_thread_main() holds a shared_ptr to the core
  // and lets go of the streams before it returns.
  Mixer* mixer = core.mixer.get();
  EngineCore* shared = &core;
  StreamSpec spec = spec_for(*defaults, config.buffer_frames.value_or(kDefaultBufferFrames));
  spec.on_start = [mixer] {
    pthread_setname_np(pthread_self(), "dj-output");
    mixer->set_scheduling(request_realtime_scheduling(kAudioCallbackPriority, "dj output"));
  };
  // A lost output only clears `running`: send() and push_aux() then refuse and snapshot() repeats
  // its last copy, while the engine thread still waits for shutdown.
  auto output = layer.build_stream(
      *device, std::move(spec),
      [mixer](float* s, std::size_t n) { mixer->output_callback(s, n); },
      [shared](const std::string&) { shared->running.store(false); });
  if (!output.ok()) {
    error = EngineError::stream_build(output.error());
    return Error{engine_error_text(error)};
  }
  streams.output = std::move(*output);
  return streams;
}

void engine_thread_main(EngineConfig config, std::shared_ptr<AudioLayer> layer, std::shared_ptr<EngineCore> core,
                        std::promise<std::optional<EngineError>> ready) {
  pthread_setname_np(pthread_self(), "dj-audio-host");
  EngineError error;
  auto streams = engine_start(config, *layer, *core, error);
  if (!streams.ok()) {
    ready.set_value(error);
    return;
  }
  if (auto played = streams->output->play(); !played.ok()) {
    streams->cue.reset();
    streams->output.reset();
    ready.set_value(EngineError::stream_build(played.error()));
    return;
  }
  // Set before the promise, so that send() is accepted as soon as launch() returns.
  core->running.store(true);
  ready.set_value(std::nullopt);
  while (!core->shutdown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both streams are reset while cue_ring still exists. Members are destroyed in reverse order, so
  // leaving this to the Streams destructor would free the ring before the cue stream that reads
  // it.
  streams->cue.reset();
  streams->output.reset();
  core->running.store(false);
}

}  // namespace

Result<std::shared_ptr<DjEngineHandle>> DjEngineHandle::launch(const EngineConfig& config,
                                                              std::shared_ptr<AudioLayer> layer) {
  auto core = std::make_shared<EngineCore>();
  std::promise<std::optional<EngineError>> ready;
  // Taken before the promise is moved into the thread, since a moved-from promise has no state
  // left to share.
  auto reported = ready.get_future();
  std::thread thread;
  try {
    thread = std::thread(engine_thread_main, config, std::move(layer), core, std::move(ready));
  } catch (const std::system_error& e) {
    return Error{std::string("failed to spawn dj-audio-host: ") + e.what()};
  }
  std::optional<EngineError> failure;
  try {
    // Blocks until the output plays or has failed. It also orders the threads: what the engine
    // thread wrote before set_value(), such as core->snapshots, can be read here afterwards.
    failure = reported.get();
  } catch (const std::future_error&) {
    thread.join();
    return Error{"dj-audio-host thread exited before reporting readiness"};
  }
  if (failure) {
    // Destroying a std::thread that is still joinable would end the process, so the failed thread
    // is joined first.
    thread.join();
    return Error{engine_error_text(*failure)};
  }
  auto handle = std::shared_ptr<DjEngineHandle>(new DjEngineHandle(core));
  handle->thread_ = std::move(thread);
  handle->last_ = core->snapshots->read();
  return handle;
}

DjEngineHandle::~DjEngineHandle() { shutdown(); }

// Adds a second reference to the track and analysis inside a Load or UpdateAnalysis; null pointers
// and other commands add nothing.
void DjEngineHandle::hold(const EngineCommand& command) {
  const auto* for_deck = std::get_if<engine_cmd::ForDeck>(&command);
  if (!for_deck) return;
  std::lock_guard lock(held_mutex_);
  if (const auto* load = std::get_if<deck_cmd::Load>(&for_deck->command)) {
    if (load->track) held_.push_back(load->track);
    if (load->info) held_.push_back(load->info);
  } else if (const auto* update = std::get_if<deck_cmd::UpdateAnalysis>(&for_deck->command)) {
    if (update->info) held_.push_back(update->info);
  }
}

std::optional<EngineError> DjEngineHandle::send(EngineCommand command) {
  if (!running()) return EngineError::not_running();
  // Held before the push: from then on the audio side never drops the last reference.
  hold(command);
  // Lets several threads call send() while the ring sees one producer at a time.
  std::lock_guard lock(command_mutex_);
  // When the ring is full, what hold() just added stays in held_ until a later collect_retired().
  if (!core_->rings.commands.push(std::move(command))) return EngineError::ring_full();
  return std::nullopt;
}

EngineSnapshot DjEngineHandle::snapshot() {
  std::lock_guard lock(snapshot_mutex_);
  if (core_->snapshots && core_->running.load()) last_ = core_->snapshots->read();
  return last_;
}

Result<std::size_t> DjEngineHandle::push_aux(const float* samples, std::size_t count, AuxRoute route) {
  if (!running()) return Error{engine_error_text(EngineError::not_running())};
  // Each route has its own ring and lock, so pushing master audio does not wait for a cue push.
  auto& ring = route == AuxRoute::cue ? core_->rings.aux_cue : core_->rings.aux_master;
  std::lock_guard lock(aux_mutex_[static_cast<int>(route)]);
  const std::size_t free_samples = ring.capacity() - ring.size();
  // Counts whole stereo frames so that left and right cannot swap. With 101 free samples and 9
  // given, min(50, 4) = 4 frames, or 8 samples, go in; the result tells the caller how much was
  // taken.
  const std::size_t frames = std::min(free_samples / 2, count / 2);
  ring.push_run(samples, 2 * frames);
  return frames;
}

// The retired ring is emptied first, because dropping those references can bring a held_ entry
// down to its last owner within the same call.
void DjEngineHandle::collect_retired() {
  {
    std::lock_guard lock(retire_mutex_);
    RetiredItem item;
    while (core_->rings.retired.pop(item)) item = RetiredItem{};
  }
  std::vector<std::shared_ptr<const void>> released;
  {
    std::lock_guard lock(held_mutex_);
    // A count of 1 means that held_ itself is the only owner, so no deck or queued command still
    // uses the object.
    auto only_here = [](const std::shared_ptr<const void>& p) { return p.use_count() == 1; };
    auto split = std::stable_partition(held_.begin(), held_.end(), [&](const auto& p) { return !only_here(p); });
    released.assign(std::make_move_iterator(split), std::make_move_iterator(held_.end()));
    held_.erase(split, held_.end());
  }
  // `released` frees its tracks here, outside the lock.
}

std::size_t DjEngineHandle::held_references() {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

// May be called again, as the destructor does after an explicit shutdown. The swap gives the
// thread to one caller, which joins it without holding the lock; a later caller finds nothing to
// join.
void DjEngineHandle::shutdown() {
  core_->shutdown.store(true);
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(join_mutex_);
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) thread->join();
  core_->running.store(false);
  collect_retired();
}

// Puts the default device first without listing it twice: {A, B, C} with default B gives {B, A,
// C}. If the listing fails, the default alone is returned, or an empty list when there is none.
std::vector<std::string> list_output_devices(AudioLayer& layer) {
  const auto fallback = layer.default_output_device();
  std::vector<std::string> names;
  if (auto devices = layer.output_devices(); devices.ok()) names = std::move(*devices);
  if (fallback) {
    std::erase(names, *fallback);
    names.insert(names.begin(), *fallback);
  }
  return names;
}

}  // namespace tunevane::dj
