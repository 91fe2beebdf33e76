/*
 * Scrambles 64-bit values, and turns seeds into decimal text and back.
 */
#include "dj-engine/automix/split_mix64.hpp"

#include "common/text.hpp"

namespace tunevane::dj {

std::uint64_t splitmix64_finalize(std::uint64_t z) {
  // Each step is reversible, so different inputs give different results.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::optional<std::uint64_t> parse_seed(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Checked before multiplying, so a number above UINT64_MAX gives no seed instead of wrapping
    // round.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
std::string seed_text(std::uint64_t seed) { return std::to_string(seed); }

}  // namespace tunevane::dj
