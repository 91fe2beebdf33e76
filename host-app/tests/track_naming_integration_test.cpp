// Track names: the cleaning of artist and title, the numbers, names that fit a file
// name, and a renamed track whose package is renamed and retitled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "catalog/schema.hpp"
#include "common/text.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stems/track_naming.hpp"
#include "zip_fixtures.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(TrackNames, ArtistAndTitleAreCleanedForFileNames) {
  // Forbidden and control characters are dropped without a blank in their place, while a no-break
  // space becomes a plain blank. Runs of blanks shrink to one, and dots are stripped at the end
  // but not at the start. A part made only of such characters comes out empty.
  const std::pair<std::string, std::string> cases[] = {
      {"A/B", "AB"},
      {"Why?", "Why"},
      {"Dr. No... ", "Dr. No"},
      {"A\tB", "AB"},
      {"A\nB", "AB"},
      {"  two  blanks  ", "two blanks"},
      {"no\u00a0break", "no break"},
      {"*\"<>:|\\ Kept, & (this) - 'too' \u00e9\u00df", "Kept, & (this) - 'too' \u00e9\u00df"},
      {"c1\u0085control\u007f", "c1control"},
      {"...", ""},
      {"?? / \t", ""},
      {".lead", ".lead"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name_part(in), out) << in;
  // Four digits are a minimum width, not a limit: 12345 is written in full.
  EXPECT_EQ(format_saved_name(7, "Ann", "Song"), "QB-0007 - Ann - Song");
  EXPECT_EQ(format_saved_name(12345, "Ann", "Song"), "QB-12345 - Ann - Song");
  EXPECT_EQ(track_code(7), "QB-0007");
  EXPECT_EQ(track_code(12345), "QB-12345");
}

// 255 bytes is the usual limit for one file name, and the count is in bytes, not characters. Here
// the artist has 200 bytes and the title 300, so both must give way.
TEST(TrackNames, LongNamesAreCutToFitOneFileName) {
  std::string artist;
  for (int i = 0; i < 100; ++i) artist += "\u00e9";  // two bytes each
  const std::string title(300, 't');
  auto [a, t] = fit_name_parts(7, artist, title);
  const std::string file = package_file_name(7, a, t);
  EXPECT_LE(file.size(), 255u);
  // An artist of two-byte characters can't always fill the last byte, so the name may end slightly
  // under the limit. With one-byte letters to cut, as in the "Ann" case below, it must be exactly
  // 255.
  EXPECT_GE(file.size(), 253u);
  EXPECT_TRUE(is_valid_utf8(a)) << "cut at a character boundary";
  // Only the end may be cut, so what is left is still a prefix of the artist.
  EXPECT_TRUE(artist.starts_with(a));
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(t.empty());
  auto [short_a, short_t] = fit_name_parts(7, "Ann", title);
  EXPECT_EQ(short_a, "Ann") << "a short part keeps all it has";
  EXPECT_EQ(package_file_name(7, short_a, short_t).size(), 255u);
  auto [same_a, same_t] = fit_name_parts(7, "Ann", "Song");
  EXPECT_EQ(same_a + "|" + same_t, "Ann|Song");
}

class TrackNamingTest : public StemAppTest {};

TEST_F(TrackNamingTest, NumbersAreGivenOnceAndKept) {
  EXPECT_EQ(call_ok(*app_, "qb_track_meta"), json::object());
  EXPECT_EQ(call_ok(*app_, "qb_set_track_meta", {{"jobId", "a"}, {"artist", "A/B"}, {"title", "Why?"}}),
            json({{"seq", 1}, {"name", "QB-0001 - AB - Why"}}));
  EXPECT_EQ(call_ok(*app_, "qb_set_track_meta", {{"jobId", "b"}, {"artist", "C"}, {"title", "D"}})["seq"], 2);
  // Job "a" keeps number 1 although "b" has taken 2 since; only the name changes.
  EXPECT_EQ(call_ok(*app_, "qb_set_track_meta", {{"jobId", "a"}, {"artist", "E"}, {"title", "F"}}),
            json({{"seq", 1}, {"name", "QB-0001 - E - F"}}));
  // The check is made on the cleaned title, and "..." cleans to nothing. The refusal uses up no
  // number, as the next call for "c" gets 3.
  EXPECT_EQ(call_error(*app_, "qb_set_track_meta", {{"jobId", "c"}, {"artist", "G"}, {"title", "..."}}),
            "Artist and title are both required");
  std::string long_title(400, 'x');
  json named = call_ok(*app_, "qb_set_track_meta", {{"jobId", "c"}, {"artist", "G"}, {"title", long_title}});
  EXPECT_EQ(named["seq"], 3);
  // The 4 is for ".zip", which the returned name leaves out.
  EXPECT_EQ(named["name"].get<std::string>().size() + 4, 255u);
  json meta = call_ok(*app_, "qb_track_meta");
  EXPECT_EQ(meta["a"], json({{"seq", 1}, {"artist", "E"}, {"title", "F"}}));
  // "QB-0003 - G - " is 14 bytes, so the stored title has 255 - 4 - 14 = 237 of its 400 letters.
  EXPECT_EQ(meta["c"]["title"].get<std::string>().size() + 4 + 14, 255u) << "the stored row keeps the cut name";
}

