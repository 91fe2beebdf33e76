// The sound of video songs: MP4, MKV and AVI files made with the ffmpeg tool, decoded by
// the video audio source and compared with what the ffmpeg tool decodes from the same file,
// in length, format and level; track choice, damaged packets and the error texts.
#include "audio-engine/video_audio_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/temp_dir.hpp"

namespace tunevane::audio {
namespace {

namespace fs = std::filesystem;

struct Decoded {
  std::vector<int16_t> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

double rms(const std::vector<int16_t>& s, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, s.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return to > from ? std::sqrt(sum / double(to - from)) / 32768.0 : 0.0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Two channels with different tones and levels, so a swapped or mixed channel shows.
const char* kStereoTone = "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=3";
const char* kQuietTone = "aevalsrc=0.05*sin(2*PI*880*t)|0.05*sin(2*PI*880*t):s=44100:d=3";
const char* kPicture = "testsrc2=size=64x48:rate=10:d=3";

class VideoAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tunevane-video");
    struct Fixture {
      const char* file;
      std::string args;
    } fixtures[] = {
        {"aac.mp4", "-c:a aac -b:a 128k"},
        {"vorbis.mkv", "-c:a libvorbis"},
        {"opus.mkv", "-c:a libopus"},
        {"flac.mkv", "-c:a flac"},
        {"mp3.avi", "-c:a libmp3lame"},
        {"pcm.avi", "-c:a pcm_s16le"},
        {"ac3.avi", "-c:a ac3"},
    };
    for (const Fixture& f : fixtures)
      make(f.file, fmt("-f lavfi -i '%s' -f lavfi -i '%s' -map 0:v -map 1:a -c:v mpeg4 %s", kPicture, kStereoTone,
                       f.args.c_str()));
    make("picture-only.mp4", fmt("-f lavfi -i '%s' -c:v mpeg4", kPicture));
    for (const char* file : {"two-tracks.mkv", "two-tracks.mp4"})
      make(file, fmt("-f lavfi -i '%s' -f lavfi -i '%s' -f lavfi -i '%s' -map 0:v -map 1:a -map 2:a -c:v mpeg4 -c:a aac",
                     kPicture, kStereoTone, kQuietTone));
    // The quiet track stored first: the container's order, not loudness or codec, decides.
    make("quiet-first.mkv", fmt("-f lavfi -i '%s' -f lavfi -i '%s' -f lavfi -i '%s' -map 0:v -map 2:a -map 1:a -c:v "
                                "mpeg4 -c:a:0 libopus -c:a:1 flac",
                                kPicture, kStereoTone, kQuietTone));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string fmt(const char* pattern, ...) __attribute__((format(printf, 1, 2))) {
    char buf[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(buf, sizeof buf, pattern, args);
    va_end(args);
    return buf;
  }

  static void make(const char* file, const std::string& args) {
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + (dir_->path() / file).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static fs::path path(const std::string& file) { return dir_->path() / file; }

  // What the ffmpeg tool decodes from the first audio track, as 16-bit samples in the
  // track's own rate and channels.
  static std::vector<int16_t> ffmpeg_decode(const fs::path& file) {
    const std::string cmd = "ffmpeg -nostdin -v quiet -i '" + file.string() + "' -map 0:a:0 -f s16le -";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<int16_t> out;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(int16_t), 4096, pipe.get())) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }

  static Result<std::unique_ptr<VideoAudioSource>> open(const fs::path& file) {
    Result<KaraokeSource> song = open_karaoke_source(file);
    if (!song) return std::move(song).take_error();
    return VideoAudioSource::open(*song);
  }

  static Decoded drain(VideoAudioSource& source) {
    Decoded d{{}, source.sample_rate(), source.channels()};
    int16_t buf[1000];
    size_t n;
    while ((n = source.read(buf, 1000)) > 0) {
      d.samples.insert(d.samples.end(), buf, buf + n);
      EXPECT_EQ(source.sample_rate(), d.sample_rate);
      EXPECT_EQ(source.channels(), d.channels);
    }
    EXPECT_TRUE(source.finished());
    EXPECT_EQ(source.read(buf, 1000), 0u);
    EXPECT_EQ(source.next_sample(), std::nullopt);
    return d;
  }

  static Decoded decode(const fs::path& file) {
    Result<std::unique_ptr<VideoAudioSource>> source = open(file);
    EXPECT_TRUE(source.ok()) << file << ": " << (source.ok() ? "" : source.error());
    if (!source.ok()) return {};
    return drain(**source);
  }

  static TempDir* dir_;
};

TempDir* VideoAudioTest::dir_ = nullptr;

TEST_F(VideoAudioTest, DecodesLikeTheFfmpegToolInLengthFormatAndLevel) {
  for (const char* file : {"aac.mp4", "vorbis.mkv", "opus.mkv", "flac.mkv", "mp3.avi", "pcm.avi", "ac3.avi"}) {
    SCOPED_TRACE(file);
    Decoded ours = decode(path(file));
    std::vector<int16_t> theirs = ffmpeg_decode(path(file));
    ASSERT_GT(theirs.size(), 100'000u);
    EXPECT_EQ(ours.channels, 2);
    EXPECT_EQ(ours.sample_rate, std::string(file) == "opus.mkv" ? 48'000u : 44'100u);
    EXPECT_EQ(ours.samples.size(), theirs.size());
    // Left and right keep their own levels (0.5 and 0.25 peak, so RMS 0.354 and 0.177).
    std::vector<int16_t> left, right;
    for (size_t i = 0; i + 1 < ours.samples.size(); i += 2) {
      left.push_back(ours.samples[i]);
      right.push_back(ours.samples[i + 1]);
    }
    EXPECT_NEAR(rms(left, 10'000), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(rms(right, 10'000), 0.25 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(rms(ours.samples), rms(theirs), 1e-4);
    // The same decoder under both, so the samples agree.
    size_t differ = 0;
    for (size_t i = 0; i < std::min(ours.samples.size(), theirs.size()); ++i)
      if (std::abs(ours.samples[i] - theirs[i]) > 1) ++differ;
    EXPECT_EQ(differ, 0u);
  }
}

TEST_F(VideoAudioTest, FromMemoryAndFromTheFileAlike) {
  const std::string bytes = read_all(path("vorbis.mkv"));
  auto shared = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  Result<std::unique_ptr<VideoAudioSource>> memory = VideoAudioSource::open(shared, "mkv");
  ASSERT_TRUE(memory.ok()) << memory.error();
  EXPECT_EQ(drain(**memory).samples, decode(path("vorbis.mkv")).samples);
}

TEST_F(VideoAudioTest, TotalDurationWhenTheTrackGivesIt) {
  Result<std::unique_ptr<VideoAudioSource>> mp4 = open(path("aac.mp4"));
  ASSERT_TRUE(mp4.ok());
  ASSERT_TRUE((*mp4)->total_duration().has_value());
  EXPECT_NEAR(std::chrono::duration<double>(*(*mp4)->total_duration()).count(), 3.0, 0.001);
  EXPECT_EQ((*mp4)->frame_length(), std::nullopt);
  Result<std::unique_ptr<VideoAudioSource>> avi = open(path("mp3.avi"));
  ASSERT_TRUE(avi.ok());
  ASSERT_TRUE((*avi)->total_duration().has_value());
  EXPECT_NEAR(std::chrono::duration<double>(*(*avi)->total_duration()).count(), 3.03, 0.01);
}

TEST_F(VideoAudioTest, TheFirstAudioTrackInContainerOrderPlays) {
  for (const char* file : {"two-tracks.mkv", "two-tracks.mp4"}) {
    Decoded d = decode(path(file));
    EXPECT_NEAR(rms(d.samples, 10'000), rms(ffmpeg_decode(path(file)), 10'000), 1e-4) << file;
    EXPECT_GT(rms(d.samples, 10'000), 0.2) << file;  // the loud track, not the 0.05 one
  }
  Decoded quiet = decode(path("quiet-first.mkv"));
  EXPECT_NEAR(rms(quiet.samples, 10'000), 0.05 / std::sqrt(2.0), 0.005);
  EXPECT_EQ(quiet.sample_rate, 48'000u);  // the Opus track, not the FLAC one after it
}

TEST_F(VideoAudioTest, SkipDropsExactlyThatManySamples) {
  Decoded whole = decode(path("flac.mkv"));
  Result<std::unique_ptr<VideoAudioSource>> source = open(path("flac.mkv"));
  ASSERT_TRUE(source.ok());
  EXPECT_EQ((*source)->skip(12'345), 12'345u);
  std::optional<int16_t> first = (*source)->next_sample();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, whole.samples[12'345]);
  Decoded rest = drain(**source);
  EXPECT_EQ(rest.samples.size(), whole.samples.size() - 12'346);
  // Skipping past the end takes what there is.
  Result<std::unique_ptr<VideoAudioSource>> again = open(path("flac.mkv"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->skip(100'000'000), whole.samples.size());
  EXPECT_TRUE((*again)->finished());
}

// Far jumps seek in the container and decode on from a key point before the target; what
// follows must be, sample for sample, what decoding from the start gives. A rising tone
// makes every stretch of the track unlike every other, so a jump off by one frame shows.
// The AAC tracks are made without noise substitution: the decoder draws those bands from a
// generator that runs from the first packet it decodes, so after any seek (the ffmpeg
// tool's own as well) they are other noise, whatever the position. The AC3 decoder dithers
// from such a generator too: by a few steps, and in the cut-off last frame by more.
TEST_F(VideoAudioTest, AFarSkipLandsOnTheSampleDecodingThroughReaches) {
  const char* rising = "aevalsrc=0.4*sin(2*PI*(150+12*t)*t)|0.3*sin(2*PI*(900-9*t)*t):s=44100:d=40";
  const char* picture = "testsrc2=size=64x48:rate=25:d=40";
  struct File {
    const char* name;
    const char* audio;
    int tolerance;
    size_t unchecked_tail;
  } files[] = {
      {"long-aac.mp4", "-c:a aac -aac_pns 0", 0, 0},  // time stamps in samples
      {"long-aac.mkv", "-c:a aac -aac_pns 0", 0, 0},  // in milliseconds: the frame grid decides
      {"long-mp3.mkv", "-c:a libmp3lame", 0, 0},      // the same, with 1,152-sample frames
      {"long-mp3.avi", "-c:a libmp3lame", 0, 0},      // in frames
      {"long-ac3.avi", "-c:a ac3", 16, 1536 * 2},     // in frames
      {"long-opus.mkv", "-c:a libopus", 0, 0},        // frames of any length: decoded through
      {"long-opus-mixed.mkv", nullptr, 0, 0},         // the same, joined from parts: made below
  };
  // As a video cut together from two sources carries its sound: 14 s of 20 ms Opus frames,
  // 14 s of 5 ms ones, and the first part again. At each join the time stamps and the
  // decoded samples part by milliseconds, more than half the 2.5 ms step that Opus frame
  // lengths share, so their time stamps cannot place packets on a grid of that step.
  for (const char* ms : {"20", "5"})
    make((std::string("opus-") + ms + ".mkv").c_str(),
         fmt("-f lavfi -i '%s' -f lavfi -i '%s' -map 0:v -map 1:a -c:v mpeg4 -g 50 -t 14 -c:a libopus "
             "-frame_duration %s",
             picture, rising, ms));
  write_all(path("opus-parts.txt"), "file '" + path("opus-20.mkv").string() + "'\nfile '" +
                                        path("opus-5.mkv").string() + "'\nfile '" + path("opus-20.mkv").string() +
                                        "'\n");
  make("long-opus-mixed.mkv", fmt("-f concat -safe 0 -i '%s' -c copy", path("opus-parts.txt").c_str()));
  for (const File& f : files) {
    if (f.audio)
      make(f.name, fmt("-f lavfi -i '%s' -f lavfi -i '%s' -map 0:v -map 1:a -c:v mpeg4 -g 50 %s", picture, rising,
                       f.audio));
    const Decoded whole = decode(path(f.name));
    ASSERT_GT(whole.samples.size(), 38u * whole.sample_rate * 2) << f.name;
    Result<KaraokeSource> song = open_karaoke_source(path(f.name));
    ASSERT_TRUE(song.ok());

    // Each row is one source over the song, as each seek of the player builds one: a jump
    // forward, then one back to an earlier place, one that splits a frame between its
    // channels, two jumps one after the other, and one past the end.
    const uint64_t rate = whole.sample_rate;
    struct Jump {
      const char* what;
      std::vector<uint64_t> skips;
    } jumps[] = {
        {"forward", {(31 * rate + 123) * 2}},
        {"back", {(12 * rate + 4'567) * 2}},
        {"mid-frame", {(25 * rate) * 2 + 1}},
        {"twice", {5 * 2 * rate + 40, (20 * rate + 999) * 2}},
        {"past the end", {60 * 2 * rate}},
    };
    for (const Jump& jump : jumps) {
      SCOPED_TRACE(std::string(f.name) + ", " + jump.what);
      Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(*song);
      ASSERT_TRUE(source.ok());
      uint64_t at = 0;
      for (uint64_t n : jump.skips) {
        const uint64_t expected = std::min<uint64_t>(n, whole.samples.size() - at);
        ASSERT_EQ((*source)->skip(n), expected);
        at += expected;
      }
      const Decoded rest = drain(**source);
      ASSERT_EQ(rest.samples.size(), whole.samples.size() - at);
      const size_t checked = rest.samples.size() - std::min(rest.samples.size(), f.unchecked_tail);
      size_t differ = 0;
      while (differ < checked && std::abs(rest.samples[differ] - whole.samples[at + differ]) <= f.tolerance) ++differ;
      EXPECT_EQ(differ, checked) << "first differing sample " << at + differ;
    }
  }
}

TEST_F(VideoAudioTest, ARateChangeMidwayKeepsEverySampleOfEachPart) {
  // Parts at 48, 44.1 and again 48 kHz joined packet by packet, as a video cut together from
  // two sources carries them. The middle part goes through a resampler to the first part's
  // rate; what that resampler still holds when the rate changes back belongs in the sound.
  const char* parts[][2] = {{"a", "sine=f=440:d=1:r=48000"}, {"b", "sine=f=880:d=1:r=44100"}, {"c", "sine=f=660:d=1:r=48000"}};
  std::string list;
  for (const auto& part : parts) {
    const std::string file = std::string("part-") + part[0] + ".mkv";
    make(file.c_str(), fmt("-f lavfi -i '%s' -ac 2 -c:a libmp3lame -b:a 128k", part[1]));
    list += "file '" + path(file).string() + "'\n";
  }
  write_all(path("parts.txt"), list);
  make("joined.mkv", fmt("-f concat -safe 0 -i '%s' -c copy", path("parts.txt").c_str()));

  // The frames the track decodes to at each rate. The container's time base is a
  // millisecond, so a frame's samples per millisecond tell its rate apart.
  const std::string cmd = "ffprobe -v error -select_streams a -show_frames -show_entries frame=nb_samples,pkt_duration "
                          "-of compact=p=0 '" + path("joined.mkv").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  double at_48k = 0, at_44k = 0;
  char line[256];
  while (std::fgets(line, sizeof line, pipe.get())) {
    const char* duration = std::strstr(line, "pkt_duration=");
    const char* samples = std::strstr(line, "nb_samples=");
    if (!duration || !samples) continue;
    const double ms = std::atof(duration + 13), n = std::atof(samples + 11);
    (n / ms > 46.0 ? at_48k : at_44k) += n;
  }
  ASSERT_GT(at_48k, 90'000);
  ASSERT_GT(at_44k, 40'000);

  Decoded ours = decode(path("joined.mkv"));
  ASSERT_EQ(ours.sample_rate, 48'000u);
  ASSERT_EQ(ours.channels, 2u);
  EXPECT_NEAR(static_cast<double>(ours.samples.size() / 2), at_48k + at_44k * 48'000.0 / 44'100.0, 2.0);
}

// Garbles the first bytes of audio chunks ("01wb") of an AVI, from chunk `first`, every
// `every`-th one.
std::string damage_avi_audio(std::string avi, int first, int every, int count) {
  size_t at = 0;
  for (int chunk = 0, damaged = 0; damaged < count && (at = avi.find("01wb", at)) != std::string::npos;
       ++chunk, at += 4) {
    if (chunk < first || (chunk - first) % every != 0) continue;
    for (size_t i = at + 8; i < at + 8 + 16 && i < avi.size(); ++i) avi[i] = char(0x5A ^ i);
    ++damaged;
  }
  return avi;
}

TEST_F(VideoAudioTest, DamagedPacketLeavesAGapNotAnEnd) {
  const std::string clean = read_all(path("mp3.avi"));
  write_all(path("damaged.avi"), damage_avi_audio(clean, 40, 1, 1));
  Decoded ours = decode(path("damaged.avi"));
  Decoded whole = decode(path("mp3.avi"));
  std::vector<int16_t> theirs = ffmpeg_decode(path("damaged.avi"));
  ASSERT_LT(ours.samples.size(), whole.samples.size());
  // The damaged packet and the few that lean on it (the MP3 bit reservoir) are missing, of
  // 1152 frames each, and the track plays to its end.
  EXPECT_GT(ours.samples.size(), whole.samples.size() - 8 * 1152 * 2);
  EXPECT_EQ(ours.samples.size(), theirs.size());
  EXPECT_TRUE(std::equal(ours.samples.end() - 20'000, ours.samples.end(), whole.samples.end() - 20'000));
}

// Turns the first audio track of an MP4 into MPEG-H 3D audio, a codec the demuxer knows
// and no decoder here reads: the sample entry becomes "mhm1", and the object type in its
// decoder configuration, which would otherwise name AAC again, an unknown one.
std::string with_undecodable_first_track(std::string mp4) {
  const size_t entry = mp4.find("mp4a");
  mp4.replace(entry, 4, "mhm1");
  size_t i = mp4.find("esds", entry) + 8;  // past the box type, version and flags
  auto skip_length = [&] {
    while (static_cast<uint8_t>(mp4[i++]) & 0x80) {
    }
  };
  EXPECT_EQ(mp4[i++], 0x03);  // the stream descriptor
  skip_length();
  i += 3;
  EXPECT_EQ(mp4[i++], 0x04);  // the decoder configuration
  skip_length();
  EXPECT_EQ(static_cast<uint8_t>(mp4[i]), 0x40);
  mp4[i] = char(0xFE);
  return mp4;
}

TEST_F(VideoAudioTest, Failures) {
  write_all(path("garbage.mkv"), std::string(5000, 'g'));
  write_all(path("empty.avi"), "");
  write_all(path("undecodable-first.mp4"), with_undecodable_first_track(read_all(path("two-tracks.mp4"))));
  write_all(path("all-damaged.avi"), damage_avi_audio(read_all(path("mp3.avi")), 0, 1, 1'000'000));

  struct Case {
    const char* file;
    std::string error;
    bool prefix_only;
  } cases[] = {
      {"picture-only.mp4", "Playback error: No decodable audio track in .mp4 file", false},
      {"undecodable-first.mp4",
       "Playback error: Unsupported video container/codec in .mp4 file (no decoder for mpegh_3d_audio) \u2014 "
       "re-encode to MP4 with AAC audio",
       false},
      {"garbage.mkv", "Playback error: Unsupported video container/codec in .mkv file (", true},
      {"empty.avi", "Playback error: ", true},
      {"all-damaged.avi", "Playback error: Audio track in .avi file produced no samples", false},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<VideoAudioSource>> source = open(path(c.file));
    ASSERT_FALSE(source.ok()) << c.file;
    if (c.prefix_only)
      EXPECT_TRUE(source.error().starts_with(c.error)) << c.file << ": " << source.error();
    else
      EXPECT_EQ(source.error(), c.error) << c.file;
  }
  // Not a video song at all.
  KaraokeSource mp3;
  mp3.music = std::make_shared<const std::vector<uint8_t>>(10, uint8_t{0});
  EXPECT_FALSE(VideoAudioSource::open(mp3).ok());
}

}  // namespace
}  // namespace tunevane::audio
