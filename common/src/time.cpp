/*
 * Converts between UTC time points in nanoseconds and text. Writing splits a time into whole
 * seconds and a fraction that is never negative, so that times before 1970 come out right. Parsing
 * moves one cursor from left to right through date, time, fraction and offset, and returns an
 * Error quoting the input at the first thing that does not fit. The strftime functions work in
 * whole seconds, in UTC or in the local zone.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace tunevane {
namespace {

using namespace std::chrono;

// Leaves out untouched unless all n characters exist and are digits. The callers ask for at most
// six, which an int holds.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Whole seconds and days are taken in second units: converting a day back to nanoseconds
// would overflow within a day of the ends of the 64-bit range.
std::string date_and_time(UtcTime t) {
  // Rounds down, not towards zero: one nanosecond before 1970 belongs to 23:59:59 of the day
  // before.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{secs - day};
  int y = static_cast<int>(ymd.year());
  std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

int64_t sub_second_nanos(UtcTime t) {
  int64_t r = t.time_since_epoch().count() % 1000000000;
  // The remainder takes the sign of the count: -1 becomes 999999999, which goes with the second
  // rounded down.
  return r < 0 ? r + 1000000000 : r;
}

std::string_view designator_text(UtcDesignator d) { return d == UtcDesignator::Z ? "Z" : "+00:00"; }

std::string format_tm(const std::tm& tm, const char* strftime_format) {
  char buf[256];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

Error bad_time(std::string_view text) { return Error{fmt::format("invalid RFC 3339 date-time: \"{}\"", text)}; }

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(UtcTime t, UtcDesignator designator) {
  int64_t ns = sub_second_nanos(t);
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns is written .120,
  // and 1,500 ns needs all nine, .000001500.
  int digits = ns == 0 ? 0 : ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
  return format_rfc3339_fixed(t, digits, designator);
}

std::string format_rfc3339_fixed(UtcTime t, int fraction_digits, UtcDesignator designator) {
  std::string out = date_and_time(t);
  int64_t ns = sub_second_nanos(t);
  switch (fraction_digits) {
    // The fraction is cut, not rounded, so 999,999,999 ns gives .999 and never carries into the
    // seconds.
    case 3: out += fmt::format(".{:03}", ns / 1000000); break;
    case 6: out += fmt::format(".{:06}", ns / 1000); break;
    case 9: out += fmt::format(".{:09}", ns); break;
    default: break;
  }
  out += designator_text(designator);
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  std::string_view s = text;
  int sign = 1;
  size_t p = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    p = 1;
  }
  size_t year_len = 0;
  while (p + year_len < s.size() && std::isdigit(static_cast<unsigned char>(s[p + year_len]))) ++year_len;
  // A year of five or six digits needs a sign: "+12024" passes here, "12024" does not.
  if (year_len < 4 || (year_len > 4 && p == 0) || year_len > 6) return bad_time(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  digits(s, p, year_len, y);
  p += year_len;
  // The tests run in this order because each one makes sure that the positions read by the next
  // exist.
  if (p >= s.size() || s[p] != '-' || !digits(s, p + 1, 2, mo) || p + 3 >= s.size() || s[p + 3] != '-' ||
      !digits(s, p + 4, 2, d))
    return bad_time(text);
  p += 6;
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return bad_time(text);
  ++p;
  if (!digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mi) ||
      p + 5 >= s.size() || s[p + 5] != ':' || !digits(s, p + 6, 2, sec))
    return bad_time(text);
  p += 8;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t n = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up below: .5
      // becomes 500,000,000.
      if (n < 9) nanos = nanos * 10 + (s[p] - '0');
      ++n;
      ++p;
    }
    // A point must have at least one digit after it.
    if (n == 0) return bad_time(text);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // A leap second (60) is accepted as the last instant of its minute's 59th second.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return bad_time(text);
  year_month_day ymd{year{sign * y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month lacks, such as 30 February.
  if (!ymd.ok()) return bad_time(text);
  int offset_minutes = 0;
  std::string_view rest = s.substr(p);
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 3 && std::tolower(static_cast<unsigned char>(rest[0])) == 'u' &&
             std::tolower(static_cast<unsigned char>(rest[1])) == 't' &&
             std::tolower(static_cast<unsigned char>(rest[2])) == 'c') {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om) || oh > 23 || om > 59) return bad_time(text);
    // -05:30 becomes -330 minutes.
    offset_minutes = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return bad_time(text);
  }
  if (sec == 60) {
    sec = 59;
    nanos = 999999999;
  }
  // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC. Counting in seconds leaves room for six-digit years until the range is checked.
  sys_seconds whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes);
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Must come before the conversion to nanoseconds, which could overflow. The second taken off the
  // limit leaves room for the fraction.
  if (whole.time_since_epoch().count() > kLimit || whole.time_since_epoch().count() < -kLimit)
    return Error{fmt::format("RFC 3339 date-time out of range: \"{}\"", text)};
  return UtcTime(duration_cast<nanoseconds>(whole.time_since_epoch()) + nanoseconds(nanos));
}

std::string format_utc(UtcTime t, const char* strftime_format) {
  // Rounds down so that a time before 1970 falls in the right second.
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_tm(tm, strftime_format);
}

// localtime_r need not read the zone setting itself, so tzset comes first.
std::string format_local(UtcTime t, const char* strftime_format) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  ::tzset();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm, strftime_format);
}

std::string local_date_label(UtcTime t) { return format_local(t, "%Y-%m-%d"); }

// The minutes are fixed text: 14:37 gives "14:00".
std::string local_hour_label(UtcTime t) { return format_local(t, "%H:00"); }

}  // namespace tunevane
