// The check behind moving the library root to another folder: a random sample of the
// catalog's relative paths must find at least one of its files there. Opens its own
// connection; caller's thread; at most 500 file checks whatever the catalog's size.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr int kRelinkSampleSize = 500;

struct RelinkProbe {
  uint64_t sampled = 0;  // relative stored paths tried
  uint64_t matched = 0;  // of those, regular files below the new root
};

// Fails with the database's own text, "Not a reachable folder: <root>", or the "That
// folder contains none of your catalog's files (...)" text when a non-empty sample
// finds nothing. An empty sample (no relative paths) accepts any folder.
Result<RelinkProbe> probe_relink_root(const std::string& db_path, const std::string& new_root);

// {"sampled", "matched"}
nlohmann::ordered_json relink_probe_json(const RelinkProbe& probe);

}  // namespace tunevane::catalog
