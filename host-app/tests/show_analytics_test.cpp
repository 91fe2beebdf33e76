// The live show's statistics from a show built by hand, under a fixed time zone: counts
// and waits from the line, every tally from the performed log, the ranking ties, the
// applause ceiling, and the hours of a show that runs past midnight.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "host-app/show/show_analytics.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::LineShow;
using rotation::SingerId;
using rotation::SongId;

// The result is dereferenced unchecked, so each text passed in must be a well-formed RFC 3339
// time.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// The line and the performed log are filled separately here: queue() puts songs in the line,
// performed() writes log entries without any turn being started or completed. A test can therefore
// give the log singers and songs the show has never held.
class ShowAnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    // nullopt records that TZ was not set at all, which is different from set but empty.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  // An unset TZ is removed again rather than set to an empty text, and tzset makes the C library
  // take up the restored zone, so later tests in the same process do not run on New York time.
  void TearDown() override {
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // Returns the song's fresh random id so that a test can log the same song as performed or give
  // it a duration. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  SongId queue(const SingerId& singer, const std::string& label) {
    rotation::LineSong song{rotation::RequestId::random(), SongId::random(), label};
    EXPECT_TRUE(show_.line.queue_song(singer, song).ok());
    return song.song_id;
  }
  // Entries are appended in call order, whatever their times, and the performances list is
  // expected in that same order.
  void performed(const SongId& song, std::vector<SingerId> singers, const char* when, uint32_t applause) {
    show_.performed_log.entries.push_back({song, std::move(singers), at(when), applause});
  }
  // The clock is fixed at a quarter second past 07:00 UTC so that generated_at is predictable and
  // shows its fraction.
  json analytics(const rotation::SongDurationLookup& durations = {}) {
    return json::parse(write_show_analytics(show_, files_, durations, 0, at("2026-01-10T07:00:00.25Z")));
  }

  std::optional<std::string> saved_tz_;
  LineShow show_;
  std::map<std::string, SongFileInfo> files_;
};

// The raw text is compared, not parsed JSON, so the order of the keys and the form 0.0 are held
// too. With no requests the completion rate is 0.0 instead of a division by zero, while the mean
// wait and the peak hour are null.
TEST_F(ShowAnalyticsTest, AFreshShowIsAllZerosAndNulls) {
  EXPECT_EQ(write_show_analytics(show_, files_, {}, 0, at("2026-01-10T07:00:00Z")),
            R"({"generated_at":"2026-01-10T07:00:00+00:00","summary":{"total_singers":0,"active_singers":0,)"
            R"("paused_singers":0,"songs_completed":0,"queued_requests":0,"total_requests":0,"completion_rate":0.0,)"
            R"("average_wait_secs":null,"peak_hour":null,"solo_songs_completed":0,"group_songs_completed":0,)"
            R"("total_applause":0},"top_singers":[],"top_songs":[],"hourly":[],"performances":[]})");
}

// Three waiting songs and one on stage with two sung: 4 queued of 6. The slot on stage
// waits 0 and is left out of the mean; the paused singer counts no time of his own.
TEST_F(ShowAnalyticsTest, TheLineGivesCountsWaitsAndPauses) {
  const SingerId ann = show_.add_singer("Ann").singer;
  const SingerId bob = show_.add_singer("Bob").singer;
  const SingerId cy = show_.add_singer("Cy").singer;
  const SongId ann_song = queue(ann, "A - One");
  queue(ann, "A - Two");
  const SongId bob_song = queue(bob, "B - One");
  queue(cy, "C - One");
  // Ann's first song goes on stage and still counts as queued: with her second song, Bob's and
  // Cy's that makes 4.
  ASSERT_TRUE(show_.line.start_turn().ok());
  ASSERT_TRUE(show_.pause(cy, at("2026-01-10T02:00:00Z")).ok());
  performed(ann_song, {ann}, "2026-01-10T01:00:00Z", 1);
  performed(bob_song, {bob}, "2026-01-10T01:05:00Z", 2);
  // Bob waits out Ann's 240 seconds, and Cy waits 240 + 241 = 481. The odd 241 is needed to land
  // the mean on a half: (240 + 481) / 2 = 360.5, which rounding to even would turn into 360. Songs
  // without a duration return nullopt.
  const json summary = analytics([&](const std::string& id) -> std::optional<double> {
    if (id == ann_song.to_string()) return 240.0;
    if (id == bob_song.to_string()) return 241.0;
    return std::nullopt;
  })["summary"];
  EXPECT_EQ(summary["total_singers"], 3);
  EXPECT_EQ(summary["paused_singers"], 1);
  EXPECT_EQ(summary["active_singers"], 2);
  EXPECT_EQ(summary["queued_requests"], 4);
  // The two logged performances are added to the 4 queued songs, and the same 6 is the divisor of
  // the completion rate.
  EXPECT_EQ(summary["total_requests"], 6);
  EXPECT_DOUBLE_EQ(summary["completion_rate"].get<double>(), 2.0 / 6.0);
  EXPECT_EQ(summary["average_wait_secs"], 361) << "waits 0, 240 and 481: 360.5 rounds away from zero";
}

