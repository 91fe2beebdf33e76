#include "catalog/near_duplicates.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <sstream>

#include "catalog/normalize.hpp"
#include "catalog/version_queries.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_texts;
using testing::upsert_or_die;

std::vector<char32_t> cps(const std::u32string& s) { return {s.begin(), s.end()}; }

TEST(BoundedLevenshtein, AgreesWithAnIndependentFullTable) {
  // The reference is a plain full-table distance in Python over random words of a small
  // alphabet with a non-ASCII letter, so near and far pairs both occur.
  TempDir dir{"tunevane-lev"};
  const fs::path script = dir / "lev.py";
  testing::write_file(script,
                      "import random, sys\n"
                      "def lev(a, b):\n"
                      "    prev = list(range(len(b) + 1))\n"
                      "    for i, ca in enumerate(a, 1):\n"
                      "        cur = [i]\n"
                      "        for j, cb in enumerate(b, 1):\n"
                      "            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))\n"
                      "        prev = cur\n"
                      "    return prev[-1]\n"
                      "rng = random.Random(24)\n"
                      "for _ in range(3000):\n"
                      "    a = ''.join(rng.choice('abcé') for _ in range(rng.randint(0, 9)))\n"
                      "    b = list(a) if rng.random() < 0.7 else [rng.choice('abcé') for _ in range(rng.randint(0, 9))]\n"
                      "    for _ in range(rng.randint(0, 4)):\n"
                      "        k = rng.randint(0, 2); p = rng.randint(0, len(b))\n"
                      "        if k == 0: b.insert(p, rng.choice('abcé'))\n"
                      "        elif b and k == 1: del b[min(p, len(b) - 1)]\n"
                      "        elif b: b[min(p, len(b) - 1)] = rng.choice('abcé')\n"
                      "    b = ''.join(b)\n"
                      "    sys.stdout.buffer.write(f'{a}|{b}|{lev(a, b)}\\n'.encode())\n");
  testing::ToolRun py = testing::run_tool("python3 " + testing::shell_quoted(script));
  ASSERT_EQ(py.status, 0) << py.output;
  std::istringstream lines(py.output);
  std::string line;
  std::vector<size_t> above, row;
  size_t compared = 0, near = 0;
  auto decode = [](const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        out.push_back(static_cast<unsigned char>(s[i++]));
      } else {
        out.push_back(U'é');
        i += 2;
      }
    }
    return out;
  };
  while (std::getline(lines, line)) {
    size_t bar1 = line.find('|'), bar2 = line.rfind('|');
    auto a = decode(line.substr(0, bar1)), b = decode(line.substr(bar1 + 1, bar2 - bar1 - 1));
    size_t expected = std::stoul(line.substr(bar2 + 1));
    ASSERT_EQ(bounded_levenshtein(a, b, 2, above, row), std::min<size_t>(expected, 3)) << line;
    ++compared;
    near += expected <= 2;
  }
  EXPECT_EQ(compared, 3000u);
  EXPECT_GT(near, 300u) << "the table should hold near pairs too";
  EXPECT_EQ(bounded_levenshtein(cps(U"yesterday"), cps(U"yesterdya"), 2, above, row), 2u);
}

class NearDuplicates : public ::testing::Test {
 protected:
  void add(const std::string& artist, const std::string& title, bool on_disk = false) {
    // A folder each, so the convention's names never collide.
    ++n_;
    const std::string path = fmt::format("f{0}/{1} - {2} {0}.zip", n_, artist, title);
    upsert_or_die(db_.conn, testing::scanned(artist, title, path));
    if (on_disk) testing::write_file(library_ / path, "zip");
  }
  std::vector<std::string> pairs() {
    auto report = find_near_duplicates(db_.conn);
    EXPECT_TRUE(report.ok()) << report.error();
    std::vector<std::string> out;
    for (const NearDuplicatePair& p : report->pairs) out.push_back(p.artist + ": " + p.title_a + " / " + p.title_b);
    return out;
  }
  testing::TestCatalog db_;
  fs::path library_ = db_.dir / "library";
  int n_ = 0;
};

