/*
 * Turns artist, title and file name text into forms that can be compared: words for searching and
 * keys for grouping versions of a song. Text is walked one code point at a time through next_cp,
 * which moves the caller's index forward. Lower-casing has to come before fold_diacritics, because
 * the fold table lists lower-case letters only. search_norm splits text into words and sends them
 * through search_form, while group_key joins two results of normalize_key_part. Punctuation goes
 * at different stages: search_form filters before lowering, normalize_key_part as its last step.
 */
#include "catalog/normalize.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>

#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

// The two bounds set the table's size and the index of each entry, so a code point added to the
// runs must lie between them, or the bounds must move with it.
constexpr char32_t kFoldFirst = 0x00C0;
constexpr char32_t kFoldLast = 0x021B;

struct FoldRun {
  const char* replacement;
  std::initializer_list<char32_t> code_points;
};

// Built once from the table as written, indexed from U+00C0.
const std::array<const char*, kFoldLast - kFoldFirst + 1>& fold_table() {
  static const auto table = [] {
    // Value-initialisation leaves every slot null, and null is what fold_diacritics reads as "no
    // replacement, keep the character".
    std::array<const char*, kFoldLast - kFoldFirst + 1> t{};
    const FoldRun runs[] = {
        {"a", {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0x101, 0x103, 0x105}},
        {"ae", {0xE6}},
        {"c", {0xE7, 0x107, 0x109, 0x10B, 0x10D}},
        {"d", {0xF0, 0x10F, 0x111}},
        {"e", {0xE8, 0xE9, 0xEA, 0xEB, 0x113, 0x115, 0x117, 0x119, 0x11B}},
        {"g", {0x11D, 0x11F, 0x121, 0x123}},
        {"h", {0x125, 0x127}},
        {"i", {0xEC, 0xED, 0xEE, 0xEF, 0x129, 0x12B, 0x12D, 0x12F, 0x131}},
        {"j", {0x135}},
        {"k", {0x137}},
        {"l", {0x13A, 0x13C, 0x13E, 0x140, 0x142}},
        {"n", {0xF1, 0x144, 0x146, 0x148}},
        {"o", {0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0x14D, 0x14F, 0x151}},
        {"oe", {0x153}},
        {"r", {0x155, 0x157, 0x159}},
        {"s", {0x15B, 0x15D, 0x15F, 0x161}},
        {"ss", {0xDF}},
        {"t", {0x163, 0x165, 0x167, 0x21B}},
        {"th", {0xFE}},
        {"u", {0xF9, 0xFA, 0xFB, 0xFC, 0x169, 0x16B, 0x16D, 0x16F, 0x171, 0x173}},
        {"w", {0x175}},
        {"y", {0xFD, 0xFF, 0x177}},
        {"z", {0x17A, 0x17C, 0x17E}},
    };
    // The index is the distance from U+00C0: é is 0xE9, so it lands in slot 0xE9 - 0xC0 = 41. The
    // stored pointers refer to string literals and stay valid after the runs are gone.
    for (const FoldRun& run : runs)
      for (char32_t cp : run.code_points) t[cp - kFoldFirst] = run.replacement;
    return t;
  }();
  return table;
}

// Decodes one code point at `i` and advances; an ill-formed sequence gives -1.
UChar32 next_cp(std::string_view s, size_t& i) {
  // `i` must be below the size, as U8_NEXT reads a byte before it checks anything. It moves on by
  // at least one byte even over malformed input, which is what lets the callers' loops end.
  int32_t idx = static_cast<int32_t>(i);
  UChar32 cp;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), cp);
  i = static_cast<size_t>(idx);
  return cp;
}

void append_utf8(std::string& out, UChar32 cp) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, cp, error);
  // U8_APPEND reports surrogates and values above U+10FFFF as errors, and then nothing is
  // appended.
  if (!error) out.append(buf, static_cast<size_t>(len));
}

// The full lower-case mapping of one character on its own ("İ" becomes two).
void append_lower(std::string& out, UChar32 cp) {
  // Callers must have filtered out the -1 of a malformed sequence, since it would take this branch
  // and be pushed as a stray byte.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    return;
  }
  // One code point needs at most two UTF-16 units, a surrogate pair, so the unchecked append fits.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
  // The returned length is the length needed, which can exceed the buffer. The character is then
  // kept as it was.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dest, i, n, c);
    append_utf8(out, c);
  }
}

// The sign test comes first because -1 cast to char32_t would be a huge code point.
bool is_ws(UChar32 cp) { return cp >= 0 && is_white_space(static_cast<char32_t>(cp)); }

