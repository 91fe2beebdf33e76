// CD+G frames as the windows get them: the whole 300 x 216 screen as a baseline JPEG at
// quality 75 with full-resolution chroma (4:4:4), written as padded standard Base64. The
// frame producers hand over the player's kept RGBA picture, redrawn only where the screen
// changed, which the encoder reads as it stands (its alpha skipped); a screen alone is
// turned into RGB first. An encoder reuses its buffers; one per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-engine/cdg_screen.hpp"

namespace tunevane::audio {

inline constexpr int kCdgJpegQuality = 75;
inline constexpr size_t kCdgRgbBytes = size_t{kCdgWidth} * kCdgHeight * 3;

// The picture as RGB: `CdgScreen::render_rgba` without its alpha bytes (the transparent
// colour keeps its own colour value).
void render_cdg_rgb(const CdgScreen& screen, std::span<uint8_t, kCdgRgbBytes> out);

class CdgFrameEncoder {
 public:
  CdgFrameEncoder();
  ~CdgFrameEncoder();
  CdgFrameEncoder(const CdgFrameEncoder&) = delete;
  CdgFrameEncoder& operator=(const CdgFrameEncoder&) = delete;

  // The JPEG bytes of the screen; nothing when the encoder fails.
  std::optional<std::vector<uint8_t>> jpeg(const CdgScreen& screen);
  // The frame text: Base64 of `jpeg`.
  std::optional<std::string> frame(const CdgScreen& screen);
  // The frame text of a picture as `CdgScreen::render_rgba` writes it: the same bytes as
  // `frame` of its screen.
  std::optional<std::string> frame(std::span<const uint8_t, kCdgRgbaBytes> rgba);

 struct State;  // the libjpeg compressor

 private:
  std::unique_ptr<State> state_;
  std::vector<uint8_t> rgb_;
};

// Any RGB picture (rows of width x 3 bytes) as a baseline 4:4:4 JPEG at `quality`.
std::optional<std::vector<uint8_t>> encode_rgb_jpeg(std::span<const uint8_t> rgb, int width, int height, int quality);

// Standard alphabet, '=' padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace tunevane::audio
