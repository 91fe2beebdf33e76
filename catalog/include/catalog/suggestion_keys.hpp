// The text rules of the metadata suggestions: the key under which two spellings of a
// name count as the same, the repair of names written all in capitals or all in small
// letters, and the rejoining of contractions whose apostrophe was lost. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tunevane::catalog {

// Lower-cased, accents folded, only letters and digits kept: "Zoë & Renée" gives
// "zoerenee", "!!!" gives "".
std::string alnum_key(std::string_view text);

// The word lower-cased with its first character upper-cased by the full mapping
// ("ßtraße" gives "SStraße", "JAY-Z" gives "Jay-z").
std::string capitalize_word(std::string_view word);

// A text whose letters are all upper case or all lower case becomes capitalised words
// joined by single spaces; a mixed-case text, or one without letters, is kept as it is.
std::string title_case_if_uniform(std::string_view text);

// White space collapsed, then (when `repair`) split contractions glued back with an
// apostrophe ("DON T" gives "DON'T", "y all" gives "y'all"), then the case repair.
std::string suggestion_word_match(bool repair, std::string_view text);

struct SuggestionParts {
  std::string artist;
  std::string title;
  std::string manufacturer_code;
  std::string source;

  bool operator==(const SuggestionParts&) const = default;
};

// The artist with " ," made "," and white space collapsed, then the case repair; the
// title through suggestion_word_match; code and label as given.
SuggestionParts suggestion_words(bool repair, std::string_view artist, std::string_view title,
                                 std::string_view manufacturer_code, std::string_view source);

}  // namespace tunevane::catalog
