/*
 * Builds the event name for a host link from its kind and status, and tells whether a given name
 * is a known event.
 */
#include "host-app/event_names.hpp"

#include <algorithm>

namespace tunevane::app {
namespace {

// With status_word this gives "local-host-connection-failed" for Lan and "host-connection-failed"
// for Cloud.
std::string_view prefix(HostLinkKind link) { return link == HostLinkKind::Lan ? "local-host-" : "host-"; }

std::string_view status_word(HostLinkStatus status) {
  switch (status) {
    case HostLinkStatus::Connected: return "connected";
    case HostLinkStatus::Disconnected: return "disconnected";
    case HostLinkStatus::ConnectionFailed: return "connection-failed";
    case HostLinkStatus::ConnectionFatal: return "connection-fatal";
  }
  return "disconnected";
}

}  // namespace

std::string host_link_event_name(HostLinkKind link, HostLinkStatus status) {
  std::string name(prefix(link));
  name += status_word(status);
  return name;
}

bool is_event_name(std::string_view name) {
  if (std::find(kFixedEventNames.begin(), kFixedEventNames.end(), name) != kFixedEventNames.end()) return true;
  // Link names are composed, not listed, so all eight combinations are built and compared. A new
  // kind or status must be added to these lists, or its names are refused.
  for (HostLinkKind link : {HostLinkKind::Lan, HostLinkKind::Cloud}) {
    for (HostLinkStatus status : {HostLinkStatus::Connected, HostLinkStatus::Disconnected,
                                  HostLinkStatus::ConnectionFailed, HostLinkStatus::ConnectionFatal}) {
      if (host_link_event_name(link, status) == name) return true;
    }
  }
  return false;
}

}  // namespace tunevane::app
