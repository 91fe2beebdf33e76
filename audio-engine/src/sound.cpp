/*
 * Turns a source's samples into output frames. make() builds the sound and, when the rates differ,
 * warms up a resampler; after that render() pulls frames on demand. Both render paths leave their
 * frames in converted_ at the source's channel count, and map_channels() then writes them out at
 * the output's. The resampled path takes its input through feed_ in small blocks and first drops
 * what discard_ still counts. A render that comes up short finishes the sound for good.
 */
#include "sound.hpp"

#include <algorithm>
#include <cstring>

#include "audio-engine/karaoke_audio_error.hpp"

namespace tunevane::audio::detail {
namespace {

constexpr std::size_t kFeedFrames = 64;
// The resampler allocates while its internal buffers settle, which takes about the first
// second and a half of audio. Running two seconds of silence through it before the sound is
// queued moves that onto the control side; the silence's output is dropped exactly, since
// two seconds at either rate is a whole number of frames.
constexpr std::uint32_t kWarmUpSeconds = 2;

}  // namespace

Result<std::unique_ptr<Sound>> Sound::make(std::unique_ptr<SampleSource> source, OutputFormat output,
                                           std::size_t max_frames) {
  std::unique_ptr<Sound> sound(new Sound(std::move(source), output, max_frames));
  // Equal rates leave soxr_ null, which is what sends render() down the direct path.
  if (sound->in_rate_ != output.sample_rate) TRY(sound->start_resampler());
  return sound;
}

// A source reporting zero channels or a zero rate counts as 1, because the frame arithmetic
// divides by in_channels_.
Sound::Sound(std::unique_ptr<SampleSource> source, OutputFormat output, std::size_t max_frames)
    : source_(std::move(source)),
      in_channels_(std::max<std::uint16_t>(source_->channels(), 1)),
      in_rate_(std::max<std::uint32_t>(source_->sample_rate(), 1)),
      output_(output) {
  converted_.assign(max_frames * in_channels_, 0.0f);
}

Sound::~Sound() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
}

Status Sound::start_resampler() {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_ = soxr_create(in_rate_, output_.sample_rate, in_channels_, &error, &io, &quality, &runtime);
  if (error != nullptr) {
    soxr_ = nullptr;
    return Error(KaraokeAudioError::playback(std::string("Cannot convert the sample rate: ") + error));
  }
  feed_.assign(kFeedFrames * in_channels_, 0.0f);
  const std::uint64_t warm_up_in = std::uint64_t{kWarmUpSeconds} * in_rate_;
  const std::size_t out_capacity = converted_.size() / in_channels_;
  std::uint64_t fed = 0;
  std::uint64_t produced = 0;
  while (fed < warm_up_in) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFeedFrames, warm_up_in - fed));
    std::size_t idone = 0, odone = 0;
    soxr_process(soxr_, feed_.data(), n, &idone, converted_.data(), out_capacity, &odone);
    fed += idone;
    produced += odone;
  }
  // Zero frames from a non-null pointer draw out what is ready without ending the stream; a null
  // input would end it before the sound began.
  for (;;) {
    std::size_t idone = 0, odone = 0;
    soxr_process(soxr_, feed_.data(), 0, &idone, converted_.data(), out_capacity, &odone);
    if (odone == 0) break;
    produced += odone;
  }
  // From 44100 to 48000 Hz, 88200 silent frames go in and 96000 are due out. If 95000 have come by
  // now, the other 1000 are still inside the resampler and would delay the sound, so
  // render_resampled() drops them.
  const std::uint64_t warm_up_out = std::uint64_t{kWarmUpSeconds} * output_.sample_rate;
  discard_ = warm_up_out > produced ? warm_up_out - produced : 0;
  return ok_status();
}

std::size_t Sound::render(float* out, std::size_t frames) {
  if (finished_) return 0;
  frames = std::min(frames, converted_.size() / in_channels_);
  const std::size_t got = soxr_ == nullptr ? render_direct(frames) : render_resampled(frames);
  map_channels(converted_.data(), in_channels_, out, output_.channels, got);
  if (got < frames) finished_ = true;
  return got;
}

std::size_t Sound::render_direct(std::size_t frames) {
  const std::size_t want = frames * in_channels_;
  const std::size_t got = source_->read(converted_.data(), want);
  // A trailing partial frame is dropped.
  return got / in_channels_;
}

void Sound::feed() {
  const std::size_t want = kFeedFrames * in_channels_;
  const std::size_t got = source_->read(feed_.data(), want);
  // A short read is taken as the end of the source. With stereo, 127 of 128 samples give 63
  // frames, and the odd sample is dropped.
  if (got < want) source_ended_ = true;
  feed_length_ = got / in_channels_;
  feed_position_ = 0;
}

std::size_t Sound::render_resampled(std::size_t frames) {
  std::size_t produced = 0;
  int idle_rounds = 0;
  while (produced < frames) {
    if (feed_position_ == feed_length_ && !source_ended_) feed();
    float* dst = converted_.data() + produced * in_channels_;
    const std::size_t want = frames - produced;
    std::size_t odone = 0;
    // The resampler may take only part of the block, so the position moves by what it took and the
    // rest is offered again.
    if (feed_position_ < feed_length_) {
      std::size_t idone = 0;
      soxr_process(soxr_, feed_.data() + feed_position_ * in_channels_, feed_length_ - feed_position_, &idone, dst,
                   want, &odone);
      feed_position_ += idone;
      // Never spin on the output thread: a resampler that takes nothing and gives nothing
      // several times over has nothing more to give.
      idle_rounds = (idone == 0 && odone == 0) ? idle_rounds + 1 : 0;
      if (idle_rounds > 4) break;
    } else if (source_ended_) {
      // Null input tells the resampler that the source is over, so it gives up the tail it holds;
      // no output means the tail is spent.
      soxr_process(soxr_, nullptr, 0, nullptr, dst, want, &odone);
      if (odone == 0) break;
    }
    if (discard_ > 0 && odone > 0) {
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, odone));
      // Kept frames move to the front so that no gap is left. With 100 to discard and 64 per
      // round, the first round keeps none and the second drops 36 and keeps 28.
      std::memmove(dst, dst + drop * in_channels_, (odone - drop) * in_channels_ * sizeof(float));
      odone -= drop;
      discard_ -= drop;
    }
    produced += odone;
  }
  return produced;
}

}  // namespace tunevane::audio::detail
