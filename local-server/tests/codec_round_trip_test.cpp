// Every message comes back equal from its own text, for random values of every field of
// every variant: strings full of escapes and non-ASCII text, integers at their limits,
// optionals with and without value, lists of records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "codec_test_support.hpp"
#include "host_message_schema.hpp"
#include "server_to_host_message_schema.hpp"
#include "server_to_singer_message_schema.hpp"
#include "singer_message_schema.hpp"

namespace tunevane::protocol {
namespace {

using namespace codec_test;  // NOLINT: the test helpers
using detail::Described;
using detail::IsOptional;
using detail::IsVector;
using detail::Schema;

// Fills a value in place, choosing the branch by type at compile time and recursing through
// optionals, vectors and the fields of described records. All draws come from one generator, so a
// value depends on the seed and on every draw before it.
class Filler {
 public:
  explicit Filler(uint64_t seed) : rng_(seed) {}

  template <typename T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, bool>) {
      // This branch must stand before the integral one, since is_integral_v is true for bool too.
      v = pick(2) == 1;
    } else if constexpr (std::is_integral_v<T>) {
      v = integer<T>();
    } else if constexpr (std::is_same_v<T, double>) {
      // Draws again on infinities and NaN: JSON has no number for them, and a NaN would never
      // compare equal to itself.
      do v = std::bit_cast<double>(rng_());
      while (!std::isfinite(v));
    } else if constexpr (IsOptional<T>::value) {
      if (pick(2) == 0) {
        v.reset();
      } else {
        fill(v.emplace());
      }
    } else if constexpr (IsVector<T>::value) {
      v.resize(pick(4));
      for (auto& element : v) fill(element);
    } else {
      static_assert(Described<T>);
      std::apply([&](const auto&... field) { (fill(v.*field.member), ...); }, Schema<T>::fields);
    }
  }

 private:
  // Gives 0 to n - 1, so n must not be zero.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  template <typename T>
  T integer() {
    // For unsigned types the minimum is also 0, so zero comes up in about half the draws.
    switch (pick(4)) {
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return 0;
      default: return static_cast<T>(rng_());
    }
  }

  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", "\x01",
                                         "\x1b", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x8E\xA4",
                                         "\xEF\xBF\xBF", "\\u0041", "type", "{", "]"};
    std::string s;
    size_t n = pick(9);
    for (size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    // Built by length, because a NUL inside a C string piece would end it and append nothing.
    if (pick(8) == 0) s += std::string(1, '\0');
    return s;
  }

  std::mt19937_64 rng_;
};

template <typename Family, size_t I>
void round_trip_variant(Filler& filler) {
  using T = std::variant_alternative_t<I, typename Family::Variant>;
  for (int n = 0; n < 30; ++n) {
    T value{};
    filler.fill(value);
    Family message(typename Family::Variant(std::in_place_index<I>, value));
    std::string text = message.to_json();
    auto back = Family::from_json(text);
    // A failed ASSERT leaves only this function, so the family's other variants still run.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_TRUE(*back == message) << text << "\n came back as " << back->to_json();
    auto from_array = Family::from_json(array_form(text));
    ASSERT_TRUE(from_array.ok()) << array_form(text) << ": " << from_array.error();
    EXPECT_TRUE(*from_array == message) << array_form(text);
    // The qualifier is needed because the template parameter Family hides the enum of that name.
    codec_test::Family family = family_of(AnyMessage(message));
    // The quick reader is for the writers' own frames: it takes every one but those whose
    // strings hold a control byte, which the writer spells as a \u escape.
    if (text.find("\\u") == std::string::npos) {
      EXPECT_TRUE(quick_reads(family, text)) << text;
    }
    readers_agree(family, text);
    readers_agree(family, array_form(text));
  }
}

template <typename Family>
void round_trip_family(uint64_t seed) {
  Filler filler(seed);
  // The comma fold visits the variants in index order, all drawing from the same filler.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (round_trip_variant<Family, I>(filler), ...);
  }(std::make_index_sequence<std::variant_size_v<typename Family::Variant>>{});
}

// Fixed seeds make a failure repeatable from run to run.
TEST(CodecRoundTrip, HostMessages) { round_trip_family<H>(1); }
TEST(CodecRoundTrip, ServerToHostMessages) { round_trip_family<S2H>(2); }
TEST(CodecRoundTrip, SingerMessages) { round_trip_family<SM>(3); }
TEST(CodecRoundTrip, ServerToSingerMessages) { round_trip_family<S2S>(4); }

}  // namespace
}  // namespace tunevane::protocol
