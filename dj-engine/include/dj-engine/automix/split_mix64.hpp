// The seeded generator behind automix's draws, and the seed's text forms. The same
// seed always gives the same draws on every machine. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunevane::dj {

inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 finaliser of `z`.
std::uint64_t splitmix64_finalize(std::uint64_t z);

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed + kSplitMixGamma) {}
  // Advances the state by the gamma and returns the finaliser of the new state.
  std::uint64_t next() {
    state_ += kSplitMixGamma;
    return splitmix64_finalize(state_);
  }
  // Advances the state as a draw does, without using the value.
  void skip() { state_ += kSplitMixGamma; }
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// A seed as the user types it: blanks around it are ignored, then an optional "+" and
// one or more ASCII digits with no overflow. None for anything else ("-1", "", "4.2",
// 18446744073709551616).
std::optional<std::uint64_t> parse_seed(std::string_view text);

// Unsigned decimal digits, no sign and no leading zeros.
std::string seed_text(std::uint64_t seed);

}  // namespace tunevane::dj
