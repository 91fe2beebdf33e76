#include "rotation-engine/presence_watch.hpp"

#include <algorithm>

#include "line_detail.hpp"

namespace tunevane::rotation {

PresenceReport watch_presence(LineShow& show, UtcTime now) {
  PresenceReport report;
  std::vector<SingerId> expired;
  for (const auto& [singer, deadline] : show.pause_deadlines) {
    if (now < deadline || detail::contains(show.pause_expired, singer)) continue;
    show.pause_expired.push_back(singer);
    expired.push_back(singer);
  }
  // A singer who left the show stays marked but gives no name.
  for (const auto& singer : expired)
    if (const LineEntry* e = show.line.entry(singer)) report.expired_names.push_back(e->name);

  // Written as a bound on `since`, so a stored time far in the past cannot overflow the
  // difference.
  const UtcTime overdue_before = now - kDepartureAlertAfter;
  for (auto& [singer, record] : show.presence) {
    if (record.state != kPresenceBeyond || record.alerted || record.since >= overdue_before) continue;
    record.alerted = true;
    if (const LineEntry* e = show.line.entry(singer)) report.alerts.push_back(DepartureAlert{singer, e->name});
  }
  return report;
}

}  // namespace tunevane::rotation