TEST_F(NearDuplicates, OnlyTitlesOfOneArtistWithinTwoEditsPair) {
  add("Enya", "Angel");
  add("Enya", "angel");  // the same group as Angel; its title shows capitals first
  add("Enya", "Angels");
  add("Enya", "Angelina");   // three more letters than Angel
  add("Enya", "Home");
  add("Enya", "Hone");       // four letters: too short
  add("Beatles, The", "Yesterdya");
  add("The Beatles", "Yesterday");  // one artist part with the line above
  add("Beatles", "Yesterxyzq");     // three edits
  add("Other", "Angels");           // another artist
  add("Enya", "Don't Stop");
  add("Enya", "DONT STOP!");  // one key, so one group already
  EXPECT_EQ(pairs(), (std::vector<std::string>{"Enya: Angel / Angels", "The Beatles: Yesterday / Yesterdya"}));

  auto report = find_near_duplicates(db_.conn);
  const NearDuplicatePair& angel = report->pairs[0];
  EXPECT_EQ(angel.count_a, 2);
  EXPECT_EQ(angel.ids_b, std::vector<int64_t>{3});
  EXPECT_EQ(near_duplicates_json(*report).dump().substr(0, 40), R"({"total":2,"pairs":[{"artist":"Enya","ti)");

  ASSERT_TRUE(dismiss_near_duplicate(db_.conn, "Enya", "Angels", "Angel").ok());  // the other order
  ASSERT_TRUE(dismiss_near_duplicate(db_.conn, "enya", "ANGEL", "angels").ok());  // the same keys again
  EXPECT_EQ(pairs(), std::vector<std::string>{"The Beatles: Yesterday / Yesterdya"});
  EXPECT_EQ(query_texts(db_.conn, "SELECT COUNT(*) FROM near_dupe_dismissals"), std::vector<std::string>{"1"});
}

TEST_F(NearDuplicates, TheReportCountsEveryPairAndListsTwoHundred) {
  for (int i = 0; i < 250; ++i) {
    add(fmt::format("Artist {}", i), "Angel");
    add(fmt::format("Artist {}", i), "Angels");
  }
  auto report = find_near_duplicates(db_.conn);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->total, 250u);
  EXPECT_EQ(report->pairs.size(), 200u);
  EXPECT_EQ(report->pairs[0].artist, "Artist 0");
  EXPECT_EQ(report->pairs[1].artist, "Artist 1");
  EXPECT_EQ(report->pairs[2].artist, "Artist 10");  // byte order
}

TEST_F(NearDuplicates, AMergeCommitsThenRenamesAndCollectsFailures) {
  add("Enya", "Angel", true);
  add("Enya", "Angels", true);
  add("Enya", "Angles", false);  // its file is gone
  const std::optional<std::string> root = library_.string();

  auto refused = merge_near_duplicate(db_.conn, {1, 2}, " ", "Angel", true, root);
  EXPECT_EQ(refused.error(), "Artist and title are both required");
  auto unknown = merge_near_duplicate(db_.conn, {1, 99}, "Enya", "Angel", true, root);
  EXPECT_EQ(unknown.error(), "Database error: Query returned no rows");
  EXPECT_EQ(query_texts(db_.conn, "SELECT title FROM songs ORDER BY id"),
            (std::vector<std::string>{"Angel", "Angels", "Angles"}))
      << "a failed merge changes nothing";

  auto merged = merge_near_duplicate(db_.conn, {1, 2, 3, 2}, " Enya ", " Angel ", true, root);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(retitle_report_json(*merged).dump(),
            fmt::format(R"({{"retitled":4,"renamed":3,"rename_errors":["I/O error: File not found on disk: {}"]}})",
                        (library_ / "f3/Enya - Angles 3.zip").string()))
      << "the second rename of song 2 finds the convention's name in place";
  EXPECT_EQ(query_texts(db_.conn, "SELECT artist || '|' || title || '|' || is_manual_meta || '|' || version_group_id || "
                                  "'|' || filepath FROM songs ORDER BY id"),
            (std::vector<std::string>{"Enya|Angel|1|1|f1/Enya - Angel.zip", "Enya|Angel|1|1|f2/Enya - Angel.zip",
                                      "Enya|Angel|1|1|f3/Enya - Angles 3.zip"}));
  EXPECT_TRUE(fs::exists(library_ / "f2/Enya - Angel.zip"));
  EXPECT_TRUE(pairs().empty());

  auto kept = merge_near_duplicate(db_.conn, {}, "Enya", "Angel", true, root);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->retitled, 0u);
}

