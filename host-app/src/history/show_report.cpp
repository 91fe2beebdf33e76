// Grouping the rows of a report scope into performances, and the statistics and
// staffing read over them.
#include "host-app/history/show_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <map>
#include <tuple>
#include <unordered_set>

#include "history_files.hpp"
#include "report_numbers.hpp"

namespace tunevane::app::history {
namespace {

constexpr uint32_t kRushSongsPerHour = 14;  // more than this in one hour calls for help
// The comparison is strict: an estimate of exactly 90 minutes is not yet a rush.
constexpr double kRushWaitMinutes = 90.0;

// Folds A to Z and nothing else, as SQLite's NOCASE does; the bytes of a UTF-8 letter such as É
// pass unchanged. A locale-aware fold would count singers differently from the queries.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_ascii(x) == fold_ascii(y);
         });
}

// The first spelling stays: after "Ann", an "ANN" is dropped. Names keep their order of arrival.
void add_distinct(std::vector<std::string>& names, const std::string& name) {
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return equal_ascii_ci(n, name); }))
    names.push_back(name);
}

std::string folded_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

// Takes the second whitespace-separated piece as the time and ignores seconds: "2024-05-01
// 21:30:15" gives 21 * 60 + 30 = 1290. A stamp without a time, or with an hour above 23 or a
// minute above 59, gives nothing, and its performance then stays out of the hourly counts and the
// gaps.
std::optional<uint32_t> read_minute_of_day(std::string_view sung_at) {
  const std::vector<std::string_view> pieces = split_white_space(sung_at);
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view time = pieces[1];
  const size_t colon = time.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = time.substr(colon + 1);
  const std::optional<uint32_t> hour = read_decimal<uint32_t>(time.substr(0, colon), false);
  const std::optional<uint32_t> minute = read_decimal<uint32_t>(rest.substr(0, rest.find(':')), false);
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return *hour * 60 + *minute;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar; a day past the month's end
// runs on into the next month. Wide arithmetic, since any 64-bit year is accepted.
__int128 days_from_civil(__int128 y, __int128 m, __int128 d) {
  // January and February count as the end of the year before, so the leap day is the last day of
  // its year and needs no special case in the day count.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so a negative year is first lowered by 399 to get the
  // floor: y = -1 gives era -1 and yoe 399. That keeps yoe within 0 to 399.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // Traced for 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Uses the first whitespace-separated piece alone, so a stamp without a time still has a day
// number.
std::optional<__int128> read_day_number(std::string_view sung_at) {
  const std::vector<std::string_view> pieces = split_white_space(sung_at);
  if (pieces.empty()) return std::nullopt;
  std::string_view date = pieces[0];
  std::array<std::string_view, 3> fields;
  for (size_t i = 0; i < 3; ++i) {
    const size_t dash = date.find('-');
    // The first two fields must be followed by a dash; the third runs to a further dash or to the
    // end of the text.
    if (dash == std::string_view::npos && i < 2) return std::nullopt;
    fields[i] = date.substr(0, dash);
    date = dash == std::string_view::npos ? std::string_view() : date.substr(dash + 1);
  }
  const std::optional<int64_t> year = read_decimal<int64_t>(fields[0], true);
  const std::optional<int64_t> month = read_decimal<int64_t>(fields[1], true);
  const std::optional<int64_t> day = read_decimal<int64_t>(fields[2], true);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return days_from_civil(*year, *month, *day);
}

// A tie goes to the later hour, through `>=`: four songs at 20 and four at 22 give 22. Without a
// song in any hour there is no peak.
std::optional<uint32_t> find_peak_hour(const std::array<uint32_t, 24>& hourly) {
  std::optional<uint32_t> peak;
  for (uint32_t h = 0; h < 24; ++h)
    if (hourly[h] > 0 && (!peak || hourly[h] >= hourly[*peak])) peak = h;
  return peak;
}

// Expects the times in playing order: 600, 604 and 612 give (4 + 8) / 2 = 6. Performances are
// sorted by the text of their stamps, so an hour without its leading zero can step backwards; such
// a step counts as zero instead of cancelling real gaps.
std::optional<double> average_gap(const std::vector<double>& times) {
  if (times.size() < 2) return std::nullopt;
  double sum = 0;
  for (size_t i = 1; i < times.size(); ++i) sum += std::max(times[i] - times[i - 1], 0.0);
  return sum / static_cast<double>(times.size() - 1);
}

// Reads the finished figures of the report, so it has to run after they are all set. The first
// note gives the totals and the pace, the second either names the reasons for more staff or says
// that one host is enough.
std::vector<std::string> staffing_notes(const ShowReport& r) {
  if (r.completed_songs == 0) return {"No completed songs in this scope."};
  std::vector<std::string> notes;
  const std::string pace =
      r.avg_minutes_between_songs ? fmt::format(" (one every ~{} min)", fixed_even(*r.avg_minutes_between_songs, 0)) : "";
  notes.push_back(fmt::format("{} singers completed {} songs{}.", r.total_singers, r.completed_songs, pace));

  std::vector<std::string> reasons;
  // Without a peak hour the count is 0, which is below the limit, so the dereference of
  // `peak_hour` in the reason is reached only when it has a value.
  const uint32_t peak_count = r.peak_hour ? r.hourly_songs[*r.peak_hour] : 0;
  if (peak_count > kRushSongsPerHour)
    reasons.push_back(fmt::format("{} songs in the {:02}:00 peak hour", peak_count, *r.peak_hour));
  if (r.estimated_avg_wait_minutes && *r.estimated_avg_wait_minutes > kRushWaitMinutes)
    reasons.push_back(
        fmt::format("an estimated wait of ~{} min per singer", fixed_even(*r.estimated_avg_wait_minutes, 0)));
  if (reasons.empty())
    notes.emplace_back("This volume is comfortably handled by a single host.");
  else
    notes.push_back(fmt::format("With {}, consider a second host or support staff for the rush.",
                                fmt::join(reasons, " and ")));
  return notes;
}

}  // namespace

// Own rows with the same artist, title and stamp are one performance with several singers, such as
// a duet. Imported rows are never merged, even when they are equal in all three.
std::vector<ReportPerformance> group_performances(const std::vector<ReportRow>& rows) {
  std::vector<ReportPerformance> out;
  // A full-history report reads every row, so own performances are found by key.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> own;
  for (const ReportRow& row : rows) {
    if (!row.imported) {
      // The index stored is that of the element pushed below. The key holds views into `rows`,
      // which has to stay unchanged while the map is in use.
      auto [it, added] = own.try_emplace({row.artist, row.title, row.sung_at}, out.size());
      if (!added) {
        add_distinct(out[it->second].singers, row.singer_name);
        continue;
      }
    }
    out.push_back({row.artist, row.title, row.sung_at, {row.singer_name}, read_minute_of_day(row.sung_at),
                   row.imported});
  }
  // The key is the stamp's text; performances with equal stamps keep the order of their rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReportPerformance& a, const ReportPerformance& b) { return a.sung_at < b.sung_at; });
  return out;
}

// Puts performances on one scale of minutes, so that gaps across midnight come out right: 23:50
// and 00:10 the next day are 20 minutes apart. One without a readable day or minute is left out,
// and its neighbours then count as adjacent.
std::vector<double> absolute_minutes(const std::vector<ReportPerformance>& performances) {
  std::vector<double> times;
  for (const ReportPerformance& p : performances) {
    if (!p.minute_of_day) continue;
    const std::optional<__int128> day = read_day_number(p.sung_at);
    if (!day) continue;
    times.push_back(static_cast<double>(*day) * 1440.0 + *p.minute_of_day);
  }
  return times;
}

// A duet counts as one song but as two singers, since songs are counted over performances and
// singers over rows.
ShowReport summarize_show_report(const std::vector<ReportRow>& rows) {
  ShowReport r;
  const std::vector<ReportPerformance> performances = group_performances(rows);
  r.completed_songs = performances.size();
  std::unordered_set<std::string> singers;
  for (const ReportRow& row : rows) singers.insert(folded_ascii(row.singer_name));
  r.total_singers = singers.size();
  for (const ReportPerformance& p : performances)
    if (p.minute_of_day) ++r.hourly_songs[*p.minute_of_day / 60];
  r.peak_hour = find_peak_hour(r.hourly_songs);
  r.avg_minutes_between_songs = average_gap(absolute_minutes(performances));
  // A singer waits while each of the others sings once: 3 singers at 6 minutes a song give 2 * 6 =
  // 12. A single singer gets no estimate.
  if (r.avg_minutes_between_songs && r.total_singers >= 2)
    r.estimated_avg_wait_minutes = static_cast<double>(r.total_singers - 1) * *r.avg_minutes_between_songs;
  r.staffing_notes = staffing_notes(r);
  return r;
}

}  // namespace tunevane::app::history
