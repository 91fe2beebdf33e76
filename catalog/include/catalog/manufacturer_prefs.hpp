// The host's ranking of karaoke disc manufacturers as the settings screen lists it.
// Caller's connection and thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// One row of manufacturer_pref; lower orders rank first.
struct ManufacturerPref {
  int64_t id = 0;
  std::string manufacturer_code;
  int64_t preference_order = 0;

  bool operator==(const ManufacturerPref&) const = default;
};

// Every ranked code in preference order (equal orders as the database returns them).
Result<std::vector<ManufacturerPref>> list_manufacturer_prefs(Connection& conn);

// [{"id", "manufacturer_code", "preference_order"}, ...]
nlohmann::ordered_json manufacturer_prefs_json(const std::vector<ManufacturerPref>& prefs);

}  // namespace tunevane::catalog

namespace tunevane::catalog {

// Replaces the ranking with `prefs` ([code, order] as the host sent them, orders stored
// as given) and picks every group's default again under it, in one transaction; a code
// named twice fails it and nothing changes. Equal orders keep the order of `prefs`.
// Must not be called inside a transaction.
Status save_manufacturer_prefs(Connection& conn, const std::vector<std::pair<std::string, int64_t>>& prefs);

}  // namespace tunevane::catalog
