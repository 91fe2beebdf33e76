/*
 * Turns a CD+G screen, or plain RGB or RGBA pixels, into JPEG bytes and, for the frame calls, into
 * base64 text. A screen is first painted through its 16-colour table into rgb_, then State runs
 * the pixels through a libjpeg compressor that is kept from picture to picture. A libjpeg failure
 * jumps back into State and comes out as nullopt. Calls on one encoder share that compressor, so
 * they must not overlap; encode_rgb_jpeg builds its own for each call.
 */
#include "audio-engine/cdg_frame.hpp"

#include <openssl/evp.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

namespace tunevane::audio {
namespace {

// libjpeg's own error exit ends the process; ours jumps back to the caller instead.
struct JpegError {
  // Must stay the first member: libjpeg hands on_jpeg_error a pointer to this manager, which is
  // cast to the whole JpegError.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

void quiet(j_common_ptr, int) {}

}  // namespace

void render_cdg_rgb(const CdgScreen& screen, std::span<uint8_t, kCdgRgbBytes> out) {
  std::array<std::array<uint8_t, 3>, 16> rgb{};
  for (int i = 0; i < 16; ++i) {
    const uint16_t c = screen.colour(i);
    // Multiplying by 17 spreads a 4-bit channel over the full 8-bit range: colour 0xF80 becomes
    // 255, 136, 0.
    rgb[static_cast<size_t>(i)] = {uint8_t(((c >> 8) & 0x0F) * 17), uint8_t(((c >> 4) & 0x0F) * 17),
                                   uint8_t((c & 0x0F) * 17)};
  }
  const int first_column = screen.h_offset() * kCdgTileWidth;
  uint8_t* dst = out.data();
  for (int y = 0; y < kCdgHeight; ++y) {
    const int my = (screen.v_offset() * kCdgTileHeight + y) % kCdgHeight;
    const uint8_t* row = screen.memory_row(my);
    // Screen memory wraps, so the row is read in two runs: with 6-pixel tiles and an h_offset of
    // 2, columns 12 to the end come first, then 0 to 11.
    for (int x = first_column; x < kCdgWidth; ++x, dst += 3) std::memcpy(dst, rgb[row[x]].data(), 3);
    for (int x = 0; x < first_column; ++x, dst += 3) std::memcpy(dst, rgb[row[x]].data(), 3);
  }
}

// The compressor is set up once: building one costs more than a small frame's encoding.
struct CdgFrameEncoder::State {
  State() {
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = on_jpeg_error;
    error.manager.emit_message = quiet;
    // A failed creation lands here with ready still false, so compress refuses and the destructor
    // leaves the compressor alone.
    if (setjmp(error.jump) != 0) return;
    jpeg_create_compress(&info);
    ready = true;
  }
  ~State() {
    if (ready) jpeg_destroy_compress(&info);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Rows of width x 3 bytes in, the JPEG's bytes out in a buffer of libjpeg's (freed by
  // the caller with std::free); false when libjpeg gave up.
  bool compress(const uint8_t* pixels, int width, int height, int quality, bool rgba, unsigned char** buffer,
                unsigned long* size) {
    if (!ready) return false;
    // Armed anew for each picture, because the constructor's jump target died when it returned.
    // The jump runs no destructors, so objects that own memory must stay out of this function. The
    // abort resets the compressor for the next picture.
    if (setjmp(error.jump) != 0) {
      jpeg_abort_compress(&info);
      return false;
    }
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = rgba ? 4 : 3;
    info.in_color_space = rgba ? JCS_EXT_RGBA : JCS_RGB;
    // The defaults depend on the input colour space, so that is set before; they also overwrite
    // quality and sampling, so those are set after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Keeps colour at full resolution; the default sampling halves it both ways, which blurs the
    // edges of coloured text.
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    const size_t stride = size_t(width) * size_t(info.input_components);
    while (info.next_scanline < info.image_height) {
      auto* row = const_cast<JSAMPROW>(pixels + size_t{info.next_scanline} * stride);
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
  }

  std::optional<std::vector<uint8_t>> encode(const uint8_t* pixels, int width, int height, int quality,
                                             bool rgba = false) {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = compress(pixels, width, height, quality, rgba, &buffer, &size);
    std::optional<std::vector<uint8_t>> out;
    if (done) out.emplace(buffer, buffer + size);
    std::free(buffer);
    return out;
  }

  jpeg_compress_struct info{};
  JpegError error;
  bool ready = false;
};

CdgFrameEncoder::CdgFrameEncoder() : state_(std::make_unique<State>()), rgb_(kCdgRgbBytes) {}

CdgFrameEncoder::~CdgFrameEncoder() = default;

std::optional<std::vector<uint8_t>> CdgFrameEncoder::jpeg(const CdgScreen& screen) {
  render_cdg_rgb(screen, std::span<uint8_t, kCdgRgbBytes>(rgb_.data(), kCdgRgbBytes));
  return state_->encode(rgb_.data(), kCdgWidth, kCdgHeight, kCdgJpegQuality);
}

std::optional<std::string> CdgFrameEncoder::frame(const CdgScreen& screen) {
  std::optional<std::vector<uint8_t>> bytes = jpeg(screen);
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

std::optional<std::string> CdgFrameEncoder::frame(std::span<const uint8_t, kCdgRgbaBytes> rgba) {
  // The alpha byte is skipped by the compressor, so a transparent colour shows as its plain red,
  // green and blue.
  std::optional<std::vector<uint8_t>> bytes = state_->encode(rgba.data(), kCdgWidth, kCdgHeight, kCdgJpegQuality, true);
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

std::optional<std::vector<uint8_t>> encode_rgb_jpeg(std::span<const uint8_t> rgb, int width, int height, int quality) {
  // The signs are checked first, as a negative size cast to size_t would become huge. A longer
  // span is accepted and its tail ignored.
  if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3) return std::nullopt;
  CdgFrameEncoder::State state;
  return state.encode(rgb.data(), width, height, quality);
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  // Four characters for every three bytes begun: 4 bytes need 8 characters, padding included.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // OpenSSL also writes a closing zero byte, not counted in n; it falls on the string's own
  // terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace tunevane::audio
