// The shared small answers of the rotation commands.
#include "host-app/line_answers.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tunevane::app {
namespace {

using rotation::LineSong;
using rotation::RequestId;
using rotation::SongId;

// Checks the small helpers that turn a command's result into JSON or error text, and those that
// list the songs a show has already taken. Ids are parsed from the text song_key gives for artist
// and title, so the keys of the file map and the ids queued or logged in the show agree.
SongId id_of(const char* artist, const char* title) { return SongId(*Uuid::parse(song_key(artist, title))); }

TEST(LineAnswers, PercentAndAlternation) {
  // uint8_t is a character type in C++, so the value must be written as a number: 100 gives "100",
  // not the letter d.
  EXPECT_EQ(percent_result_json(Result<uint8_t>(uint8_t{100})).json_text().text, "100");
  EXPECT_EQ(percent_result_json(Result<uint8_t>(uint8_t{0})).json_text().text, "0");
  EXPECT_EQ(percent_result_json(Result<uint8_t>(Error{"no"})).error_text(), "no");
  EXPECT_EQ(alternation_result_json(rotation::Alternation{3, false}).json_text().text,
            R"({"ratio":3,"new_per_returning":false})");
  EXPECT_EQ(alternation_result_json(Result<rotation::Alternation>(Error{"bad ratio"})).error_text(), "bad ratio");
}

TEST(LineAnswers, TakenSongKeys) {
  const SongId queen = id_of("Queen", "Bohemian Rhapsody");
  const SongId abba = id_of("ABBA", "Waterloo");
  const SongId toto = id_of("Toto", "Africa");
  const SongId missing = id_of("No", "File");
  std::map<std::string, SongFileInfo> files{
      {queen.to_string(), {"q.zip", "  Bohemian RHAPSODY ", " QUEEN\t"}},
      {abba.to_string(), {"a.zip", "Waterloo", "ABBA"}},
      {toto.to_string(), {"t.zip", "Africa", "Toto"}},
  };
  // The key is built from the file's own tags, trimmed and lowercased, artist first: " QUEEN\t"
  // and "  Bohemian RHAPSODY " give "queen - bohemian rhapsody".
  EXPECT_EQ(taken_song_keys(files, queen), "queen - bohemian rhapsody");
  EXPECT_EQ(taken_song_keys(files, missing), std::nullopt);

  rotation::LineShow show;
  show.performed_log.entries.push_back({abba, {}, UtcTime{}, 0});
  const auto singer = show.add_singer("Ann").singer;
  ASSERT_TRUE(show.line.queue_song(singer, LineSong{RequestId::random(), queen, "q"}).ok());
  ASSERT_TRUE(show.line.queue_song(singer, LineSong{RequestId::random(), missing, "m"}).ok());
  ASSERT_TRUE(show.line.queue_song(singer, LineSong{RequestId::random(), toto, "t"}).ok());
  ASSERT_TRUE(show.line.start_turn().ok());  // Queen is being sung
  // Sung songs come first, then waiting ones, then the one being sung. The song without a file
  // entry adds no key.
  EXPECT_EQ(collect_taken_song_keys(show, files),
            (std::vector<std::string>{"abba - waterloo", "toto - africa", "queen - bohemian rhapsody"}));
}

}  // namespace
}  // namespace tunevane::app
