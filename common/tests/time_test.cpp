/*
 * Checks UTC instants against their RFC 3339 text in both directions, then the date and hour
 * labels made in local time. Instants built from calendar fields by `at` are compared with what
 * the writer gives or the reader returns. A read yields a result that is tested with `ok()` before
 * its value is used. Only the label test leans on process state, so its fixture swaps the TZ
 * variable and puts it back.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tunevane {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(Time, WritesTheFewestFractionDigitsThatHoldTheInstant) {
  struct Case {
    UtcTime t;
    const char* z;
  };
  // Fractions grow in steps of three digits: 120000000 ns fits in three and gives .120, while
  // 123400000 ns needs a fourth and so gets six, .123400. The 1969 row lies 1 ms before the epoch,
  // where the count is negative and the second must round down, not towards zero.
  const Case cases[] = {
      {at(2024, 5, 1, 21, 7, 9), "2024-05-01T21:07:09Z"},
      {at(2024, 5, 1, 21, 7, 9, 120000000), "2024-05-01T21:07:09.120Z"},
      {at(2024, 5, 1, 21, 7, 9, 123400000), "2024-05-01T21:07:09.123400Z"},
      {at(2024, 5, 1, 21, 7, 9, 1000), "2024-05-01T21:07:09.000001Z"},
      {at(2024, 5, 1, 21, 7, 9, 1), "2024-05-01T21:07:09.000000001Z"},
      {at(1969, 12, 31, 23, 59, 59, 999000000), "1969-12-31T23:59:59.999Z"},
      {at(1700, 2, 28, 12, 0, 0), "1700-02-28T12:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.z);
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back.ok()) << c.z << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.z;
  }
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 0, 0, 0, 5000000), UtcDesignator::NumericOffset),
            "2024-05-01T00:00:00.005+00:00");
}

TEST(Time, InstantsAtTheEndsOfTheRangeWriteAndReadBack) {
  for (UtcTime t : {UtcTime::min(), UtcTime::max(), UtcTime::min() + nanoseconds(1), UtcTime::max() - hours(12)}) {
    std::string text = format_rfc3339(t);
    // Each of the four instants has a fraction that needs all nine digits, so each text is 30
    // characters long.
    EXPECT_EQ(text.size(), std::string("2262-04-11T23:47:16.854775807Z").size()) << text;
  }
  EXPECT_EQ(format_rfc3339(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(UtcTime::min()), "1677-09-21T00:12:43.145224192Z");
  // What the reader accepts, the writer writes and the reader takes back unchanged.
  for (const char* text : {"2262-04-11T23:47:15Z", "1677-09-21T00:12:45Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), text);
  }
}

TEST(Time, FixedFractionDigitsTruncate) {
  // Rounding would show here: with no digits the second would become 06, and with three the
  // fraction would become .988.
  UtcTime t = at(2023, 1, 2, 3, 4, 5, 987654321);
  EXPECT_EQ(format_rfc3339_fixed(t, 0), "2023-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_fixed(t, 3), "2023-01-02T03:04:05.987Z");
  EXPECT_EQ(format_rfc3339_fixed(t, 6), "2023-01-02T03:04:05.987654Z");
  EXPECT_EQ(format_rfc3339_fixed(t, 9, UtcDesignator::NumericOffset), "2023-01-02T03:04:05.987654321+00:00");
}

TEST(Time, ReadsOffsetsSeparatorsAndLongFractions) {
  // Offsets are subtracted to reach UTC: 09:30 at +02:00 and 02:00 at -05:30 are both 07:30. The
  // tenth fraction digit, 0.9 ns, is dropped and not rounded up.
  const UtcTime expected = at(2024, 3, 10, 7, 30, 0, 500000000);
  for (const char* text : {"2024-03-10T07:30:00.5Z", "2024-03-10t07:30:00.500z", "2024-03-10 07:30:00.5UTC",
                           "2024-03-10T07:30:00.5utc", "2024-03-10T09:30:00.5+02:00",
                           "2024-03-10T02:00:00.5-05:30", "2024-03-10T07:30:00.5000000009Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error();
    EXPECT_EQ(*t, expected) << text;
  }
}

TEST(Time, RefusesMalformedText) {
  // The year 9999 text is well formed, but a signed 64-bit nanosecond count ends in 2262, so it
  // has to be refused and not wrapped.
  for (const char* text : {"", "2024-03-10", "2024-03-10T07:30:00", "2024-03-10T07:30Z", "2024-13-10T07:30:00Z",
                           "2024-02-30T07:30:00Z", "2024-03-10T24:00:00Z", "2024-03-10T07:30:00.Z",
                           "2024-03-10T07:30:00+0200", "2024-03-10T07:30:00Z ", "12024-03-10T07:30:00Z",
                           "2024-03-10X07:30:00Z", "9999-12-31T23:59:59Z", "+10000-01-01T00:00:00Z"}) {
    auto t = parse_rfc3339(text);
    EXPECT_FALSE(t.ok()) << text;
    if (!t.ok()) {
      EXPECT_NE(t.error().find("RFC 3339"), std::string::npos);
    }
  }
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // The text is copied because the setenv below may invalidate the pointer from getenv.
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTime, DateAndHourLabelsFollowTheLocalZone) {
  // 02:30 UTC on 2 May is 22:30 of 1 May in New York (daylight time, UTC-4).
  UtcTime t = at(2024, 5, 2, 2, 30, 0);
  EXPECT_EQ(local_date_label(t), "2024-05-01");
  EXPECT_EQ(local_hour_label(t), "22:00");
  // In January the zone is UTC-5.
  EXPECT_EQ(local_hour_label(at(2024, 1, 15, 2, 59, 59)), "21:00");
  // The UTC format must ignore the New York setting, so the hour stays 02 and the day stays the
  // 2nd.
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20240502-023000");
}

}  // namespace
}  // namespace tunevane
