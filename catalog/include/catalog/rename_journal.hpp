// The renames of song files in flight, kept in a small file in the data directory so
// that a program stopped part-way leaves nothing it cannot mend. A rename moves an MP3's
// graphics file, then the audio file, then rewrites the row; stopped between the moves
// the song would lose its graphics for good, and stopped before the row update the next
// scan would take the renamed file for a new song (a new id, manual metadata lost). So
// the moves are written down, atomically, before the first of them, and struck off
// once the row is written; at start-up, before anything reads the folder, every rename
// still listed is finished (the audio file moved: the graphics follow and the row is
// written) or taken back (the audio file did not move: the graphics return).
//
// Caller's thread; the caller holds the library's turn (library_turn.hpp), which keeps
// one rename at a time in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr std::string_view kRenameJournalFileName = "pending_renames.json";

// One file's move, as full paths.
struct FileMove {
  std::string from;
  std::string to;

  bool operator==(const FileMove&) const = default;
};

// What a rename to a typed name parses back out of the name into the row.
struct ParsedColumns {
  std::string artist;
  std::string title;
  std::string manufacturer_code;
  std::string disk_number;
  std::string track_number;
  std::string group_key;

  bool operator==(const ParsedColumns&) const = default;
};

// The row of a renamed song: the columns that follow its file.
struct RenamedRow {
  std::string filepath;
  std::string filename;
  std::optional<std::string> cdg_path;
  std::string search_norm;
  std::optional<ParsedColumns> parsed;

  bool operator==(const RenamedRow&) const = default;
};

struct RenameInFlight {
  SongId song_id = 0;
  std::string old_filepath;                 // the row's filepath before the rename
  std::optional<std::string> old_cdg_path;  // and its graphics path
  FileMove audio;
  std::optional<FileMove> graphics;  // set when the companion moves too
  RenamedRow row;
  // Artist and title pairs whose version groups are rebuilt once the row is written.
  std::vector<std::pair<std::string, std::string>> regroup;

  bool operator==(const RenameInFlight&) const = default;
};

// The songs whose files a retitle (an artist renamed, near duplicates merged) renames to
// the naming convention after its rows are committed. Written down before the commit
// and struck off once the renames are done, so a stop between the two leaves the files
// of committed rows to be renamed at the next start; a song whose row does not show the
// retitle (the commit never came) keeps its file as it is.
struct RetitleRenames {
  std::string artist;
  std::optional<std::string> title;  // a merge retitles the title too
  std::vector<SongId> song_ids;

  bool operator==(const RetitleRenames&) const = default;
};

// The journal beside the catalog file; none for a catalog that is no file of its own.
std::optional<std::filesystem::path> rename_journal_for(const std::string& db_path);
std::optional<std::filesystem::path> rename_journal_for(Connection& conn);

// Adds the rename to the journal (written whole to a temporary file, synced, renamed
// into place). A failure, or a journal that cannot be read, refuses the rename: nothing
// has moved yet.
Status journal_rename(const std::filesystem::path& journal, const RenameInFlight& rename);

// Strikes the rename off; the file goes when nothing is left in it. A failure only costs
// a repeat at the next start, which finds the rename already done.
void forget_rename(const std::filesystem::path& journal, const RenameInFlight& rename);

// The renames the journal lists; none when it does not exist.
Result<std::vector<RenameInFlight>> read_rename_journal(const std::filesystem::path& journal);

// Adds a retitle's renames to the journal; a failure refuses the retitle. Struck off by
// forget_retitle. Both with the library's turn held.
Status journal_retitle(const std::filesystem::path& journal, const RetitleRenames& retitle);
void forget_retitle(const std::filesystem::path& journal, const RetitleRenames& retitle);

// The retitles the journal lists; none when it does not exist.
Result<std::vector<RetitleRenames>> read_retitle_journal(const std::filesystem::path& journal);

// Writes the renamed row of the song whose filepath is still `old_filepath`, in one
// statement; false when no such row is left.
Result<bool> write_renamed_row(Connection& conn, SongId id, std::string_view old_filepath, const RenamedRow& row);

struct RenameRecovery {
  uint64_t finished = 0;
  uint64_t taken_back = 0;
  uint64_t left = 0;  // could not be settled now (the catalog busy, say); tried again next start
  uint64_t retitle_renamed = 0;  // files of an interrupted retitle renamed now
};

// Settles what the journal of the catalog at `db_path` lists, and says so on the
// diagnostic line (standard error when empty): the renames in flight first, then the
// files of the retitles, renamed below the saved library folder. A journal that cannot
// be read is set aside, renamed beside itself, and named on that line.
RenameRecovery settle_interrupted_renames(const std::string& db_path,
                                          const std::function<void(std::string_view)>& diagnostic = {});

}  // namespace tunevane::catalog
