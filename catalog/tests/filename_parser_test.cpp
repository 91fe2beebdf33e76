/*
 * Pins how a file name is cut into artist, title and the parts of a disc code, and how the
 * neighbouring text helpers treat white space and suffixes. Each table row goes through
 * parse_filename once, and its five fields are compared one by one. The later tests call
 * collapse_whitespace and the shared FilenamePatterns object directly, with texts just inside and
 * just outside what a pattern accepts. No test leaves state for another.
 */
#include "catalog/filename_parser.hpp"

#include <gtest/gtest.h>

namespace tunevane::catalog {
namespace {

// Rows fill ParsedFilename by position, so the order noted below must stay that of the struct;
// swapping two text fields there would still compile and only shift the expectations.
struct ParseCase {
  const char* name;
  ParsedFilename expected;  // artist, title, code, disc, track
};

TEST(ParseFilename, TableOfNames) {
  // A code is split into its letters, the digits before the hyphen and those after it, with the
  // letters raised to upper case: "abc123-4" gives ABC, 123 and 4. Of two bracketed codes just the
  // last is taken, so "(SC8001-05)" stays in the title before "[ab12-3]". Numbers stay text, which
  // keeps the zero of "05".
  const ParseCase cases[] = {
      {"SC8001-05 - Artist Name - Song Title.mp3", {"Artist Name", "Song Title", "SC", "8001", "05"}},
      {"abc123-4_Artist_-_Title.zip", {"Artist", "Title", "ABC", "123", "4"}},
      {"SC8001-05-Artist - Title.mp3", {"Artist", "Title", "SC", "8001", "05"}},
      {"SC8001-05.mp3", {"", "", "SC", "8001", "05"}},
      {"ZM-1234 - Artist - Title.mp3", {"Artist", "Title", "ZM", "1234", ""}},
      {"ZM-1234 - Title Only.mp3", {"ZM-1234", "Title Only", "", "", ""}},
      {"ZM-1234 - Title (SC8001-05).mp3", {"ZM-1234", "Title (SC8001-05)", "", "", ""}},
      {"Artist - Title (SC8001-05).mp3", {"Artist", "Title", "SC", "8001", "05"}},
      {"Artist - Title [ab12-3].mp4", {"Artist", "Title", "AB", "12", "3"}},
      {"Artist - Title (SC8001-05) [ab12-3].mp3", {"Artist", "Title (SC8001-05)", "AB", "12", "3"}},
      {"KV123 - Artist - Title.mp3", {"Artist", "Title", "", "", ""}},
      {"ZOOM-1234-05 - Artist - Title.mp4", {"Artist", "Title", "", "", "05"}},
      {"KV(12) - 0042 - Artist - Title.mp3", {"Artist", "Title", "", "", "0042"}},
      {"SC-01 - 1234 - Artist - Title.zip", {"Artist", "Title", "SC", "01", "1234"}},
      {"JT123-4 - 5 - Artist - Title.avi", {"Artist", "Title", "JT", "123", "4"}},
      {"kv123 - Artist - Title.mp3", {"kv123", "Artist - Title", "", "", ""}},
      {"SC8001-05 Artist - Title - Live.mp3", {"Artist", "Title - Live", "SC", "8001", "05"}},
      {"A - B - C - D.mp3", {"A", "B - C - D", "", "", ""}},
      {"Title Only.mp3", {"", "Title Only", "", "", ""}},
      {"Artist-Title.mp3", {"", "Artist-Title", "", "", ""}},
      {"Artist - Title.Remix.mp3", {"Artist", "Title.Remix", "", "", ""}},
      {".mp3", {"", "", "", "", ""}},
      // Significant white space.
      {"ZOOM-1234-05  - Artist - Title.mp4", {"Artist", "Title", "", "", ""}},
      {"  Artist   Name  -  Song  .mp3", {"Artist Name", "Song", "", "", ""}},
      // Further shapes met in real libraries.
      {"No Extension - Here", {"No Extension", "Here", "", "", ""}},
      {"sc8001-05 - Beyoncé - Halo.mp3", {"Beyoncé", "Halo", "SC", "8001", "05"}},
      {"Artist - Title ( SC8001-05 ).mp3", {"Artist", "Title", "SC", "8001", "05"}},
      // Only space, hyphen, space separates; the other white space is collapsed after.
      {"Artist\u00a0-\u00a0Title.mp3", {"", "Artist - Title", "", "", ""}},
      {"Artist - Title (SC8001-05)\n.mp3", {"Artist", "Title", "SC", "8001", "05"}},
  };
  for (const ParseCase& c : cases) {
    ParsedFilename got = parse_filename(c.name);
    // EXPECT lets the remaining fields and rows still run after a mismatch; the input name tells
    // which row failed.
    EXPECT_EQ(got.artist, c.expected.artist) << c.name;
    EXPECT_EQ(got.title, c.expected.title) << c.name;
    EXPECT_EQ(got.manufacturer_code, c.expected.manufacturer_code) << c.name;
    EXPECT_EQ(got.disk_number, c.expected.disk_number) << c.name;
    EXPECT_EQ(got.track_number, c.expected.track_number) << c.name;
  }
}

TEST(CollapseWhitespace, TrimsAndJoinsRunsWithOneSpace) {
  EXPECT_EQ(collapse_whitespace("  a \t\u3000 b  "), "a b");
  // The Unicode line separator counts as white space too, and text made of nothing else becomes
  // empty.
  EXPECT_EQ(collapse_whitespace(" \u2028 "), "");
  EXPECT_EQ(collapse_whitespace("x"), "x");
}

TEST(FilenamePatterns, TheSuggestionPatternsMatchWhatTheyName) {
  const FilenamePatterns& re = filename_patterns();
  EXPECT_EQ(re.COPY_SUFFIX_RE.remove_first("Song (1) "), "Song");
  EXPECT_FALSE(re.COPY_SUFFIX_RE.is_match("Song (12)"));
  // Only the tag goes: the spaces on both sides of it stay, which leaves two in a row.
  EXPECT_EQ(re.KARAOKE_TAG_RE.remove_first("Song (Karaoke Version) x"), "Song  x");
  EXPECT_FALSE(re.KARAOKE_TAG_RE.is_match("Song (Live)"));
  EXPECT_EQ(re.LONG_NUMBER_SUFFIX_RE.remove_first("Song_123456"), "Song");
  EXPECT_FALSE(re.LONG_NUMBER_SUFFIX_RE.is_match("Song 1234"));
  auto dash = re.DASH_SEPARATOR_RE.find("Artist \u2013Title");
  ASSERT_TRUE(dash);
  // The match starts at the space before the dash, so the offset 6 is also the length of "Artist".
  EXPECT_EQ(dash->begin(), 6u);
  EXPECT_TRUE(re.DASH_SEPARATOR_RE.is_match("Artist- Title"));
  EXPECT_FALSE(re.DASH_SEPARATOR_RE.is_match("Artist-Title"));
  EXPECT_FALSE(re.COPY_SUFFIX_RE.is_match("Song (1)x"));
  // Unicode digits count as digits, as the patterns promise.
  EXPECT_TRUE(re.LONG_NUMBER_SUFFIX_RE.is_match("Song \u0661\u0662\u0663\u0664\u0665"));
}

}  // namespace
}  // namespace tunevane::catalog
