// Unicode text rules shared by every module, through ICU: trimming by the Unicode
// White_Space property and full case mapping (final sigma included). Any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tunevane {

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space characters. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);
// The same, as a view into `text`, for callers that only look.
std::string_view trim_view(std::string_view text);

// Full lower and upper case mapping of the root locale: "ß" upper-cases to "SS", and a
// capital sigma at the end of a word lower-cases to "ς".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// True when `text` ends with `lower_suffix`, ASCII letters of `text` compared without
// their case ("Song.MP3" ends with ".mp3"). `lower_suffix` is written in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix);

// True when both texts have the same bytes apart from the case of ASCII letters.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The offset of the first byte of the first ill-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF included), or npos when there is none.
size_t first_invalid_utf8(std::string_view text);

// The end of the run from `p` of bytes a JSON string holds as they stand: printable
// ASCII but the quote and the backslash. Eight bytes a step; names, titles and ids are
// mostly such runs, and both the writer and the reader pass over them.
inline const unsigned char* plain_ascii_end(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    // Each test marks the high bit of a byte that stops the run; the lowest mark is exact.
    auto zero_bytes = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t stops = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                             ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
      if (stops) return p + (std::countr_zero(stops) >> 3);
    }
  }
  for (; p < end; ++p)
    if (*p < 0x20 || *p >= 0x80 || *p == '"' || *p == '\\') return p;
  return end;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// At most `max_bytes` of `text`, cut at a character boundary and marked with "…" when
// cut, so that an error text quoting outside input stays one short line.
std::string text_excerpt(std::string_view text, size_t max_bytes = 60);

// The identity of a song shown to singers: a name-based UUID in the OID namespace of
// the lower-cased, trimmed artist and title joined by " - ".
// song_key("Queen", "Bohemian Rhapsody") is 9c829edd-44cb-5226-b3c3-c239e9ed6659.
std::string song_key(std::string_view artist, std::string_view title);

}  // namespace tunevane
