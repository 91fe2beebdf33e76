// What the presence watcher finds in one pass over the show: pauses that ran out and
// singers whose phones have been away for too long. It only marks what it reports, so
// each is reported once; it never moves anyone. Callers hold the `LineShow` mutex.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "rotation-engine/ids.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

// How often the watcher looks.
inline constexpr std::chrono::seconds kPresenceWatchPeriod{30};
// A phone reported "beyond" for longer than this raises a departure alert.
inline constexpr std::chrono::seconds kDepartureAlertAfter{2700};
// The presence state that means away from the venue, compared byte for byte.
inline constexpr std::string_view kPresenceBeyond = "beyond";

struct DepartureAlert {
  SingerId singer;
  std::string name;  // as stored in the line

  bool operator==(const DepartureAlert&) const = default;
};

struct PresenceReport {
  // Names of the singers whose pause ran out in this pass, in the order found; singers
  // no longer in the show give no name.
  std::vector<std::string> expired_names;
  std::vector<DepartureAlert> alerts;

  bool empty() const { return expired_names.empty() && alerts.empty(); }
  bool operator==(const PresenceReport&) const = default;
};

// One pass at `now`: marks newly expired pauses in `pause_expired` and newly overdue
// "beyond" records as alerted, and reports them.
PresenceReport watch_presence(LineShow& show, UtcTime now);

}  // namespace tunevane::rotation
