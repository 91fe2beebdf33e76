#include "catalog/search.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "catalog/normalize.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/versions.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::scanned;

// A small catalog whose only version group is "Halo": the SC version is the default
// and the ZM version must never be listed.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ScannedSong songs[] = {
        scanned("Beyoncé", "Halo", "SC/Beyonce - Halo.zip", "SC"),
        scanned("Beyonce", "Halo", "ZM/Beyonce - Halo.zip", "ZM"),
        scanned("AC/DC", "Back In Black", "AC-DC - Back In Black.zip"),
        scanned("Live Band", "Thunderstruck", "acdc_live.mp3"),
        scanned("Queen", "Bohemian Rhapsody", "Queen - Bohemian Rhapsody.zip"),
        scanned("abba", "Waterloo", "ABBA - Waterloo.zip"),
        scanned("Sinéad O'Connor", "Nothing Compares 2 U", "Sinead.zip"),
        scanned("Cover Band", "Medley", "backinblack_medley.mp4"),
    };
    exec_or_die(db_.conn, "INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('SC', 0)");
    for (const ScannedSong& s : songs) testing::upsert_or_die(db_.conn, s);
  }

  SongSearchPage search(const std::string& query, int64_t page = 1, int64_t page_size = 50) {
    auto result = search_songs(db_.conn, query, page, page_size);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : SongSearchPage{};
  }

  std::vector<std::string> paths(const std::string& query) {
    std::vector<std::string> out;
    for (const Song& s : search(query).songs) out.push_back(s.filepath);
    return out;
  }

  testing::TestCatalog db_;
};

TEST_F(SearchTest, FindsDefaultVersionsWithAndWithoutDiacritics) {
  for (const char* query : {"beyonce", "Beyoncé", "BEYONCE halo", "halo", "beyon"})
    EXPECT_EQ(paths(query), std::vector<std::string>{"SC/Beyonce - Halo.zip"}) << query;
  EXPECT_EQ(paths("sinead oconnor"), std::vector<std::string>{"Sinead.zip"});
  EXPECT_EQ(paths("o'connor"), std::vector<std::string>{"Sinead.zip"});
}

TEST_F(SearchTest, PunctuationAndRunTogetherWords) {
  // The artist AC/DC by its phrase, the file acdc_live.mp3 by its stored form.
  EXPECT_EQ(paths("ac/dc"), (std::vector<std::string>{"AC-DC - Back In Black.zip", "acdc_live.mp3"}));
  EXPECT_EQ(paths("AC/DC back"), std::vector<std::string>{"AC-DC - Back In Black.zip"});
  // Two plain words also match a file name that runs them together.
  EXPECT_EQ(paths("back in"), (std::vector<std::string>{"AC-DC - Back In Black.zip", "backinblack_medley.mp4"}));
  EXPECT_EQ(paths("Queen - Bohemian"), std::vector<std::string>{"Queen - Bohemian Rhapsody.zip"});
  EXPECT_EQ(paths("queen bohemian rhapsody"), std::vector<std::string>{"Queen - Bohemian Rhapsody.zip"});
}

TEST_F(SearchTest, QueriesThatMatchNothingOrHoldQuotesAreNotErrors) {
  for (const char* query : {"zzzz", "say\"hi", "\"", "-", "NEAR(", "a AND", "*"}) {
    SongSearchPage page = search(query);
    EXPECT_TRUE(page.songs.empty()) << query;
    EXPECT_EQ(page.total_count, 0) << query;
    EXPECT_FALSE(page.has_more) << query;
  }
  // A NUL from a phone's search box: the full-text engine reads a query only up to it,
  // so it must not end up inside the query text.
  using namespace std::string_literals;
  EXPECT_EQ(paths("halo\0"s), std::vector<std::string>{"SC/Beyonce - Halo.zip"});
  EXPECT_EQ(paths("beyon\0ce"s), std::vector<std::string>{"SC/Beyonce - Halo.zip"});
  EXPECT_TRUE(search("\0"s).songs.empty());
}