TEST_F(ShowAnalyticsTest, PerformancesAreTalliedRankedAndBucketedByLocalHour) {
  const SingerId ann = show_.add_singer("ann").singer;
  const SingerId bob = show_.add_singer("Bob").singer;
  // These two ids are never added to the show, so no name can be found for them.
  const SingerId gone1 = SingerId::random();
  const SingerId gone2 = SingerId::random();
  const SongId hello = SongId::random();
  const SongId vogue = SongId::random();
  // This song gets no entry in files_, which is what leads to the "Unknown Song" title and the
  // blank artist below.
  const SongId lost = SongId::random();
  files_[hello.to_string()] = {"Adele - Hello.zip", "Hello", "Adele"};
  files_[vogue.to_string()] = {"Madonna - Vogue.zip", "Vogue", "Madonna"};
  // New York in January is UTC-5: 02:10 UTC is 21:10 on the evening before.
  performed(hello, {ann, bob}, "2026-01-10T02:10:00Z", 10);    // 21:00, a duet
  performed(vogue, {bob}, "2026-01-10T02:40:00Z", 0);          // 21:00
  performed(hello, {bob}, "2026-01-10T03:30:00Z", 0);          // 22:00
  // Half a second before local midnight: rounding up to a whole second would move this song into
  // the 00:00 bucket.
  performed(vogue, {ann}, "2026-01-10T04:59:59.5Z", 0);        // 23:00
  // Logged after a song with a later time, so a list sorted by time would put rows 3 and 4 the
  // other way round.
  performed(lost, {gone1, gone2}, "2026-01-10T04:10:00Z", 0);  // 23:00
  performed(vogue, {ann}, "2026-01-10T05:20:00Z", 0);          // 00:00
  performed(lost, {}, "2026-01-10T05:30:00Z", 0);              // 00:00
  performed(lost, {}, "2026-01-10T06:05:00.000001Z", std::numeric_limits<uint32_t>::max());  // 01:00
  const json a = analytics();

  EXPECT_EQ(a["generated_at"], "2026-01-10T07:00:00.250+00:00");
  const json& s = a["summary"];
  // Ann, Bob and the two singers known only from the log. The test above counts Cy, who never
  // performed, so both sources feed this number.
  EXPECT_EQ(s["total_singers"], 4);
  EXPECT_EQ(s["songs_completed"], 8);
  EXPECT_EQ(s["solo_songs_completed"], 6) << "no singers at all counts as solo";
  EXPECT_EQ(s["group_songs_completed"], 2);
  // 10 + 4294967295 would wrap round to 9 in 32 bits; the total stays at the largest value
  // instead.
  EXPECT_EQ(s["total_applause"], std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s["peak_hour"], "23:00") << "21:00, 23:00 and 00:00 tie; the last in label order wins";
  // Buckets are sorted by label, not by the course of the night, so the hours after midnight come
  // first. Hours without a song have no bucket.
  EXPECT_EQ(a["hourly"], json::parse(R"([{"hour_label":"00:00","performances":2},{"hour_label":"01:00","performances":1},
      {"hour_label":"21:00","performances":2},{"hour_label":"22:00","performances":1},
      {"hour_label":"23:00","performances":2}])"));

  // Bob and ann tie on songs and applause: the byte order of the names puts Bob first.
  const json& singers = a["top_singers"];
  ASSERT_EQ(singers.size(), 4u);
  // The duet gives its full 10 applause to both singers, and counts for each as a song and as a
  // group song. 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_EQ(singers[0], json::parse(R"({"singer_id":")" + bob.to_string() +
                                    R"(","name":"Bob","songs_completed":3,"group_songs_completed":1,"applause":10})"));
  EXPECT_EQ(singers[1], json::parse(R"({"singer_id":")" + ann.to_string() +
                                    R"(","name":"ann","songs_completed":3,"group_songs_completed":1,"applause":10})"));
  // Both have one song and the same name, so the test does not say which comes first.
  EXPECT_EQ(singers[2]["name"], "Unknown");
  EXPECT_EQ(singers[3]["name"], "Unknown");

  // Three times each: the applause ranks the lost song above Vogue.
  const json& songs = a["top_songs"];
  ASSERT_EQ(songs.size(), 3u);
  // Two different unnamed singers sang this song, yet "Unknown" appears once because the names are
  // listed without repeats.
  EXPECT_EQ(songs[0], json::parse(R"({"song_id":")" + lost.to_string() +
                                  R"(","song_title":"Unknown Song","song_artist":"","times_sung":3,)"
                                  R"("last_performed":"2026-01-10T06:05:00.000001+00:00","singer_names":["Unknown"],)"
                                  R"("applause":4294967295})"));
  EXPECT_EQ(songs[1]["song_title"], "Vogue");
  EXPECT_EQ(songs[1]["last_performed"], "2026-01-10T05:20:00+00:00");
  // Singers stand in the order they first sang the song: Bob at 02:40, then ann, whose second time
  // adds nothing. Hello has ann first for the same reason.
  EXPECT_EQ(songs[1]["singer_names"], json::parse(R"(["Bob","ann"])"));
  EXPECT_EQ(songs[2]["song_title"], "Hello");
  EXPECT_EQ(songs[2]["times_sung"], 2);
  EXPECT_EQ(songs[2]["singer_names"], json::parse(R"(["ann","Bob"])"));

  const json& rows = a["performances"];
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], json::parse(R"({"performed_at":"2026-01-10T02:10:00+00:00","singer_names":["ann","Bob"],)"
                                 R"("song_title":"Hello","song_artist":"Adele","is_group":true,"applause":10})"));
  // Half a second is written with three digits, while the microsecond above needs six.
  EXPECT_EQ(rows[3]["performed_at"], "2026-01-10T04:59:59.500+00:00");
  // A performance row keeps one name for each singer, so the repeated "Unknown" stays here, unlike
  // in the song ranking.
  EXPECT_EQ(rows[4]["singer_names"], json::parse(R"(["Unknown","Unknown"])"));
  EXPECT_EQ(rows[6]["singer_names"], json::array());
}

}  // namespace
}  // namespace tunevane::app