TEST_F(NearDuplicates, ArtistVariantsClusterBySpellingKey) {
  for (int i = 0; i < 3; ++i) add("The Beatles", fmt::format("Song {}", i));
  add("Beatles, The", "Help");
  add("beatles", "Help");
  add("BEATLES!", "Help");
  add("Beatles,The", "Help");   // no space after the comma: another key
  add("The\tBeatles", "Help");  // only "the " with a space is dropped
  for (int i = 0; i < 5; ++i) add("AC/DC", fmt::format("T{}", i));
  for (int i = 0; i < 5; ++i) add("ACDC", fmt::format("U{}", i));
  add("!!!", "A");
  add(", The", "B");
  auto report = find_artist_variants(db_.conn);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(artist_variants_json(*report).dump(),
            R"({"total":2,"clusters":[{"variants":[["AC/DC",5],["ACDC",5]]},)"
            R"({"variants":[["The Beatles",3],["BEATLES!",1],["Beatles, The",1],["beatles",1]]}]})");
}

TEST_F(NearDuplicates, AnArtistRenameRewritesKeysAndRegroups) {
  add("Queen", "Hello", true);
  add("Queen ", "Hello", true);  // trailing space: another spelling
  add(" Queen", "Hello", false);
  const std::optional<std::string> root = library_.string();
  EXPECT_EQ(rename_artist(db_.conn, "Queen ", " \t", true, root).error(), "Canonical artist name is required");

  auto renamed = rename_artist(db_.conn, " Queen", "  Queen  ", false, root);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(retitle_report_json(*renamed).dump(), R"({"retitled":1,"renamed":0,"rename_errors":[]})");
  renamed = rename_artist(db_.conn, "Queen ", "Queen", true, root);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->renamed, 1u);
  EXPECT_EQ(query_texts(db_.conn, "SELECT '[' || artist || ']' || is_manual_meta || version_group_id || "
                                  "is_default_version FROM songs ORDER BY id"),
            (std::vector<std::string>{"[Queen]011", "[Queen]110", "[Queen]110"}));
  EXPECT_TRUE(fs::exists(library_ / "f2/Queen - Hello.zip"));
  EXPECT_EQ(rename_artist(db_.conn, "Nobody", "X", true, root)->retitled, 0u);
}

// Files are renamed only after the commit: without the library folder both retitles are
// refused before they change anything, unless the files are to stay as they are.
TEST_F(NearDuplicates, WithoutALibraryFolderARetitleThatRenamesFilesChangesNothing) {
  add("Enya", "Angel", true);
  add("Enya", "Angels", true);
  const std::string before = "SELECT artist || '|' || title || '|' || is_manual_meta || '|' || filepath FROM songs";
  const std::vector<std::string> untouched = query_texts(db_.conn, before);
  struct Case {
    const char* what;
    std::function<Result<RetitleReport>(bool rename_files)> retitle;
  } cases[] = {
      {"merge", [&](bool rename) { return merge_near_duplicate(db_.conn, {1, 2}, "Enya", "Angel", rename, {}); }},
      {"artist rename", [&](bool rename) { return rename_artist(db_.conn, "Enya", "ENYA", rename, {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<RetitleReport> refused = c.retitle(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No karaoke library folder is set");
    EXPECT_EQ(query_texts(db_.conn, before), untouched);
    EXPECT_TRUE(fs::exists(library_ / "f1/Enya - Angel 1.zip"));
  }
  Result<RetitleReport> kept_files = rename_artist(db_.conn, "Enya", "ENYA", false, {});
  ASSERT_TRUE(kept_files.ok()) << kept_files.error();
  EXPECT_EQ(kept_files->retitled, 2u);
}

}  // namespace
}  // namespace tunevane::catalog
