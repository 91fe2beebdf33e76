/*
 * Handles UTF-8 text: trims Unicode white space, maps case, finds and replaces ill-formed
 * sequences, shortens text and derives a key from artist and title. The loops that decode rely on
 * next_code_point moving the index forward even over an ill-formed sequence, so they come to an
 * end on any bytes. Case mapping and validation take a quick path for ASCII and turn to ICU for
 * the rest.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/uuid.hpp"

namespace tunevane {
namespace {

// Decodes the code point at `i`; returns false on an ill-formed sequence.
bool next_code_point(std::string_view s, size_t& i, UChar32& cp) {
  // ICU indexes with 32-bit integers, so the text must be shorter than 2 GiB.
  int32_t idx = static_cast<int32_t>(i);
  // On an ill-formed sequence U8_NEXT makes cp negative and still moves past it.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), cp);
  i = static_cast<size_t>(idx);
  return cp >= 0;
}

std::string map_case(std::string_view text, bool lower) {
  // Names and titles are mostly ASCII, whose full case mapping is the ASCII one; ICU's
  // conversions cost far more than the mapping itself.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // ICU would put replacement characters into ill-formed text; it is returned unchanged instead.
  if (!is_valid_utf8(text)) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (lower)
    u.toLower(icu::Locale::getRoot());
  else
    u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::string_view trim_view(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    UChar32 cp;
    // An ill-formed sequence is not white space, so it stops the trimming and is kept.
    if (!next_code_point(text, next, cp) || !is_white_space(static_cast<char32_t>(cp))) break;
    begin = next;
  }
  size_t end = begin;
  size_t scan = begin;
  while (scan < text.size()) {
    UChar32 cp;
    bool good = next_code_point(text, scan, cp);
    // Moves end past each character worth keeping, so that after one forward pass it stands behind
    // the last of them: " a b " gives begin 1 and end 4. Text of white space alone leaves end at
    // begin, an empty view.
    if (!good || !is_white_space(static_cast<char32_t>(cp))) end = scan;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) { return map_case(text, true); }
std::string to_upper(std::string_view text) { return map_case(text, false); }

// Only the text is folded, so the suffix must already be in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

size_t first_invalid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII eight bytes at a time: nearly all of every frame and name.
    uint64_t word;
    while (i + sizeof word <= text.size()) {
      // Copying avoids an unaligned read through a cast pointer.
      std::memcpy(&word, text.data() + i, sizeof word);
      // A set high bit in some byte means the word is not all ASCII; the code below then steps to
      // that byte singly.
      if (word & 0x8080808080808080ull) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    UChar32 cp;
    // Reports where the bad sequence starts, since i has already moved past it.
    if (!next_code_point(text, i, cp)) return start;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    UChar32 cp;
    // A good sequence is copied byte for byte; a bad one becomes a single U+FFFD.
    if (next_code_point(text, i, cp))
      out.append(text.substr(start, i - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

// Case and outer white space do not affect the key: " Foo " and "BAR" give "foo - bar". Changing
// this normalisation would change the keys.
std::string song_key(std::string_view artist, std::string_view title) {
  std::string name = to_lower(trim_view(artist));
  name += " - ";
  name += to_lower(trim_view(title));
  return uuid_v5(uuid_namespace_oid(), name).to_string();
}

std::string text_excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Moves back off continuation bytes so that no character is split: "aé" cut at 2 lands on the
  // second byte of é and keeps only "a". The ellipsis adds three bytes beyond max_bytes.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";  // …
  return out;
}

}  // namespace tunevane
