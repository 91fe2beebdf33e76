// Reading other karaoke host programs' singer history: the kind of a file, OpenKJ's
// Regular Singers JSON export, SQLite databases (OpenKJ's history database or any table
// that looks like a singer history), delimited text and folders of one file per singer.
// Readers only read; `write_imported_history` (imported_history.hpp) stores their rows.
// Pure functions over files, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::app::history {

// One line of a foreign history, as read. `sung_at` is empty when the source gives no
// usable time; `plays` is 1 when the source does not say.
struct ImportedPerformance {
  std::string singer;
  std::string artist;
  std::string title;
  std::string sung_at;
  int64_t plays = 1;

  bool operator==(const ImportedPerformance&) const = default;
};

// What a reader hands to the writer: the rows in source order and a short name of what
// was read, which ends up in the summary's detail text.
struct ImportedHistory {
  std::vector<ImportedPerformance> rows;
  std::string source_label;
};

enum class HistoryFileKind { Sqlite, Access, TopSpeed, Archive, Json, DelimitedText };

// Decides the kind from the content's signatures first, then the extension of `path`,
// then whether the text starts like JSON.
HistoryFileKind detect_history_file_kind(std::string_view bytes, std::string_view path);

// The refusal text of a kind this program cannot read, or none for a readable kind.
std::optional<std::string> refused_kind_advice(HistoryFileKind kind);

// File bytes to text: a UTF-16 (either order) or UTF-8 byte-order mark is honoured and
// dropped, ill-formed sequences become U+FFFD. Never fails.
std::string decode_history_text(std::string_view bytes);

// The lines of a text: cut at each line feed, a carriage return before it dropped.
std::vector<std::string_view> split_history_lines(std::string_view text);

// The records of a delimited text: lines as above, except that a line feed inside
// double quotes belongs to its cell, as spreadsheets and this program's own export write
// a cell that holds one. A quote still open at the end of the text was no cell's, and
// the lines from its record on are records each, as if no quote had opened.
std::vector<std::string_view> split_history_records(std::string_view text);

// One record's fields, split at `delimiter` outside double quotes ("" inside quotes is
// one quote), each trimmed, and without the apostrophe that guards a cell which would
// otherwise run as a spreadsheet formula (`csv_unguarded`).
std::vector<std::string> split_delimited_line(std::string_view line, char delimiter);

// One delimited-text file: a header row naming the columns, or (with a default singer)
// a list of songs one per line. Errors: the system's read error, "Empty file", or the
// missing-column texts.
Result<ImportedHistory> parse_delimited_history(const std::string& path,
                                                const std::optional<std::string>& default_singer);

// The same on text already decoded, for callers that hold the file's contents.
Result<ImportedHistory> parse_delimited_text(std::string_view text, const std::optional<std::string>& default_singer);

// Every per-singer file of a folder (the singer named after the file) as one list.
Result<ImportedHistory> read_history_folder(const std::string& dir_path);

// OpenKJ's Regular Singers export: an array of singers, each with a list of songs.
Result<ImportedHistory> import_regular_singers_json(std::string_view bytes);

// An SQLite database, opened read-only: OpenKJ's history tables, else the table that
// looks most like a singer history.
Result<ImportedHistory> import_sqlite_history_file(const std::string& path);

// One history file of any readable kind, as the import command reads it: the kind found,
// a kind this program cannot read refused with its advice, then the reader of that kind.
// Errors: "File not found: " with the path, the advice, or the reader's own text.
Result<ImportedHistory> read_history_file(const std::string& path);

// A last-play time as OpenKJ writes it, in the form the history sorts by: an ISO date
// keeps its text with the "T" turned into a blank; Qt's text form ("Sat Mar 9 21:15:00
// 2024", month and weekday in English or in the one language the program ran in)
// becomes "2024-03-09 21:15:00". Anything else gives the empty text (no time).
std::string normalize_lastplay(std::string_view trimmed);

// The month (1 to 12) a localised abbreviated or full month name stands for, given the
// weekday word written beside it in the same language; none when no one language has
// both words. Thread-safe; the name tables are built once on first use.
std::optional<int> localized_month(std::string_view month_word, std::string_view weekday_word);

}  // namespace tunevane::app::history
