// The re-parse pass: songs whose file name an older parser could not split keep an
// empty artist or title. Once per program start, a while after start-up, the current
// parser runs again over those rows that the host did not edit by hand, and rewrites
// the ones whose artist or title now comes out differently. Runs on a thread of its own
// with a connection of its own; takes no application lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr std::chrono::seconds kReparseDelay{20};

struct ReparseOptions {
  std::chrono::seconds delay = kReparseDelay;
  // Waits the delay; empty: sleeps on the monotonic clock, resuming after signals.
  std::function<void(std::chrono::seconds)> sleep;
  // One diagnostic line; standard error when empty.
  std::function<void(std::string_view)> diagnostic;
};

// Re-parses the selected rows in one transaction and regroups versions when any row
// changed. Returns how many rows were rewritten; on failure nothing of it stays.
Result<uint64_t> reparse_unparsed_rows(Connection& conn);

// The thread body: waits, opens the file, prepares the schema, runs the pass and
// reports the outcome as one line (nothing when no row changed).
void reparse_unparsed_songs(const std::string& db_path, const ReparseOptions& options = {});

}  // namespace tunevane::catalog
