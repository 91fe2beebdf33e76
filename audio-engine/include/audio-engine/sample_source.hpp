// The two kinds of sample stream the player chains are built from: decoded songs hand out
// signed 16-bit samples, the links after them (pitch and tempo, meter, sink) 32-bit floats.
// Both are pulled in blocks on the output thread; a source is built on the thread that
// assembles the chain and then belongs to the chain alone, so it needs no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tunevane::audio {

using Duration = std::chrono::nanoseconds;

// Interleaved signed 16-bit samples, as a decoder produces them.
class DecodedSource {
 public:
  virtual ~DecodedSource() = default;

  // Output thread. Writes up to `count` samples to `out` and returns how many it wrote.
  // It writes fewer than `count` only when the stream has ended; from then on every call
  // returns 0. Never blocks on I/O, never fails: a broken stream simply ends.
  virtual std::size_t read(std::int16_t* out, std::size_t count) = 0;

  // Takes and throws away up to `count` samples, as reading them would; returns how many
  // there were. A source that can find a later position without decoding all before it
  // does so.
  virtual std::uint64_t skip(std::uint64_t count);

  // At least 1; fixed for the life of the source.
  virtual std::uint16_t channels() const = 0;
  // In hertz, at least 1; fixed for the life of the source.
  virtual std::uint32_t sample_rate() const = 0;
  // Samples left before channels or rate may change; none when they never change.
  virtual std::optional<std::size_t> frame_length() const { return std::nullopt; }
  // Length of the whole stream, when known.
  virtual std::optional<Duration> total_duration() const = 0;
};

// Interleaved 32-bit float samples, nominally in -1..1.
class SampleSource {
 public:
  virtual ~SampleSource() = default;

  // Output thread. Same contract as DecodedSource::read.
  virtual std::size_t read(float* out, std::size_t count) = 0;

  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::optional<std::size_t> frame_length() const { return std::nullopt; }
  virtual std::optional<Duration> total_duration() const = 0;
};

}  // namespace tunevane::audio
