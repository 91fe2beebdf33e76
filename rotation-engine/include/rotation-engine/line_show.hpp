// The live show: the singer line and the show fields kept beside it. The application
// keeps one LineShow behind one mutex; every method here expects that lock held and
// takes none of its own. Plain value: copyable and comparable for snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rotation-engine/ids.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {

struct AddedSinger {
  bool already_present = false;  // a singer of that name sits in the line or pause queue
  SingerId singer;

  bool operator==(const AddedSinger&) const = default;
};

// Fields are declared in the order of the show's stored form; fields owned by other parts
// of the program (performed log, duplicate policy, pauses, bans, show settings) join
// in that order.
struct LineShow {
  Line line;
  uint32_t current_applause = 0;  // applause counted for the turn now being sung
  bool show_applause = false;
  std::map<SingerId, std::string> account_ids;  // singer -> linked phone account
  // Accounts waiting for a singer of that folded name to be added.
  std::map<std::string, std::string> pending_account_links;

  bool operator==(const LineShow&) const = default;

  // Adds a singer by name at the join policy's place, or finds the one already there:
  // (true, id) for a singer in the line or pause queue, (false, id) for an idle singer,
  // who stays idle until a song is queued. Never fails.
  AddedSinger add_singer(std::string_view name);
  // The same with the id a new singer gets given by the caller.
  AddedSinger add_singer(std::string_view name, const SingerId& new_id);

  // The first singer whose folded name equals the folded `name`: slots, then the pause
  // queue, then the idle singers. Reads only.
  std::optional<SingerId> find_singer_by_name(std::string_view name) const;
};

// Unicode white space trimmed at both ends, then the Unicode lower-case mapping.
std::string fold_name(std::string_view name);

}  // namespace tunevane::rotation
