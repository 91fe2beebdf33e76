/*
 * Splits a song's file name into artist, title and disc identifiers. parse_filename() removes the
 * extension, then extract_disc_id() cuts at most one id from either end and drop_leading_tokens()
 * removes further disc-like pieces from the front. Both edit the same working string, and the
 * artist and title are split from what they leave, so they must run before the split and in this
 * order.
 */
#include "catalog/filename_parser.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "catalog/normalize.hpp"

namespace tunevane::catalog {
namespace {

// The spaces are part of it, so a hyphenated word such as "X-Ray" is never split.
constexpr std::string_view kSeparator = " - ";

// "\s" of the written patterns, as the White_Space class.
std::string ws() { return "[" + std::string(kWhiteSpaceClassBody) + "]"; }

// Matches do not overlap: "a - b - c" counts 2, while " - - " counts 1.
size_t count_separators(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find(kSeparator); at != std::string_view::npos; at = text.find(kSeparator, at + kSeparator.size()))
    ++count;
  return count;
}

bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leading token that looks like a disc id: upper-case letters, digits and a few marks.
bool is_disc_like_token(std::string_view token) {
  if (token.empty()) return false;
  bool has_digit = false;
  for (char c : token) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c >= 'A' && c <= 'Z') {
    } else if (c == '#' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_') {
    } else {
      return false;  // a space, a lower-case letter or anything else
    }
  }
  // Without a digit the token may be an artist written in capitals, so it is kept.
  return has_digit;
}

// The match holds offsets into the text it was found in, so this has to run before that text is
// cut.
void take_disc_id(const PatternMatch& m, std::string_view text, ParsedFilename& out) {
  out.manufacturer_code = to_upper(m.group(text, 1));
  out.disk_number = std::string(m.group(text, 2));
  out.track_number = std::string(m.group(text, 3));
}

std::string erase_match(const std::string& text, const PatternMatch& m) {
  return text.substr(0, m.begin()) + text.substr(m.end());
}

// The first pattern that matches wins. "SC1234-05 - Artist - Title" gives code SC, disc 1234 and
// track 05, and leaves "Artist - Title".
void extract_disc_id(std::string& work, ParsedFilename& out) {
  const FilenamePatterns& re = filename_patterns();
  if (auto m = re.DISC_PREFIX_RE.find(work)) {
    take_disc_id(*m, work, out);
    work = erase_match(work, *m);
  } else if (auto m = re.CODE_DASH_PREFIX_RE.find(work)) {
    // Without a separator left over the "code" is more likely the artist.
    std::string rest = erase_match(work, *m);
    // "AB-12 - Song" would leave just "Song", so it stays whole and "AB-12" later becomes the
    // artist.
    if (rest.find(kSeparator) != std::string::npos) {
      out.manufacturer_code = to_upper(m->group(work, 1));
      out.disk_number = std::string(m->group(work, 2));
      work = std::move(rest);
    }
  } else if (auto m = re.DISC_PAREN_SUFFIX_RE.find(work)) {
    take_disc_id(*m, work, out);
    work = erase_match(work, *m);
  } else if (auto m = re.DISC_BRACKET_SUFFIX_RE.find(work)) {
    take_disc_id(*m, work, out);
    work = erase_match(work, *m);
  }
}

// Two separators are required so that an artist and a title always remain. "12 - Artist - Title"
// loses "12", which becomes the track, and the loop stops at the one separator left.
void drop_leading_tokens(std::string& work, ParsedFilename& out) {
  while (count_separators(work) >= 2) {
    size_t at = work.find(kSeparator);
    std::string_view head = std::string_view(work).substr(0, at);
    if (!is_disc_like_token(trim_view(head))) return;
    if (out.track_number.empty()) {
      // The track number is what follows the last mark: "X1-07" gives "07".
      size_t cut = head.find_last_of("-)");
      std::string_view piece = cut == std::string_view::npos ? head : head.substr(cut + 1);
      if (is_ascii_digits(piece)) out.track_number = std::string(piece);
    }
    // Invalidates head and piece, which view into work; the track number was copied out before.
    work.erase(0, at + kSeparator.size());
  }
}

}  // namespace

const FilenamePatterns& filename_patterns() {
  // Compiled once, on first use. The initialisers are positional, so their order must follow the
  // members of FilenamePatterns.
  static const FilenamePatterns patterns{
      Pattern("(?i)^([A-Z]{2,4})(\\d+)-(\\d+)" + ws() + "*[-]?" + ws() + "*"),
      Pattern("(?i)^([A-Z]{2,4})-(\\d+)" + ws() + "+-" + ws() + "+"),
      Pattern("(?i)" + ws() + "*\\(" + ws() + "*([A-Z]{2,4})(\\d+)-(\\d+)" + ws() + "*\\)" + ws() + "*$"),
      Pattern("(?i)" + ws() + "*\\[" + ws() + "*([A-Z]{2,4})(\\d+)-(\\d+)" + ws() + "*\\]" + ws() + "*$"),
      Pattern(ws() + "*\\(\\d\\)" + ws() + "*$"),
      Pattern("(?i)\\(" + ws() + "*[^)]*karaoke[^)]*\\)"),
      Pattern("[" + std::string(kWhiteSpaceClassBody) + "_]\\d{5,}" + ws() + "*$"),
      Pattern(ws() + "+[-\u2013]" + ws() + "*|" + ws() + "*[-\u2013]" + ws() + "+"),
  };
  return patterns;
}

// Also trims both ends, since a space is written just between words.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

ParsedFilename parse_filename(std::string_view name) {
  // Everything from the last dot on is dropped, so the name must come with its extension.
  size_t dot = name.rfind('.');
  std::string work(dot == std::string_view::npos ? name : name.substr(0, dot));
  // Done before any matching, so that "Artist_-_Title" contains the separator too.
  std::replace(work.begin(), work.end(), '_', ' ');

  ParsedFilename out;
  extract_disc_id(work, out);
  drop_leading_tokens(work, out);

  // The first separator decides: "A - B - C" gives artist "A" and title "B - C". With none, the
  // whole text is the title and the artist stays empty.
  size_t at = work.find(kSeparator);
  if (at == std::string::npos) {
    out.title = collapse_whitespace(work);
  } else {
    out.artist = collapse_whitespace(std::string_view(work).substr(0, at));
    out.title = collapse_whitespace(std::string_view(work).substr(at + kSeparator.size()));
  }
  return out;
}

}  // namespace tunevane::catalog
