// The folded forms in which the catalog compares and searches song texts, so that
// "beyonce" finds "Beyoncé", "acdc" finds "AC/DC" and "Beatles, The" groups with
// "The Beatles". Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunevane::catalog {

// Separates the artist half of a group key from the title half.
inline constexpr char kGroupKeySeparator = '\x1f';

// Appends `input` to `output` with the accented lower-case Latin letters of the
// catalog's table replaced by plain ASCII ("é" -> "e", "ß" -> "ss", "þ" -> "th").
// Everything else, upper-case letters included, is copied unchanged.
void fold_diacritics(std::string_view input, std::string& output);
std::string fold_diacritics(std::string_view input);

// The stored search forms of a text: every word that is not made of ASCII letters and
// digits alone, reduced to its alphanumeric characters, lower-cased and folded; the
// forms joined by single spaces. "AC/DC Back In Black acdc_back.mp3" gives
// "acdc acdcbackmp3"; a text of plain words gives "".
std::string search_norm(std::string_view text);

// What songs.search_norm holds: search_norm of artist, title and file name joined by
// single spaces.
std::string song_search_text(std::string_view artist, std::string_view title, std::string_view filename);

// One half of a group key: lower-cased, folded, trimmed, for an artist without a
// leading "the " or a trailing ", the", then only its alphanumeric characters.
std::string normalize_key_part(std::string_view text, bool is_artist);

// The version and duplicate key of a song: "" when the artist is blank, otherwise the
// artist half, U+001F, the title half.
std::string group_key(std::string_view artist, std::string_view title);

// The search form of one word: its alphanumeric characters, each lower-cased with the
// full mapping, then folded. "AC/DC" gives "acdc", "--" gives "".
std::string search_form(std::string_view word);

// Alphabetic, or of a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// True when every byte is an ASCII letter or digit (the empty text included).
bool is_plain_word(std::string_view word);

// The maximal runs of characters without the Unicode White_Space property, in order.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace tunevane::catalog