TEST_F(TrackNamingTest, JobsNamedAtOnceNeverShareANumber) {
  auto db = app_->states().get<DbState>();
  auto watcher = app_->states().get<LibraryWatcherState>();
  std::vector<std::thread> threads;
  std::vector<int64_t> seqs(12);
  for (size_t i = 0; i < seqs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds as every thread is joined before the test returns.
    threads.emplace_back([&, i] {
      // The function passed here runs its work at once on the calling thread.
      NamingContext ctx{app_->secrets(), fake_.service(), [](std::function<void()> f) { f(); }, nullptr};
      auto named = name_new_track(ctx, fmt::format("job-{}", i), "A", "T", *db, *watcher);
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed. A failed call leaves -1, which sorts first and breaks the comparison with 1.
      seqs[i] = named.ok() ? named->at("seq").get<int64_t>() : -1;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(seqs.begin(), seqs.end());
  // Threads may finish in any order, so the sorted numbers are compared: 1 to 12 with no gap and
  // no repeat.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
}

TEST_F(TrackNamingTest, RenamingASavedTrackRenamesAndRetitlesItsPackage) {
  set_key("k");
  const fs::path library = dir_ / "library";
  set_library(library);
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "j"}, {"artist", "Ann"}, {"title", "Song"}});
  const fs::path old_path = library / "Quillbox" / "QB-0001 - Ann - Song.zip";
  // The members don't bear the package's name at first, so their renaming can be seen.
  make_zip(old_path, {{"Song.cdg", "OLDCDG"}, {"Song.mp3", "mp3"}});
  {
    auto conn = catalog::open_catalog_db((data_dir() / "karaoke_catalog.db").string());
    ASSERT_TRUE(conn.ok());
    // Setting the saved name by hand makes the track count as saved without running a real save.
    // The block closes this connection before the next command.
    ASSERT_TRUE(conn->exec("UPDATE qb_track_meta SET saved_name = 'QB-0001 - Ann - Song.zip'").ok());
  }
  fake_.script({{"POST /api/retitle", {text_answer(200, "NEWCDG")}}});
  // The colon is dropped by the cleaning, and the cleaned title is used for the file, its members
  // and the request alike.
  EXPECT_EQ(call_ok(*app_, "qb_set_track_meta", {{"jobId", "j"}, {"artist", "Ann"}, {"title", "Better: Song"}})["name"],
            "QB-0001 - Ann - Better Song");
  const fs::path new_path = library / "Quillbox" / "QB-0001 - Ann - Better Song.zip";
  EXPECT_FALSE(fs::exists(old_path));
  ASSERT_TRUE(fs::exists(new_path));
  // The retitle runs in the background; its rewrite replaces the file in one rename.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The file has its new name when the command returns, but its members only change with the later
  // rewrite, so the first member's name shows when that is done. After the deadline the loop ends
  // and the comparison below fails.
  while (zip_names(new_path).front() != "QB-0001 - Ann - Better Song.cdg" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // The graphics are replaced by the scripted answer, while the mp3 keeps its bytes and only
  // changes its name.
  EXPECT_EQ(zip_members(new_path), (MemberList{{"QB-0001 - Ann - Better Song.cdg", hex("NEWCDG")},
                                              {"QB-0001 - Ann - Better Song.mp3", hex("mp3")}}));
  auto sent = fake_.requests_to("POST", "/api/retitle").at(0);
  EXPECT_EQ(sent["query"], "artist=Ann&title=Better+Song&code=QB-0001");

  // A file that already bears the new name is never replaced.
  write_file(library / "Quillbox" / "QB-0001 - Ann - Other.zip", "someone else's");
  // The error names the current path, and both files must be left as they were.
  EXPECT_TRUE(call_error(*app_, "qb_set_track_meta", {{"jobId", "j"}, {"artist", "Ann"}, {"title", "Other"}})
                  .starts_with("Could not rename " + new_path.string()));
  EXPECT_EQ(read_file(library / "Quillbox" / "QB-0001 - Ann - Other.zip"), "someone else's");
  EXPECT_TRUE(fs::exists(new_path));
}

}  // namespace
}  // namespace tunevane::app::testing
