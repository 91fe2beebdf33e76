#include "dj-engine/aux_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tunevane::dj {
namespace {

std::vector<float> frames(std::initializer_list<float> mono) {
  std::vector<float> out;
  for (float v : mono) {
    out.push_back(v);
    out.push_back(-v);
  }
  return out;
}

TEST(AuxResamplerTest, EqualOrUnknownRatesPassWholeFramesThrough) {
  for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{48000, 48000}, {0, 48000}, {44100, 0}}) {
    AuxResampler r;
    std::vector<float> out;
    const std::vector<float> in = {1, 2, 3, 4, 5};
    r.process(in.data(), in.size(), from, to, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_FALSE(r.has_last());
  }
}

TEST(AuxResamplerTest, DoublingJoinsConsecutiveBlocksThroughTheCarriedFrame) {
  AuxResampler r;
  std::vector<float> out;
  const auto first = frames({0, 2, 4, 6});
  r.process(first.data(), first.size(), 24000, 48000, out);
  EXPECT_EQ(out, frames({0, 1, 2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(r.position(), 0.0);
  out.clear();
  const auto second = frames({8, 10, 12, 14});
  r.process(second.data(), second.size(), 24000, 48000, out);
  EXPECT_EQ(out, frames({6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(AuxResamplerTest, RateChangeOrSingleSampleHandledAsTheRulesSay) {
  AuxResampler r;
  std::vector<float> out;
  const auto a = frames({0, 2, 4, 6});
  r.process(a.data(), a.size(), 24000, 48000, out);
  const float one = 5;
  out.clear();
  r.process(&one, 1, 24000, 48000, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(r.has_last());
  const auto b = frames({10, 20, 30});
  r.process(b.data(), b.size(), 32000, 48000, out);  // the carried frame is dropped
  EXPECT_FLOAT_EQ(out[0], 10.0f);
}

// However large a block, and whatever rate the sender names, the output of one call
// stays within what the caller allows.
TEST(AuxResamplerTest, OutputNeverExceedsTheBound) {
  AuxResampler r;
  std::vector<float> out;
  const std::vector<float> big(262144, 0.5f);  // 1 MiB of floats
  r.process(big.data(), big.size(), 1, 48000, out, 65536);
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_LE(out.capacity(), 65536u + 64u);
}

// A sender may push any finite floats; between two of them the converted sample stays
// between them, however loud, so nothing infinite reaches the mix.
TEST(AuxResamplerTest, LoudSamplesOfOppositeSignsStayBetweenTheirNeighbours) {
  constexpr float kLoud = 2.9e38f;
  for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{44100, 48000}, {22050, 48000}, {48000, 44100}}) {
    AuxResampler r;
    std::vector<float> out;
    const auto first = frames({kLoud, -kLoud, kLoud, std::numeric_limits<float>::max()});
    const auto second = frames({-std::numeric_limits<float>::max(), kLoud, -kLoud, 0});
    r.process(first.data(), first.size(), from, to, out);
    r.process(second.data(), second.size(), from, to, out);
    ASSERT_FALSE(out.empty()) << from << " -> " << to;
    for (float s : out) EXPECT_LE(std::fabs(s), std::numeric_limits<float>::max()) << from << " -> " << to;
  }
}

}  // namespace
}  // namespace tunevane::dj
