// The fingerprint of a decoded break track: the sample and portion rules by table, the
// rate limits, and the whole road beside the fpcalc program on the same WAV file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/identify/track_fingerprint.hpp"

namespace tunevane::app::identify {
namespace {

// Scaling is by 32767 and the fraction is cut toward zero, not rounded: 0.5 gives 16383.5 and so
// 16383, and -0.00004 gives about -1.31 and so -1. Values beyond ±1, the infinities included, stop
// at ±32767, and NaN becomes silence.
TEST(TrackFingerprint, SamplesAreClampedScaledAndTruncated) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},          {1.0f, 32767},       {-1.0f, -32767},  {1.5f, 32767},      {-7.0f, -32767},
      {0.5f, 16383},      {-0.5f, -16383},     {0.00003f, 0},    {-0.00004f, -1},    {NAN, 0},
      {INFINITY, 32767},  {-INFINITY, -32767},
  };
  for (const Case& c : cases) EXPECT_EQ(to_fingerprint_sample(c.in), c.out) << c.in;
}

// Counts are of interleaved stereo samples, so 120 seconds at 44100 Hz is 2 * 44100 * 120 =
// 10,584,000. The duration still covers the whole track: three minutes give 180, though only 120
// seconds are fingerprinted.
TEST(TrackFingerprint, AtMostTheFirst120SecondsAreHeardAndTheDurationIsRounded) {
  struct Case {
    uint64_t samples;
    uint32_t rate;
    uint64_t portion;
    uint32_t duration;
  };
  // 4410 frames are a tenth of a second, so 905 of them make 90.5 s, which rounds up to 91. A rate
  // of 0 must yield zeros for both results instead of a division by zero.
  const Case cases[] = {
      {2ull * 44100 * 180, 44100, 10'584'000, 180},          // three minutes
      {2ull * 4410 * 905, 44100, 2ull * 4410 * 905, 91},       // 90.5 s
      {2ull * 4410 * 904, 44100, 2ull * 4410 * 904, 90},       // 90.4 s
      {2ull * 48000 * 120, 48000, 2ull * 48000 * 120, 120},  // exactly the limit
      {2ull * 48000 * 120 + 2, 48000, 2ull * 48000 * 120, 120},
      {7, 44100, 7, 0},                                      // an odd count: whole frames only
      {1000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(fingerprint_portion(c.samples, c.rate), c.portion);
    EXPECT_EQ(track_duration_seconds(c.samples, c.rate), c.duration);
  }
}

// A stereo signal that changes in pitch and loudness, so its fingerprint is not flat.
std::vector<float> sweep(uint32_t rate, double seconds) {
  std::vector<float> out(static_cast<size_t>(rate * seconds) * 2);
  double phase = 0;
  for (size_t i = 0; i < out.size() / 2; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase is summed step by step, so the wave stays continuous when the pitch jumps. The
    // pitch runs between 110 and 490 Hz, which stays under half of even the 1000 Hz rate used
    // below.
    phase += 2 * M_PI * (220 + 110 * std::sin(t * 0.7) + 40 * std::floor(std::fmod(t * 3, 5))) / rate;
    // The peak moves between 0.12 and 0.6, so no sample reaches the clamp.
    const float v = static_cast<float>(0.6 * std::sin(phase) * (0.6 + 0.4 * std::sin(t * 5)));
    out[2 * i] = v;
    out[2 * i + 1] = 0.8f * v;
  }
  return out;
}

TEST(TrackFingerprint, RatesAtOrBelow1000HzAreRefusedAndNothingIsNoSamples) {
  // 1000 Hz is the highest rate refused and 1001 Hz the lowest accepted, so the pair pins the
  // limit from both sides.
  auto low = compute_track_fingerprint(sweep(1000, 10), 1000);
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error(), "SampleRateTooLow");
  auto started = compute_track_fingerprint(sweep(1001, 20), 1001);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->duration, 20u);

  EXPECT_EQ(compute_track_fingerprint({}, 44100).error(), "no samples");
  // A zero rate is also below the limit, yet it must be reported as missing samples, so that check
  // has to come before the one for low rates.
  EXPECT_EQ(compute_track_fingerprint(sweep(44100, 1), 0).error(), "no samples");
  EXPECT_EQ(compute_track_fingerprint(sweep(44100, 0.3), 44100).error(), "audio too short to fingerprint");
}

