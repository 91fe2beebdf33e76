// Giving a catalog song's file a new name on disk and bringing its row in step: to the
// naming convention built from the row ("SC8001-05 - Artist - Title.zip"), or to a name
// the host typed, which is then parsed back into the row. An MP3's CD+G companion moves
// with it; an existing file is never replaced (the kernel refuses, not a check before);
// a failed row update moves both files back. Each rename is written down in the rename
// journal before its first move and holds the library's turn to its last write, so that
// neither a stop part-way (rename_journal.hpp) nor a scan reading the folder meanwhile
// (library_turn.hpp) can lose the song's graphics, id or metadata. Caller's thread; not
// inside a transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// Artist, title and disc-id parts made fit for a file name: the characters
// " * / : < > ? \ | and NUL become spaces, " - " becomes "-", white space runs collapse
// to one space and the ends are trimmed. 'Salt/Pepper' gives 'Salt Pepper'.
std::string sanitize_file_stem(std::string_view text);

// A stored song path made whole: an absolute one as it stands, a relative one below
// `root`, or as it stands when there is no root.
std::filesystem::path join_library_root(const std::optional<std::string>& root, std::string_view stored);

// The convention's file name for a row's parts and the old name's extension.
std::string convention_file_name(const Song& song);

// Renames the song's file to the naming convention; the name it now has. Refusals come
// as I/O errors ("Fix the artist and title before renaming the file", "File not found
// on disk: ...", "A file named \"...\" already exists in that folder", "Rename
// failed: ...", "No karaoke library folder is set" for a relative path without root).
Result<std::string> rename_song_file(Connection& conn, SongId id, const std::optional<std::string>& root);

struct TypedRename {
  std::string file_name;
  // Set when the file and row changed but the version groups could not be rebuilt; the
  // rename stands, and the next scan settles the groups.
  std::optional<std::string> warning;
};

// Renames the song's file to the typed `new_name` (its extension kept), re-parses artist,
// title and disc id from it into the row, and regroups the former and the new group key.
// Opens its own connection on `db_path`.
Result<TypedRename> rename_song_file_to(const std::string& db_path, const std::optional<std::string>& root,
                                        SongId id, std::string_view new_name);

}  // namespace tunevane::catalog