TEST_F(SearchTest, BrowseListsDefaultVersionsInCaseInsensitiveOrder) {
  SongSearchPage page = search("  \t ");
  std::vector<std::string> artists;
  for (const Song& s : page.songs) artists.push_back(s.artist);
  EXPECT_EQ(artists, (std::vector<std::string>{"abba", "AC/DC", "Beyoncé", "Cover Band", "Live Band", "Queen",
                                               "Sinéad O'Connor"}));
  EXPECT_EQ(page.total_count, 7);
  auto all = count_songs(db_.conn);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 8);
}

TEST_F(SearchTest, PagesAreClampedAndTheLastPageEndsTheList) {
  struct Case {
    int64_t page, page_size;
    int64_t used_page, used_size;
    size_t songs;
    bool has_more;
  } cases[] = {
      {1, 3, 1, 3, 3, true},
      {3, 3, 3, 3, 1, false},   // the last page
      {4, 3, 4, 3, 0, false},   // past the end
      {0, 0, 1, 1, 1, true},    // both below range
      {-5, -1, 1, 1, 1, true},
      {1, 500, 1, 200, 7, false},
      {1, 7, 1, 7, 7, false},   // exactly full
      {std::numeric_limits<int64_t>::max(), 200, (std::numeric_limits<int64_t>::max() - 200) / 200 + 1, 200, 0, false},
  };
  for (const Case& c : cases) {
    SongSearchPage page = search("", c.page, c.page_size);
    EXPECT_EQ(page.page, c.used_page) << c.page;
    EXPECT_EQ(page.page_size, c.used_size) << c.page_size;
    EXPECT_EQ(page.songs.size(), c.songs) << c.page << "/" << c.page_size;
    EXPECT_EQ(page.has_more, c.has_more) << c.page << "/" << c.page_size;
    EXPECT_EQ(page.total_count, 7);
  }
  // The same clamps apply to a search.
  SongSearchPage huge = search("halo", std::numeric_limits<int64_t>::max(), 1);
  EXPECT_TRUE(huge.songs.empty());
  EXPECT_EQ(huge.total_count, 1);
}

TEST_F(SearchTest, TheSearchPageSerialisesInItsFixedKeyOrder) {
  SongSearchPage page = search("queen");
  nlohmann::ordered_json j = search_page_to_json(page);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"songs", "total_count", "page", "page_size", "has_more"}));
  ASSERT_EQ(j["songs"].size(), 1u);
  EXPECT_EQ(j["songs"][0]["title"], "Bohemian Rhapsody");
  EXPECT_EQ(j["songs"][0]["is_default_version"], true);
}

