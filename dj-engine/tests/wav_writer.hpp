// Small WAV files for the tests: 32-bit float PCM with any channel count, and a header
// that may state more data than follows.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tunevane::dj::testing {

inline void put_u32(std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
inline void put_u16(std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); }

// `stated_bytes` replaces the data chunk's size when given.
inline void write_float_wav(const std::string& path, const std::vector<float>& interleaved, std::uint16_t channels,
                            std::uint32_t rate, std::uint32_t stated_bytes = 0) {
  std::ofstream o(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  const std::uint32_t data = stated_bytes ? stated_bytes : bytes;
  o.write("RIFF", 4);
  put_u32(o, 36 + data);
  o.write("WAVEfmt ", 8);
  put_u32(o, 16);
  put_u16(o, 3);
  put_u16(o, channels);
  put_u32(o, rate);
  put_u32(o, rate * channels * 4);
  put_u16(o, static_cast<std::uint16_t>(channels * 4));
  put_u16(o, 32);
  o.write("data", 4);
  put_u32(o, data);
  o.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
}

// Mono 8-bit silence: the cheapest file that truly is `frames` long.
inline void write_u8_silence_wav(const std::string& path, std::uint32_t frames, std::uint32_t rate) {
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  put_u32(o, 36 + frames);
  o.write("WAVEfmt ", 8);
  put_u32(o, 16);
  put_u16(o, 1);
  put_u16(o, 1);
  put_u32(o, rate);
  put_u32(o, rate);
  put_u16(o, 1);
  put_u16(o, 8);
  o.write("data", 4);
  put_u32(o, frames);
  const std::vector<char> silence(frames, static_cast<char>(128));
  o.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

inline std::vector<float> tone(double hz, double secs, std::uint32_t rate, std::uint16_t channels = 1, float amp = 0.5f) {
  const auto frames = static_cast<std::size_t>(secs * rate);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] = amp * static_cast<float>(std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / rate));
  return out;
}

}  // namespace tunevane::dj::testing
