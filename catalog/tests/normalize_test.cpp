#include "catalog/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunevane::catalog {
namespace {

const std::string kSep(1, kGroupKeySeparator);

TEST(FoldDiacritics, FoldsTheTableAndCopiesEverythingElse) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"beyoncé", "beyonce"},
      {"ß æ œ þ", "ss ae oe th"},
      {"àáâãäåāăą", "aaaaaaaaa"},
      {"çćĉċč ðďđ", "ccccc ddd"},
      {"ìíîïĩīĭįı", "iiiiiiiii"},
      {"ĺļľŀł ñńņň", "lllll nnnn"},
      {"òóôõöøōŏő ŕŗř śŝşš", "ooooooooo rrr ssss"},
      {"ţťŧț ùúûüũūŭůűų ŵ ýÿŷ źżž", "tttt uuuuuuuuuu w yyy zzz"},
      // Upper-case letters are the callers' business: they lower-case first.
      {"É Ø Ł", "É Ø Ł"},
      // Left alone on purpose: ș (only ț of the pair folds), ĳ, ĸ, ŉ, ŋ, ſ, ÷.
      {"ș ĳ ĸ ŉ ŋ ſ ÷", "ș ĳ ĸ ŉ ŋ ſ ÷"},
      {"plain ascii 123", "plain ascii 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_diacritics(c.input), c.expected) << c.input;

  std::string out = "keep:";
  fold_diacritics("é", out);
  EXPECT_EQ(out, "keep:e");
}

TEST(SearchNorm, KeepsOnlyTheWordsThatNeedAFoldedForm) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"AC/DC Back In Black acdc_back.mp3", "acdc acdcbackmp3"},
      {"Beyoncé Halo", "beyonce"},
      {"Queen Bohemian Rhapsody", ""},
      {"Sinéad O'Connor", "sinead oconnor"},
      {"Blink-182", "blink182"},
      {"Guns'n' Roses", "gunsn"},
      {"-- !!", ""},
      {"ÉTÉ", "ete"},
      {"  AC/DC\u3000\u00a0T.N.T.  ", "acdc tnt"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(search_norm(c.input), c.expected) << c.input;
  EXPECT_EQ(search_form("--"), "");
  EXPECT_EQ(search_form("AC/DC"), "acdc");
  EXPECT_EQ(song_search_text("AC/DC", "Back In Black", "acdc_back.mp3"), "acdc acdcbackmp3");
}

TEST(NormalizeKeyPart, LowerCasesFoldsAndDropsTheArticleOfArtists) {
  struct Case {
    const char* input;
    bool is_artist;
    const char* expected;
  } cases[] = {
      {"The Beatles", true, "beatles"},
      {"Beatles, The", true, "beatles"},
      {"Théâtre Noir", true, "theatrenoir"},
      {"Don't Stop!", false, "dontstop"},
      {"The The", true, "the"},
      {"the", true, "the"},
      {", the", true, ""},
      {"   , The", true, ""},
      {"The   Who", true, "who"},
      {"The Beatles", false, "thebeatles"},
      {"Blink-182", true, "blink182"},
      {"\u039f\u0394\u039f\u03a3", false, "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"  Ünïcödé  ", false, "unicode"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_key_part(c.input, c.is_artist), c.expected) << c.input;
}

TEST(GroupKey, JoinsArtistAndTitleHalves) {
  EXPECT_EQ(group_key("The Beatles", "Let It Be"), "beatles" + kSep + "letitbe");
  EXPECT_EQ(group_key("Beatles, The", "Let it be!"), group_key("The Beatles", "Let It Be"));
  EXPECT_EQ(group_key("", "Intro"), "");
  EXPECT_EQ(group_key(" \t\u00a0", "Intro"), "");
  EXPECT_EQ(group_key("!!!", "Intro"), kSep + "intro");
  EXPECT_EQ(group_key("Queen", "?!"), "queen" + kSep);
  EXPECT_EQ(group_key(", the", "Song"), kSep + "song");
  EXPECT_EQ(group_key("Beyoncé", "Halo"), group_key("BEYONCE", "halo"));
}

TEST(SplitWords, SplitsOnUnicodeWhiteSpaceOnly) {
  auto words = split_words("\u2003a  b\u00a0c\u200bd ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c\u200bd");  // U+200B is not White_Space
}

TEST(Normalize, IllFormedUtf8NeverBreaksTheFunctions) {
  std::string bad = "ab\xff\xc3 \xe9t\xc3\xa9";
  EXPECT_EQ(fold_diacritics(bad).size(), bad.size() - 1);
  EXPECT_NO_FATAL_FAILURE(search_norm(bad));
  EXPECT_NO_FATAL_FAILURE(group_key(bad, bad));
}

}  // namespace
}  // namespace tunevane::catalog
