// Artist, title and disc id out of a karaoke file name such as
// "SC8001-05 - Artist - Title.mp3". Pure text functions; any thread. The patterns are
// compiled once, on first use, and shared read-only.
#pragma once

#include <string>
#include <string_view>

#include "catalog/pattern.hpp"

namespace tunevane::catalog {

// Every field is text; what the name does not supply is "". Disc and track numbers keep
// their digits exactly as written, leading zeros included.
struct ParsedFilename {
  std::string artist;
  std::string title;
  std::string manufacturer_code;  // upper-cased letters of the disc id
  std::string disk_number;
  std::string track_number;

  bool operator==(const ParsedFilename&) const = default;
};

// `name` is the bare file name with its extension, not a path.
ParsedFilename parse_filename(std::string_view name);

// Trims Unicode white space at both ends and turns every inner run into one space.
std::string collapse_whitespace(std::string_view text);

// The eight file-name patterns: the parser's four, in the order it tries them, and the
// four that only the metadata suggestions apply.
struct FilenamePatterns {
  Pattern DISC_PREFIX_RE;          // leading "SC8001-05", an optional hyphen
  Pattern CODE_DASH_PREFIX_RE;     // leading "ZM-1234 - "
  Pattern DISC_PAREN_SUFFIX_RE;    // trailing "(SC8001-05)"
  Pattern DISC_BRACKET_SUFFIX_RE;  // trailing "[SC8001-05]"
  Pattern COPY_SUFFIX_RE;          // trailing "(1)"
  Pattern KARAOKE_TAG_RE;          // "(... karaoke ...)" in any letter case
  Pattern LONG_NUMBER_SUFFIX_RE;   // trailing run of five or more digits
  Pattern DASH_SEPARATOR_RE;       // a hyphen or en dash with white space on a side
};

const FilenamePatterns& filename_patterns();

}  // namespace tunevane::catalog
