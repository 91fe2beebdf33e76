/*
 * Checks how UUIDs are derived, parsed and drawn at random, then how the text helpers trim, change
 * case and judge UTF-8. Most tests walk a table of inputs with expected results and print the
 * input on a mismatch. The text cases include ill-formed bytes on purpose, because the helpers
 * must handle them without losing data.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tunevane {
namespace {

// The expected key is a fixed literal, so a change to the derivation or to the normalising of
// either name fails here. The 5 that opens its third group is the version.
TEST(Uuid, SongKeyIsVersion5InOidNamespace) {
  EXPECT_EQ(song_key("queen", "bohemian rhapsody"), "9c829edd-44cb-5226-b3c3-c239e9ed6659");
  // Case and surrounding white space do not change the key.
  EXPECT_EQ(song_key("  QUEEN\u2003", "Bohemian Rhapsody\t"), "9c829edd-44cb-5226-b3c3-c239e9ed6659");
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  const std::string canonical = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  // Upper-case digits without hyphens, braces and the urn prefix all lead to the same lower-case,
  // hyphenated output.
  for (const char* form : {"6ba7b812-9dad-11d1-80b4-00c04fd430c8", "6BA7B8129DAD11D180B400C04FD430C8",
                           "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8"}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), canonical) << form;
  }
}

TEST(Uuid, RefusesMalformedText) {
  // The second text is one digit short; the third has all 32 digits but a hyphen one place late.
  // The prefix must be lower case although the hex digits need not be, and a leading space is not
  // trimmed.
  for (const char* bad : {"", "6ba7b812-9dad-11d1-80b4-00c04fd430c", "6ba7b8129-dad-11d1-80b4-00c04fd430c8",
                          "{6ba7b812-9dad-11d1-80b4-00c04fd430c8", "6ba7b812-9dad-11d1-80b4-00c04fd430cg",
                          "URN:UUID:6ba7b812-9dad-11d1-80b4-00c04fd430c8", " 6ba7b812-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct) {
  Uuid a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4);
  // The top two bits of byte 8 hold the variant and must be 10, so that byte lies in 0x80..0xbf.
  EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
}

TEST(Text, TrimAndCaseFollowUnicode) {
  struct Case {
    const char* in;
    const char* trimmed;
    const char* lower;
    const char* upper;
  };
  // Case mapping is not one character to one: the sharp s becomes SS. A capital sigma becomes the
  // final form at the end of a word and the ordinary form inside it. Changing case leaves the
  // outer white space alone.
  const Case cases[] = {
      {"  Ann  ", "Ann", "  ann  ", "  ANN  "},
      {"\u00a0\u3000Beyonc\u00e9\u2028", "Beyonc\u00e9", "\u00a0\u3000beyonc\u00e9\u2028", "\u00a0\u3000BEYONC\u00c9\u2028"},
      {"stra\u00dfe", "stra\u00dfe", "stra\u00dfe", "STRASSE"},
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
       "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3"},
      {"\t\n", "", "\t\n", "\t\n"},
      // The letters' neighbours in ASCII stay as they are.
      {" @AZ[`az{ 09", "@AZ[`az{ 09", " @az[`az{ 09", " @AZ[`AZ{ 09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, TrimViewLooksIntoTheTextItselfAndKeepsIllFormedBytes) {
  struct Case {
    std::string_view in;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"\u00a0\u3000Beyonc\u00e9\u2028", "Beyonc\u00e9"},
      {"\t\n", ""},
      {"", ""},
      {" a\xff" "b\xe2\x80 ", "a\xff" "b\xe2\x80"},  // a sequence cut short is no white space
      {"\xe2\x80\xa8\xe2\x80", "\xe2\x80"},
  };
  for (const Case& c : cases) {
    std::string_view view = trim_view(c.in);
    EXPECT_EQ(view, c.trimmed) << c.in;
    // The view must point into the input's own bytes, not into a copy; an empty result may point
    // anywhere.
    EXPECT_TRUE(view.empty() || (view.data() >= c.in.data() && view.end() <= c.in.end())) << c.in;
  }
}

TEST(Text, InvalidUtf8IsKeptOrReplacedNeverDropped) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  const std::string bad = "a\xff" "b";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(trim(" " + bad + " "), bad);
  // The one bad byte turns into the three bytes of U+FFFD.
  EXPECT_EQ(to_valid_utf8(bad), "a\xEF\xBF\xBD" "b");
}

TEST(Text, AsciiSuffixIgnoresOnlyAsciiCase) {
  struct Case {
    const char* text;
    const char* suffix;
    bool ends;
  };
  const Case cases[] = {
      {"Song.MP3", ".mp3", true},
      {"disc/song.Cdg", ".cdg", true},
      {".cdg", ".cdg", true},
      {"cdg", ".cdg", false},          // shorter than the suffix
      {"Song.mp3.txt", ".mp3", false},
      {"Song.mp4", ".mp3", false},
      {"SONG.Ã", ".Ã©", false},  // "É" is no ASCII letter
  };
  for (const Case& c : cases) EXPECT_EQ(ends_with_ascii_ci(c.text, c.suffix), c.ends) << c.text;
}

TEST(Text, FirstInvalidUtf8NamesTheStartOfTheBadSequence) {
  struct Case {
    // An owning string keeps its length, so the row with a NUL inside is not cut at it.
    std::string text;
    size_t at;
  };
  const size_t none = std::string_view::npos;
  // The offset is where the bad sequence starts, not where it breaks off. In the long row, 11
  // letters, a two-byte character and 16 letters put the bad byte at 29.
  const Case cases[] = {
      {"", none},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", none},
      {"ab\xC0\xAF", 2},              // overlong "/"
      {"a\xED\xA0\x80", 1},          // a surrogate
      {"\xF4\x90\x80\x80", 0},      // past U+10FFFF
      {"ok\xE2\x82", 2},              // cut short at the end
      {"x\x80", 1},                    // a lone continuation byte
      {"abcdefgh\x80", 8},            // after a whole word of ASCII
      {"abcdefghijk\xC3\xA9" "abcdefghijklmnop\xFF", 29},  // ASCII runs around a good sequence
      {std::string("abc\0defghij\xE2\x82", 13), 11},  // a NUL is ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.at) << c.text;
}

}  // namespace
}  // namespace tunevane
