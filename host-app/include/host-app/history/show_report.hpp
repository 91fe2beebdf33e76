// The show report of one scope of the performance history (a night, a gig, a gig on one
// night, or everything): completed songs, singers, songs per hour, the gaps between
// songs, an estimated wait and a staffing read, as CSV or as a printable HTML page.
// Pure functions except `build_show_report` and `query_history_gigs`, which open a
// connection of their own on the catalog file; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host-app/history/performance_history.hpp"

namespace tunevane::app::history {

// One history row of the scope, in query order.
struct ReportRow {
  std::string singer_name;
  std::string artist;
  std::string title;
  std::string sung_at;
  std::optional<std::string> gig_id;
  std::optional<std::string> gig_label;
  // Imported rows are never merged into one performance: other programs' histories
  // give equal times to separate performances (one row per play, dates without times).
  bool imported = false;
};

// One performed song: the program's own rows of one artist, title and time.
struct ReportPerformance {
  std::string artist;
  std::string title;
  std::string sung_at;
  std::vector<std::string> singers;           // distinct under ASCII case folding, first spelling kept
  std::optional<uint32_t> minute_of_day;      // absent when the time cannot be read
  bool imported = false;
};

struct ShowReport {
  std::optional<double> avg_minutes_between_songs;
  std::optional<double> estimated_avg_wait_minutes;
  std::array<uint32_t, 24> hourly_songs{};
  std::vector<std::string> staffing_notes;
  uint64_t completed_songs = 0;
  uint64_t total_singers = 0;
  std::optional<uint32_t> peak_hour;
};

// Deterministic: the renderers group the same rows again and get the same list.
std::vector<ReportPerformance> group_performances(const std::vector<ReportRow>& rows);

// Absolute times, in minutes, of the performances whose date and time can be read.
std::vector<double> absolute_minutes(const std::vector<ReportPerformance>& performances);

// The statistics and the staffing read of the rows.
ShowReport summarize_show_report(const std::vector<ReportRow>& rows);

// A text as one CSV field, as every CSV of the program writes it (`csv_field`).
std::string csv_quote_field(std::string_view text);

// A text as HTML element or attribute content.
std::string escape_html(std::string_view text);

std::string render_show_report_csv(const ShowReport& report, const std::vector<ReportRow>& rows,
                                   const std::optional<std::string>& date, const std::optional<std::string>& gig_label);
std::string render_show_report_html(const ShowReport& report, const std::vector<ReportRow>& rows,
                                    const std::optional<std::string>& date,
                                    const std::optional<std::string>& gig_label);

struct ReportScope {
  std::optional<std::string> date;  // YYYY-MM-DD, matched against the date of `sung_at`
  std::optional<std::string> gig_id;
  std::optional<std::string> gig_label;  // names the scope only; never selects rows
};

// Blocking. The whole document of the scope, or the database's error text.
Result<std::string> build_show_report(const std::string& db_path, const ReportScope& scope, bool html);

// Blocking. Every gig (id and label pair) the history holds, ordered by label; a gig
// without a label is named by its id.
Result<std::vector<HistoryGig>> query_history_gigs(const std::string& db_path);

}  // namespace tunevane::app::history
