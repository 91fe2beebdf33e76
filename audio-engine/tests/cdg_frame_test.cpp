// CD+G frames: the RGB picture the encoder takes, the JPEG's form as an independent reader
// (FFmpeg's MJPEG decoder) sees it, and how close its picture is to the screen.
#include "audio-engine/cdg_frame.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdlib>
#include <random>

#include "audio-engine/cdg_player.hpp"
#include "cdg_packets.hpp"

namespace tunevane::audio {
namespace {

using namespace testing;

// A lyrics-like screen: a dark background, rows of "letters" in two colours, a highlight
// drawn with XOR, a transparent colour, then scrolled so that the offsets are not 0.
CdgPlayer lyrics_screen(bool scrolled) {
  std::vector<Packet> packets = {load_colours(false, {0x003, 0xFFF, 0xF80, 0x0C4, 0x44F, 0x000, 0x888, 0xF0F}),
                                 memory_preset(0), transparent_colour(5)};
  const uint8_t glyphs[] = {0x3C, 0x1E, 0x3F, 0x0F, 0x38, 0x33};
  for (uint8_t row = 4; row < 14; row += 3)
    for (uint8_t col = 3; col < 47; ++col) packets.push_back(tile(0, uint8_t(1 + row % 3), row, col, glyphs[col % 6]));
  // Row 7 already holds letters, so the XOR works on drawn pixels: colours 0 and 2 become 3 and 1.
  for (uint8_t col = 3; col < 20; ++col) packets.push_back(tile(0, 3, 7, col, 0x3F, true));
  if (scrolled) {
    packets.push_back(scroll(false, 4, 2, 2));
    packets.push_back(scroll(true, 0, 2, 0));
  }
  auto loaded = load_cdg_packets(stream(packets));
  CdgPlayer player = std::move(**loaded);
  // One past the last packet's index, so that the whole stream has been applied.
  player.advance_to(time_of_packet(packets.size()));
  return player;
}

// Interleaved RGB, row by row. When the decoder gives no frame the size stays 0 by 0, which the
// caller's size assertions catch.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// FFmpeg's own JPEG reader, with the JFIF colour conversion done here.
Decoded decode_independently(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The packet gets its own buffer with the zeroed padding that FFmpeg's decoders may read beyond
  // the data; the vector has none.
  av_new_packet(packet, static_cast<int>(jpeg.size()));
  std::copy(jpeg.begin(), jpeg.end(), packet->data);
  EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
  if (avcodec_receive_frame(ctx, frame) == 0) {
    // Both formats keep all three planes at full size, so one x and y serves for each; with
    // subsampled chroma the indexing below would be wrong.
    EXPECT_TRUE(frame->format == AV_PIX_FMT_YUVJ444P || frame->format == AV_PIX_FMT_YUV444P);
    out.width = frame->width;
    out.height = frame->height;
    for (int y = 0; y < frame->height; ++y)
      for (int x = 0; x < frame->width; ++x) {
        // A row in memory can be wider than the picture, so rows are found by linesize and not by
        // width.
        const double Y = frame->data[0][y * frame->linesize[0] + x];
        const double Cb = frame->data[1][y * frame->linesize[1] + x] - 128.0;
        const double Cr = frame->data[2][y * frame->linesize[2] + x] - 128.0;
        // Clamping comes before the narrowing, which would otherwise wrap. Y 76, Cb 85 and Cr 255
        // give about 254.05, 0.10 and -0.20, stored as 254, 0 and 0.
        for (double v : {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb})
          out.rgb.push_back(uint8_t(std::lround(std::clamp(v, 0.0, 255.0))));
      }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

// The start-of-frame marker and its components: (marker, [(id, sampling)...]).
struct FrameHeader {
  int marker = 0;
  std::vector<int> sampling;
};

// Walks the segments after the two-byte start-of-image marker. Bytes that don't line up with a
// marker, or no frame header at all, give marker 0, which fails the caller's check.
FrameHeader frame_header(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return {};
    const int marker = jpeg[i + 1];
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    // C4, C8 and CC lie in the same range but don't start a frame: they are Huffman tables, a
    // reserved code and arithmetic-coding conditioning.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      FrameHeader h{marker, {}};
      // Marker, length, precision, height and width fill nine bytes, then comes the component
      // count. A component takes three bytes with its sampling in the middle one, so three
      // components have theirs at i + 11, 14 and 17.
      const int components = jpeg[i + 9];
      for (int c = 0; c < components; ++c) h.sampling.push_back(jpeg[i + 11 + 3 * size_t(c)]);
      return h;
    }
    // The length counts its own two bytes but not the marker's two.
    i += 2 + length;
  }
  return {};
}

std::vector<uint8_t> rgb_of(const CdgScreen& screen) {
  std::vector<uint8_t> rgb(kCdgRgbBytes);
  render_cdg_rgb(screen, std::span<uint8_t, kCdgRgbBytes>(rgb.data(), kCdgRgbBytes));
  return rgb;
}

TEST(CdgFrame, RgbPictureIsTheRgbaPictureWithoutAlpha) {
  for (bool scrolled : {false, true}) {
    CdgPlayer player = lyrics_screen(scrolled);
    // Makes sure that the two passes really cover both cases, with and without a horizontal
    // offset.
    ASSERT_EQ(player.screen().h_offset() != 0, scrolled);
    const std::vector<uint8_t> rgba = player.render_rgba();
    const std::vector<uint8_t> rgb = rgb_of(player.screen());
    std::vector<uint8_t> expected;
    // The range stops before rgba[i + 3], so three bytes are copied and alpha is left out.
    for (size_t i = 0; i < rgba.size(); i += 4) expected.insert(expected.end(), &rgba[i], &rgba[i + 3]);
    EXPECT_EQ(rgb, expected) << "scrolled " << scrolled;
  }
}

// Every instruction kind at random, scrolls and colour loads included: at each frame the
// encoder's picture is still the interpreter's RGBA picture.
TEST(CdgFrame, EveryFrameOfARandomStreamMatchesTheRgbaPicture) {
  // A fixed seed gives the same stream on every run, so a failing frame can be found again.
  std::mt19937 rng(11);
  const uint8_t kinds[] = {1, 2, 6, 20, 24, 28, 30, 31, 38};
  std::vector<Packet> packets;
  for (int i = 0; i < 6000; ++i) {
    Packet p{};
    // About a third of the packets stay all zero, mixed in among the graphics ones.
    if (rng() % 3 != 0) {
      p[0] = kGraphics;
      p[1] = kinds[rng() % std::size(kinds)];
      for (size_t k = 4; k < 20; ++k) p[k] = uint8_t(rng());
      if (p[1] == 1) p[5] = 0;
    }
    packets.push_back(p);
  }
  CdgPlayer player = std::move(**load_cdg_packets(stream(packets)));
  int frames = 0;
  for (int f = 0; f <= 6000 / 12; ++f) {
    player.advance_to(time_of_packet(uint64_t(f) * 12));
    // Taking the flag also clears it, so a step counts only when something changed since the one
    // before.
    if (!player.take_changed()) continue;
    ++frames;
    const std::vector<uint8_t> rgba = player.render_rgba();
    const std::vector<uint8_t> rgb = rgb_of(player.screen());
    for (size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) {
      ASSERT_TRUE(rgb[j] == rgba[i] && rgb[j + 1] == rgba[i + 1] && rgb[j + 2] == rgba[i + 2])
          << "frame " << f << " pixel " << i / 4;
    }
  }
  // Without this the test could pass by comparing next to nothing; 501 steps are looked at.
  EXPECT_GT(frames, 400);
}

// What the frame producers send: a frame whenever the picture differs from the last one
// sent, encoded from the kept picture with the same bytes as from the screen; none when an
// instruction left every pixel as it was (a tile sent twice, a reload of the same colours).
TEST(CdgFrame, ChangedPicturesAreFramedAsTheirScreenAndOnlyThose) {
  std::mt19937 rng(5);
  std::vector<Packet> packets;
  for (int i = 0; i < 3000; ++i) {
    const unsigned kind = rng() % 10;
    // Repeats give both outcomes: a plain tile sent again changes nothing, while an XOR tile sent
    // again undoes itself. With no packet to repeat yet, these kinds fall through to a tile.
    if (kind < 4 && !packets.empty()) {
      packets.push_back(packets.back());  // a disc's repeat
    } else if (kind < 7) {
      packets.push_back(tile(uint8_t(rng() % 4), uint8_t(rng() % 4), uint8_t(rng() % 18), uint8_t(rng() % 50),
                             uint8_t(rng()), kind == 6));
    } else if (kind < 8) {
      // Only the fourth colour varies, between two values, so about half of the reloads bring the
      // colours already loaded.
      packets.push_back(load_colours(false, {0x000, 0x00A, 0x0A0, uint16_t(rng() % 2 ? 0x0AA : 0xFFF), 0, 0, 0, 0}));
    } else if (kind < 9) {
      packets.push_back(scroll(rng() % 2 == 0, 0, uint8_t(rng() % 3), 0));
    } else {
      packets.push_back(memory_preset(uint8_t(rng() % 2)));
    }
  }
  CdgPlayer player = std::move(**load_cdg_packets(stream(packets)));
  CdgFrameEncoder encoder;
  std::vector<uint8_t> last_sent;
  int sent = 0, skipped = 0;
  for (size_t n = 0; n <= packets.size(); n += 3) {
    player.advance_to(time_of_packet(n));
    // Has to be read before changed_picture(), which clears the flag.
    const bool changed = player.changed();
    const auto picture = player.changed_picture();
    EXPECT_FALSE(player.changed());
    const std::vector<uint8_t> now = player.render_rgba();
    if (!picture) {
      // Flagged as changed, yet no picture came: an instruction ran but left the pixels alone.
      // last_sent starts empty, so the first look must give a picture or the assertion below
      // fails.
      if (changed) ++skipped;
      ASSERT_EQ(now, last_sent) << "no frame, yet the picture moved, at packet " << n;
      continue;
    }
    ASSERT_TRUE(std::equal(picture->begin(), picture->end(), now.begin())) << "at packet " << n;
    ASSERT_NE(now, last_sent) << "a frame of the same picture at packet " << n;
    // Compares pictures 0, 50, 100 and so on; as more than 100 must be sent, at least three are
    // checked.
    if (sent % 50 == 0) {
      EXPECT_EQ(encoder.frame(*picture), encoder.frame(player.screen())) << "at packet " << n;
    }
    last_sent = now;
    ++sent;
  }
  EXPECT_GT(sent, 100);
  EXPECT_GT(skipped, 20) << "the stream's repeats were all framed";
}

TEST(CdgFrame, FrameIsBaselineFullChromaJpegCloseToTheScreen) {
  for (bool scrolled : {false, true}) {
    CdgPlayer player = lyrics_screen(scrolled);
    CdgFrameEncoder encoder;
    std::optional<std::vector<uint8_t>> jpeg = encoder.jpeg(player.screen());
    ASSERT_TRUE(jpeg.has_value());
    const FrameHeader header = frame_header(*jpeg);
    EXPECT_EQ(header.marker, 0xC0) << "baseline sequential";
    // 0x11 is one sample across and down for each component, so chroma has the full resolution;
    // halved chroma would show 0x22 for the first.
    EXPECT_EQ(header.sampling, (std::vector<int>{0x11, 0x11, 0x11}));

    const Decoded decoded = decode_independently(*jpeg);
    ASSERT_EQ(decoded.width, kCdgWidth);
    ASSERT_EQ(decoded.height, kCdgHeight);
    const std::vector<uint8_t> screen = rgb_of(player.screen());
    std::array<double, 3> error{};
    // Sums the absolute differences per colour channel, so that an error in one channel can't hide
    // behind the other two; the mean must stay below 3 of 255 levels.
    for (size_t i = 0; i < screen.size(); ++i) error[i % 3] += std::abs(int(decoded.rgb[i]) - int(screen[i]));
    for (double e : error) EXPECT_LT(e / (kCdgWidth * kCdgHeight), 3.0) << "scrolled " << scrolled;

    // The text form is the same bytes; the same screen encodes the same way twice.
    std::optional<std::string> text = encoder.frame(player.screen());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, base64_encode(*jpeg));
  }
}

TEST(CdgFrame, Base64IsStandardAndPadded) {
  // One and two leftover bytes need two and one padding signs. The last case splits into the
  // six-bit values 62, 63 and 60, which reaches the two signs beyond letters and digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), out);
  }
  // 200 bytes become 268 characters, well past the 64 or 76 at which some encoders break the line.
  std::vector<uint8_t> long_input(200, 0xAB);
  EXPECT_EQ(base64_encode(long_input).find('\n'), std::string::npos);
}

TEST(CdgFrame, BadPictureSizesAreRefused) {
  // Twelve bytes are exactly 2 by 2 pixels of RGB: a zero width is refused, and so is 4 by 4,
  // which would need 48.
  std::vector<uint8_t> rgb(12, 0);
  EXPECT_FALSE(encode_rgb_jpeg(rgb, 0, 4, 75).has_value());
  EXPECT_FALSE(encode_rgb_jpeg(rgb, 4, 4, 75).has_value());
  EXPECT_TRUE(encode_rgb_jpeg(rgb, 2, 2, 75).has_value());
}

}  // namespace
}  // namespace tunevane::audio
