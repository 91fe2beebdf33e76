// The show's lasting memory in the catalog database: `performance_history`, one row per
// singer of each performed song, and `singer_log`, one row per stage name seen. Every
// reader and writer runs the matching ensure operation on its own connection before its
// first statement on a table. Caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::app {

// The app_settings key whose value '1' records that the program's own rows were
// converted from UTC to local time.
inline constexpr std::string_view kHistoryLocaltimeKey = "history_localtime_v1";

// Creates the table and its indexes, adds the gig columns to an older table and, once
// per database, rewrites the program's own UTC times as local time. The conversion and
// its flag are one IMMEDIATE transaction that looks at the flag again inside it, so two
// first calls at once, or a flag write that failed, never shift the rows twice. Cheap
// once done: a few statements that change nothing. Errors are the database's text.
Status ensure_performance_history_schema(catalog::Connection& conn);

// CREATE TABLE IF NOT EXISTS singer_log; no index, no migration.
Status ensure_singer_log_table(catalog::Connection& conn);

struct HistoryGig {
  std::string gig_id;
  std::string gig_label;
};

// One row per singer of a performed song, stamped with the local time now and the gig
// (NULL columns without one). Names, artist and title are trimmed; a blank name gets no
// row. The first failed insert ends the list: the rows already written stay.
Status insert_performance_rows(catalog::Connection& conn, const std::vector<std::string>& singer_names,
                               std::string_view artist, std::string_view title,
                               const std::optional<HistoryGig>& gig);

// Opens its own connection on the catalog file, ensures the table and writes the rows.
// A failure is one line on standard error, never returned: the show goes on.
void record_performance(const std::string& db_path, const std::vector<std::string>& singer_names,
                        std::string_view artist, std::string_view title, const std::optional<HistoryGig>& gig);

}  // namespace tunevane::app
