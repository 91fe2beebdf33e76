// The one way the program writes a CSV cell, shared by every CSV file it writes (show
// reports, the history export, the songbook), and the reading back of what it guards.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tunevane {

// One cell. A text holding a comma, a double quote, a line feed or a carriage return
// (which spreadsheets take for a line break) is put between double quotes with each
// double quote doubled. A text that a spreadsheet would run as a formula (one starting
// with =, +, -, @, a tab or a carriage return, after any apostrophes) gets a leading
// apostrophe, so it shows as the text it is.
std::string csv_field(std::string_view text);

// A cell read back: the apostrophe `csv_field` put before a guarded text is dropped, so
// what was exported imports as it was. Other cells are answered as they are.
std::string_view csv_unguarded(std::string_view cell);

}  // namespace tunevane
