// Storing rows read from other programs' history files: one transaction over the
// performance history and the singer log, and the summary the host sees. Opens a
// connection of its own on the catalog file; the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {

struct ImportSummary {
  uint64_t performances = 0;  // rows inserted, play counts expanded
  uint64_t singers = 0;       // distinct after trimming and full lower-casing
  // Rows stored without a date the history can read: they keep no made-up time and
  // stay out of the views of one night.
  uint64_t undated = 0;
  std::string detail;
};

// Trims the texts, drops rows without singer or title, repeats a row for its play
// count (1 to 1000) and writes everything or nothing. An empty list is refused with
// "No history rows found in that file."; other errors are the database's text.
Result<ImportSummary> write_imported_history(const std::string& db_path, ImportedHistory history);

// The answer of the import commands: performances, singers, detail, undated.
nlohmann::ordered_json import_summary_json(const ImportSummary& summary);

}  // namespace tunevane::app::history