// A page is cut without sorting every match, from the browse index when the matches are
// many and by a sort when they are few, and the matches are counted from the index of
// listed songs: either way page, count and order must be those of the one statement that
// sorts every match, page by page, songs of one name and broken files included, for the
// host and for phones.
TEST(SearchPages, EqualThePlainStatementThatSortsEveryMatch) {
  testing::TestCatalog db;
  const char* const artists[] = {"abba", "ABBA", "Ábba", "Queen", "queen band", "The Love Band", "love"};
  const char* const words[] = {"Love", "night", "LOVE song", "Lovely", "dance", "rain"};
  for (int i = 0; i < 84; ++i) {
    std::string artist = artists[i % 7];
    std::string title = fmt::format("{} {}", words[i % 6], i);
    std::string code = i % 4 == 0 ? "SC" : "ZM";
    testing::upsert_or_die(db.conn, testing::scanned(artist, title, fmt::format("{}/{} - {}.zip", i, artist, title), code));
  }
  // Copies of one song, so that a version group hides all but its default.
  for (const char* code : {"SC", "ZM", "CB"})
    testing::upsert_or_die(db.conn, testing::scanned("Queen", "Love Of My Life", fmt::format("{}/Queen.zip", code), code));
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  // Songs of one name not grouped yet, as a scan leaves them until it regroups: they tie
  // on both sort keys, among many matches ("love") and among few ("tie").
  auto ungrouped = db.conn.prepare(kSongUpsertSql);
  ASSERT_TRUE(ungrouped.ok());
  for (int i = 0; i < 4; ++i) {
    const ScannedSong tie = testing::scanned(i % 2 ? "LOVE" : "love", "Tie Love", fmt::format("tie/{}.zip", i), "ZM");
    ungrouped->reset();
    bind_song_upsert(*ungrouped, tie, song_search_text(tie.artist, tie.title, tie.filename), group_key(tie.artist, tie.title));
    ASSERT_TRUE(ungrouped->run().ok());
  }
  // Broken files among them, which only the host is offered (an empty text is no problem).
  exec_or_die(db.conn, "UPDATE songs SET file_problem = 'The zip holds no CD+G.' WHERE id % 5 = 2");
  exec_or_die(db.conn, "UPDATE songs SET file_problem = '' WHERE id % 5 = 3");
  for (SongOffer offer : {SongOffer::All, SongOffer::Playable}) {
    SCOPED_TRACE(offer == SongOffer::All ? "host" : "phones");
    auto plain = db.conn.prepare(search_page_sql(offer));
    ASSERT_TRUE(plain.ok());
    for (const char* query : {"love", "abba", "queen love", "lov", "zzz", "ábba night", "tie"}) {
      const std::string fts = build_fts_query(query);
      int64_t expected_total = 0;
      for (int64_t size : {1, 7, 50}) {
        for (int64_t page = 1; page == 1 || page <= expected_total / size + 2; ++page) {
          SCOPED_TRACE(fmt::format("{} page {} of {}", query, page, size));
          plain->reset();
          plain->bind_all(fts, size, (page - 1) * size);
          std::vector<Song> expected;
          for (;;) {
            auto row = plain->step();
            ASSERT_TRUE(row.ok());
            if (!*row) break;
            expected.push_back(*song_from_row(*plain));
            expected_total = plain->column_int64(kSongColumnCount);
          }
          auto got = search_songs(db.conn, query, page, size, offer);
          ASSERT_TRUE(got.ok()) << got.error();
          EXPECT_EQ(got->songs, expected);
          EXPECT_EQ(got->total_count, expected_total);
          EXPECT_EQ(got->has_more, (page - 1) * size + static_cast<int64_t>(expected.size()) < got->total_count);
        }
      }
    }
    // The browse counts the same songs as its pages list, every one of them.
    auto all = get_all_songs_paginated(db.conn, 1000, 0, offer);
    auto browse = search_songs(db.conn, "", 1, 1, offer);
    ASSERT_TRUE(all.ok() && browse.ok());
    EXPECT_EQ(browse->total_count, static_cast<int64_t>(all->size()));
  }
}

TEST_F(SearchTest, SearchTextsBeyondTheBoundsAreRefused) {
  auto words = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += i == 0 ? "halo" : " h";
    return text;
  };
  const std::string refused = "Search text is too long: at most 256 words and 4096 bytes.";
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {words(256), true},
      {words(257), false},
      {"halo" + std::string(4092, ' '), true},
      {"halo" + std::string(4093, ' '), false},
      {words(300000), false},
  };
  for (const Case& c : cases) {
    auto result = search_songs(db_.conn, c.text, 1, 10);
    SCOPED_TRACE(c.text.size());
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->total_count, 1);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), refused);
    }
  }
}

TEST_F(SearchTest, AMissingIndexIsADatabaseError) {
  exec_or_die(db_.conn, "DROP TABLE songs_fts");
  auto result = search_songs(db_.conn, "queen", 1, 10);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Database error: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace tunevane::catalog
