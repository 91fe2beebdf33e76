/*
 * Turns artist and title text into a bare comparison key or into tidied words for display. For
 * display, the artist has its spacing cleaned and the title can have split contractions rejoined;
 * both then pass through the same recasing, which touches only text written in a single case. The
 * functions share no state and walk UTF-8 by code point, so multibyte letters stay whole.
 */
#include "catalog/suggestion_keys.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "catalog/normalize.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

// The byte length of the code point that starts `text` (1 for an ill-formed byte).
size_t first_char_length(std::string_view text) {
  // The text must not be empty, as U8_NEXT reads a byte before it checks the length;
  // capitalize_word returns early for that case.
  int32_t i = 0;
  UChar32 cp;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), cp);
  (void)cp;
  return static_cast<size_t>(i);
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string collapse(std::string_view text) {
  std::string out;
  for (std::string_view w : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list)
    if (w == word) return true;
  return false;
}

// Whether `word` (lower-cased) continues the contraction that `last` (lower-cased) began.
bool glues(std::string_view last, std::string_view word) {
  // The length test keeps a single letter apart from what follows: "it" and "s" join, "a" and "s"
  // don't.
  if (is_one_of(word, {"s", "m", "d", "re", "ve", "ll"}) && last.size() >= 2) return true;
  if (last == "i" && is_one_of(word, {"d", "m", "ll", "ve"})) return true;
  if (word == "t" && last.ends_with('n')) return true;
  return last == "y" && word == "all";
}

}  // namespace

std::string alnum_key(std::string_view text) {
  std::string folded = fold_diacritics(to_lower(text));
  std::string out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(folded.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
  while (i < length) {
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    // Ill-formed bytes give a negative code point and are dropped with the punctuation, so "AC/DC"
    // becomes "acdc".
    if (cp >= 0 && is_alphanumeric(static_cast<char32_t>(cp))) out.append(folded, start, i - start);
  }
  return out;
}

std::string capitalize_word(std::string_view word) {
  std::string lowered = to_lower(word);
  if (lowered.empty()) return lowered;
  // Measured after lowering, which can change a letter's byte length.
  size_t first = first_char_length(lowered);
  return to_upper(std::string_view(lowered).substr(0, first)) + lowered.substr(first);
}

std::string title_case_if_uniform(std::string_view text) {
  bool any_letter = false, any_lower = false, any_upper = false;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) continue;
    bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (!ascii_letter && !u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) continue;
    any_letter = true;
    // Letters without case, as in Chinese, set neither flag, so they never make a text count as
    // mixed.
    any_lower |= u_hasBinaryProperty(cp, UCHAR_LOWERCASE) != 0;
    any_upper |= u_hasBinaryProperty(cp, UCHAR_UPPERCASE) != 0;
  }
  // Mixed case is taken as deliberate: "McCartney" comes back untouched, spacing included, while
  // "HEY JUDE" becomes "Hey Jude".
  if (!any_letter || (any_lower && any_upper)) return std::string(text);
  std::string out;
  for (std::string_view w : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += capitalize_word(w);
  }
  return out;
}

std::string suggestion_word_match(bool repair, std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : split_words(text)) {
    // Lower case serves the comparison only. Joining comes before recasing, so "DON T STOP"
    // becomes "DON'T STOP" and then "Don't Stop"; recased word by word it would end as "Don T
    // Stop". The joined word stays last and can take another ending: "we", "d", "ve" gives
    // "we'd've".
    if (repair && !words.empty() && glues(to_lower(words.back()), to_lower(w))) {
      words.back().append("'").append(w);
      continue;
    }
    words.emplace_back(w);
  }
  return title_case_if_uniform(join_words(words));
}

SuggestionParts suggestion_words(bool repair, std::string_view artist, std::string_view title,
                                 std::string_view manufacturer_code, std::string_view source) {
  std::string joined;
  for (size_t i = 0; i < artist.size(); ++i) {
    // Drops the space before a comma, so "Simon , Garfunkel" becomes "Simon, Garfunkel".
    if (artist[i] == ' ' && i + 1 < artist.size() && artist[i + 1] == ',') continue;  // " ," keeps its comma
    joined.push_back(artist[i]);
  }
  return {title_case_if_uniform(collapse(joined)), suggestion_word_match(repair, title),
          std::string(manufacturer_code), std::string(source)};
}

}  // namespace tunevane::catalog
