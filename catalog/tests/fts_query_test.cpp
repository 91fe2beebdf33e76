#include <gtest/gtest.h>

#include "catalog/search.hpp"

namespace tunevane::catalog {
namespace {

TEST(BuildFtsQuery, TableOfSearchTexts) {
  struct Case {
    const char* text;
    const char* query;
  } cases[] = {
      {"Queen", "\"Queen\"*"},
      {"ac/dc", "(\"ac/dc\"* OR \"acdc\"*)"},
      {"back in black", "(\"back\"* AND \"in\"* AND \"black\"*) OR \"backinblack\"*"},
      {"beyoncé halo", "((\"beyoncé\"* OR \"beyonce\"*) AND \"halo\"*) OR \"beyoncehalo\"*"},
      {"  Queen\u3000 ", "\"Queen\"*"},
      // Doubling keeps a quote inside a word from ending the phrase.
      {"say\"hi", "(\"say\"\"hi\"* OR \"sayhi\"*)"},
      // A lower-case word whose form equals itself gets no alternative.
      {"don't", "(\"don't\"* OR \"dont\"*)"},
      {"abc", "\"abc\"*"},
      // Words without a letter or digit match no token; they are left out.
      {"Queen - Bohemian", "(\"Queen\"* AND \"Bohemian\"*) OR \"queenbohemian\"*"},
      {"- -", "\"-\"* AND \"-\"*"},
      {"", ""},
      {" \t", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_fts_query(c.text), c.query) << c.text;
}

}  // namespace
}  // namespace tunevane::catalog