void append_alphanumeric(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    UChar32 cp = next_cp(s, i);
    // The original bytes are copied rather than encoded again; malformed sequences are dropped
    // along with punctuation and white space.
    if (cp >= 0 && is_alphanumeric(static_cast<char32_t>(cp))) out.append(s.substr(start, i - start));
  }
}

}  // namespace

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  UChar32 c = static_cast<UChar32>(cp);
  // The alphabetic property covers letters of all scripts but no digits, so the number categories
  // are asked separately. "½" passes as U_OTHER_NUMBER.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Bytes of non-ASCII characters fall outside all three ranges, so one accented letter makes the
// word not plain. An empty word counts as plain.
bool is_plain_word(std::string_view word) {
  for (char ch : word) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!plain) return false;
  }
  return true;
}

void fold_diacritics(std::string_view input, std::string& output) {
  const auto& table = fold_table();
  // Appends to what `output` already holds. The reservation suffices, as each folded character
  // takes two bytes in UTF-8 and its replacement one or two. `input` must not view `output`, whose
  // buffer may move here.
  output.reserve(output.size() + input.size());
  size_t i = 0;
  while (i < input.size()) {
    unsigned char lead = static_cast<unsigned char>(input[i]);
    if (lead < 0xC3) {  // ASCII and the two-byte forms below U+00C0 never fold
      size_t start = i;
      if (lead < 0x80) {
        ++i;
      } else {
        next_cp(input, i);
      }
      output.append(input.substr(start, i - start));
      continue;
    }
    size_t start = i;
    UChar32 cp = next_cp(input, i);
    // A malformed sequence is -1 and fails this test, so its bytes are copied through below
    // unchanged, as are characters in range with a null slot, such as "÷".
    if (cp >= static_cast<UChar32>(kFoldFirst) && cp <= static_cast<UChar32>(kFoldLast)) {
      if (const char* replacement = table[static_cast<size_t>(cp) - kFoldFirst]) {
        output.append(replacement);
        continue;
      }
    }
    output.append(input.substr(start, i - start));
  }
}

std::string fold_diacritics(std::string_view input) {
  std::string out;
  fold_diacritics(input, out);
  return out;
}

// The returned views point into `text`, which must outlive them. Runs of white space give no empty
// words, and malformed bytes count as part of a word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    size_t start = i;
    UChar32 cp = next_cp(text, i);
    if (is_ws(cp)) {
      // The word ends at `start`, where the white space begins, not at `i`, which is already past
      // it.
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string search_form(std::string_view word) {
  std::string lowered;
  size_t i = 0;
  while (i < word.size()) {
    UChar32 cp = next_cp(word, i);
    // Filtering happens on the original character, before lowering and folding: "Beyoncé!" gives
    // "beyonce", and "&" gives an empty string.
    if (cp >= 0 && is_alphanumeric(static_cast<char32_t>(cp))) append_lower(lowered, cp);
  }
  return fold_diacritics(lowered);
}

std::string search_norm(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    // Plain ASCII words are left out whatever their case, so only words that folding or stripping
    // may change are listed: "AC/DC Back in Black" gives just "acdc".
    if (is_plain_word(word)) continue;
    std::string form = search_form(word);
    if (form.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += form;
  }
  return out;
}

std::string song_search_text(std::string_view artist, std::string_view title, std::string_view filename) {
  std::string joined;
  joined.reserve(artist.size() + title.size() + filename.size() + 2);
  // The spaces keep the last word of one part from running into the first of the next. "Björk",
  // "Jóga" and "bjork.mp3" give "bjork joga bjorkmp3".
  joined.append(artist).append(" ").append(title).append(" ").append(filename);
  return search_norm(joined);
}

std::string normalize_key_part(std::string_view text, bool is_artist) {
  std::string folded = fold_diacritics(to_lower(text));
  // `s` views `folded`, which therefore has to live until the end of the method.
  std::string_view s = trim_view(folded);
  if (is_artist) {
    constexpr std::string_view kSuffix = ", the";
    constexpr std::string_view kPrefix = "the ";
    // What is left of a trimmed text can only gain white space at the cut.
    if (s.size() > 4 && s.ends_with(kSuffix)) {
      // Only one article is cut, and the suffix is tried first: "beatles, the" and "the beatles"
      // both become "beatles".
      s = trim_view(s.substr(0, s.size() - kSuffix.size()));
    } else if (s.size() >= 4 && s.starts_with(kPrefix)) {
      s = trim_view(s.substr(kPrefix.size()));
    }
  }
  std::string out;
  // Stripping comes last because the article tests above need the comma and the space that it
  // removes.
  append_alphanumeric(s, out);
  return out;
}

std::string group_key(std::string_view artist, std::string_view title) {
  // A blank artist gives an empty key instead of one made from the title alone. An empty title is
  // accepted and leaves the key ending in the separator.
  if (trim_view(artist).empty()) return {};
  std::string key = normalize_key_part(artist, true);
  key.push_back(kGroupKeySeparator);
  key += normalize_key_part(title, false);
  return key;
}

}  // namespace tunevane::catalog