TEST(TrackFingerprint, TheTextIsUrlSafeBase64OfTheCompressedForm) {
  auto fp = compute_track_fingerprint(sweep(22050, 40), 22050);
  ASSERT_TRUE(fp.ok()) << fp.error();
  EXPECT_FALSE(fp->fingerprint.empty());
  EXPECT_EQ(fp->fingerprint.find_first_of("+/="), std::string::npos) << fp->fingerprint;
  EXPECT_EQ(fp->fingerprint.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The compressed form opens with the algorithm (1) and the item count, big-endian:
  // four bytes, the first five characters of the text.
  const uint32_t items = static_cast<uint32_t>(fp->raw.size());
  // Three bytes make exactly four base64 characters, so the low byte of the count is not compared.
  // With 300 items the bytes would be 1, 0, 1 and the text would open with "AQAB".
  const unsigned char head[3] = {1, static_cast<unsigned char>(items >> 16), static_cast<unsigned char>(items >> 8)};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string expected{kAlphabet[head[0] >> 2], kAlphabet[((head[0] & 3) << 4) | (head[1] >> 4)],
                       kAlphabet[((head[1] & 15) << 2) | (head[2] >> 6)], kAlphabet[head[2] & 63]};
  EXPECT_EQ(fp->fingerprint.substr(0, 4), expected);
}

// Reads the 16-bit PCM of a WAV file as floats.
std::vector<float> read_wav(const std::string& path, uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  // The first chunk follows the 12 bytes of "RIFF", the file size and "WAVE".
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    // The rate lies 4 bytes into the chunk's body, after the format tag and the channel count. It
    // is left untouched if no such chunk comes before the data.
    if (id == "fmt ") std::memcpy(&rate, bytes.data() + at + 12, 4);
    if (id == "data") {
      // The stated size is capped at the bytes really present, so a short file gives fewer samples
      // instead of a read past the end.
      const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      out.resize(count);
      for (size_t i = 0; i < count; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32767.0f;
      }
      return out;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

TEST(TrackFingerprint, TheFingerprintIsNearWhatFpcalcComputesForTheSameFile) {
  TempDir dir("tunevane-fingerprint");
  const std::string wav = (dir.path() / "track.wav").string();
  // 150 seconds is longer than the 120 that are heard, so the cut is compared too, while the
  // duration must still be 150.
  const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + wav +
                           "' synth 150 sine 200-1800 sine 330-660 tremolo 2 60 gain -6 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  uint32_t rate = 0;
  std::vector<float> samples = read_wav(wav, rate);
  ASSERT_EQ(rate, 44100u);
  auto ours = compute_track_fingerprint(samples, rate);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(ours->duration, 150u);

  FILE* pipe = ::popen(("fpcalc -raw -length 120 '" + wav + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  // popen succeeds even when fpcalc is not installed, since it only starts a shell; the absent
  // label is what fails the test then.
  const size_t at = text.find("FINGERPRINT=");
  ASSERT_NE(at, std::string::npos) << text;
  std::vector<uint32_t> theirs;
  // The label is 12 characters long. Items are parsed as 64-bit and then narrowed, so values above
  // the signed 32-bit range keep their bits.
  std::stringstream items(text.substr(at + 12));
  std::string item;
  while (std::getline(items, item, ',')) theirs.push_back(static_cast<uint32_t>(std::stoll(item)));

  ASSERT_GT(theirs.size(), 100u);
  const size_t common = std::min(theirs.size(), ours->raw.size());
  EXPECT_LE(std::max(theirs.size(), ours->raw.size()) - common, 2u);
  size_t errors = 0;
  // Each item is 32 bits and the XOR leaves a one wherever the two differ. With 900 common items,
  // fewer than 1440 of the 28,800 bits may differ.
  for (size_t i = 0; i < common; ++i) errors += static_cast<size_t>(std::popcount(theirs[i] ^ ours->raw[i]));
  EXPECT_LT(static_cast<double>(errors) / static_cast<double>(common * 32), 0.05) << errors << " bits differ";
}

}  // namespace
}  // namespace tunevane::app::identify
