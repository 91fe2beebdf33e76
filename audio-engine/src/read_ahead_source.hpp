// Decodes a song ahead of the output thread. Decoders allocate per packet and a video's
// audio is read from disk, neither of which may happen inside the mixer's pull; this link
// runs its inner source on a thread of its own, about a second ahead, and the output thread
// only copies from a single-producer ring. Made on the assembling thread (which decodes the
// first part itself, so the sound starts at once); destroyed on the control side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio-engine/sample_source.hpp"

namespace tunevane::audio::detail {

class ReadAheadSource final : public DecodedSource {
 public:
  // `ahead` is how much audio is decoded in advance.
  explicit ReadAheadSource(std::unique_ptr<DecodedSource> inner, Duration ahead = std::chrono::seconds(1));
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  // Output thread; wait-free. When the decoder has fallen behind (the machine is
  // overloaded), the missing samples are silence rather than a false end of the song.
  std::size_t read(std::int16_t* out, std::size_t count) override;

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::size_t> frame_length() const override { return std::nullopt; }
  std::optional<Duration> total_duration() const override { return total_; }

  // Samples decoded and not yet read. Any thread.
  std::size_t buffered() const {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
  }
  // Whether the inner source has ended (what is buffered is all there is). Any thread.
  bool inner_ended() const { return ended_.load(std::memory_order_acquire); }

  // Before the source is handed to the output thread, on the thread that builds the
  // chain: throws away the next `count` samples, waiting for the decoder where it is
  // behind, then waits until as much is decoded ahead as at construction. Answers how many
  // there were.
  std::uint64_t discard(std::uint64_t count);

  // Samples of silence handed out because the decoder was late. Any thread.
  std::uint64_t underruns() const { return underruns_->load(std::memory_order_relaxed); }
  // The same count as a cell that outlives the source, for the meter handles of its chain.
  std::shared_ptr<const std::atomic<std::uint64_t>> underrun_cell() const { return underruns_; }

 private:
  // Decodes one chunk into the ring when there is room; false when the inner source ended.
  bool fill_once();
  void run();
  // Until half the ring is decoded ahead, or the inner source has ended.
  void wait_filled() const;

  std::unique_ptr<DecodedSource> inner_;
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  const std::optional<Duration> total_;
  std::vector<std::int16_t> ring_;
  std::vector<std::int16_t> chunk_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopping_{false};
  const std::shared_ptr<std::atomic<std::uint64_t>> underruns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread worker_;
};

}  // namespace tunevane::audio::detail
