// Points in time as the program writes them: UTC instants with nanosecond resolution in
// RFC 3339 text, and the local date and clock-hour labels of reports. Any thread. The
// local forms follow the TZ environment variable (re-read at each call).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the zero offset of UTC text is written: "Z" or "+00:00".
enum class UtcDesignator { Z, NumericOffset };

UtcTime utc_now();

// Date, "T", hh:mm:ss, a fraction only when the sub-second part is not zero (3 digits
// for whole milliseconds, else 6 for whole microseconds, else 9), then the designator.
std::string format_rfc3339(UtcTime t, UtcDesignator designator = UtcDesignator::Z);

// The same with exactly `fraction_digits` (0, 3, 6 or 9) fraction digits, truncated.
std::string format_rfc3339_fixed(UtcTime t, int fraction_digits, UtcDesignator designator = UtcDesignator::Z);

// Reads RFC 3339 date-time text: separator "T", "t" or a space; any number of fraction
// digits (beyond nine are truncated); offset "Z", "z", "UTC" in any letter case, or
// +hh:mm / -hh:mm. The instant is converted to UTC. Bad text, or an instant outside what
// 64-bit nanoseconds hold (years 1678 to 2261), is an error that quotes it.
Result<UtcTime> parse_rfc3339(std::string_view text);

// strftime-style text of the instant in UTC, for file names ("%Y%m%d-%H%M%S").
std::string format_utc(UtcTime t, const char* strftime_format);

// strftime-style text of the instant in the local time zone.
std::string format_local(UtcTime t, const char* strftime_format);

// "%Y-%m-%d" of the local date.
std::string local_date_label(UtcTime t);

// "%H:00" of the local clock hour ("21:00").
std::string local_hour_label(UtcTime t);

}  // namespace tunevane
