// The player's rebuilds on a mixer the test pulls by hand: a seek or a new speed crosses
// over from the chains that played without a click, and a position far past the song, or
// none at all, starts it at its end or its beginning. The song is an MP3 made by ffmpeg.
#include "audio-engine/karaoke_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include "common/temp_dir.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

class KaraokePlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tunevane-player");
    song_ = new std::string((*dir_ / "wave.mp3").string());
    // A slow wave at half scale moves at most 0.0065 from one sample to the next.
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=100:d=4:r=48000 -af volume=4 "
                            "-ac 1 -c:a libmp3lame -b:a 192k '" + *song_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete song_;
    delete dir_;
  }

  // Pulled a little faster than real time, so that the chains' decoders keep ahead.
  void render(std::size_t frames, std::vector<float>& out) {
    std::vector<float> block(480);
    for (std::size_t done = 0; done < frames; done += block.size()) {
      mixer_->render(block.data(), block.size());
      out.insert(out.end(), block.begin(), block.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static TempDir* dir_;
  static std::string* song_;
  std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>(OutputFormat{kRate, 1});
};

TempDir* KaraokePlayerTest::dir_ = nullptr;
std::string* KaraokePlayerTest::song_ = nullptr;

double largest_step(const std::vector<float>& s) {
  double most = 0.0;
  for (std::size_t i = 1; i < s.size(); ++i) most = std::max(most, std::fabs(double(s[i]) - s[i - 1]));
  return most;
}

TEST_F(KaraokePlayerTest, ASeekOrANewSpeedCrossesOverWithoutAClick) {
  struct Case {
    const char* name;
    std::function<Status(KaraokePlayer&)> rebuild;
  };
  const Case cases[] = {
      // Half a wave on: a cut would jump from one side of the wave to the other.
      {"a seek",
       [](KaraokePlayer& p) -> Status {
         auto copy = seek_current(p, p.position() + 0.005);
         if (!copy.ok()) return std::move(copy).take_error();
         return ok_status();
       }},
      {"a new speed",
       [](KaraokePlayer& p) {
         p.tempo = p.tempo == 1.0f ? 1.25f : 1.0f;
         return prepare_player(p, p.current_song->clone(), start_of(p.position()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KaraokePlayer player = karaoke_player_on_mixer(mixer_);
    ASSERT_TRUE(load_file(player, *song_).ok());
    std::vector<float> out;
    render(24000, out);
    // Twice, a quarter wave apart, so that one of the two lands far from where the old
    // and the new wave happen to meet.
    ASSERT_TRUE(c.rebuild(player).ok());
    render(12000 + 120, out);
    ASSERT_TRUE(c.rebuild(player).ok());
    render(12000, out);
    ASSERT_TRUE(player.meter);
    ASSERT_EQ(player.meter->decoder_gaps ? player.meter->decoder_gaps->load() : 0u, 0u) << "the decoder kept up";
    EXPECT_LT(largest_step(out), 0.03);
    const std::vector<float> last(out.end() - 4800, out.end());
    EXPECT_GT(testing::rms(last), 0.2) << "the song plays on";
    stop_player(player);
  }
}

TEST_F(KaraokePlayerTest, APositionFarPastTheSongStartsItAtItsEndAndNoNumberAtItsBeginning) {
  constexpr double kEnd = -1.0;  // the song's length
  const struct {
    double position;
    double starts_at;
  } cases[] = {{2.0, 2.0},
               {1e10, kEnd},
               {1e300, kEnd},
               {std::numeric_limits<double>::infinity(), 0.0},
               {-std::numeric_limits<double>::infinity(), 0.0},
               {std::numeric_limits<double>::quiet_NaN(), 0.0},
               {-5.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    KaraokePlayer player = karaoke_player_on_mixer(mixer_);
    ASSERT_TRUE(load_file(player, *song_).ok());
    ASSERT_TRUE(seek_current(player, c.position).ok());
    if (c.starts_at == kEnd) {
      EXPECT_NEAR(player.start_offset, 4.0, 0.1);
      std::vector<float> out;
      render(4800, out);
      EXPECT_TRUE(player.meter->finished()) << "nothing is left to play";
    } else {
      EXPECT_DOUBLE_EQ(player.start_offset, c.starts_at);
    }
    EXPECT_TRUE(std::isfinite(player.position()));
    stop_player(player);
  }
}

}  // namespace
}  // namespace tunevane::audio
