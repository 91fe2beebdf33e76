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
