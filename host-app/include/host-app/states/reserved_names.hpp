// Stage names reserved for the hosts of this rig. Guarded by its one mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct ReservedNames {
  std::mutex mutex;
  std::vector<std::string> names;
  std::string active;
  std::map<std::string, std::string> linked;  // trimmed, lower-cased reserved name -> account id
};

template <>
struct ManagedState<ReservedNames> {
  static constexpr StateKind kind = StateKind::ReservedNames;
};

}  // namespace tunevane::app
