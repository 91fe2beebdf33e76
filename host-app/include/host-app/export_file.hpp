// Files the host writes to a place of their choosing: show reports, the history exports,
// the songbook and saved stems. Such a place is never inside the program's data folder,
// where an export would replace the catalog, its journals or the saved show, nor inside a
// backup folder; it is a plain file or nothing yet, never a folder, device or pipe, and
// never a file with other names (hard links), which a replacement would part from it. A
// new file takes the old one's place only once it is whole, with the old one's mode, so
// a failed export leaves the old file as it was and a private file stays private. The
// temporaries a killed earlier export left beside the same file go first. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host-app/app.hpp"

namespace tunevane::app {

// The file that an export aimed at `dest` writes: `dest` made absolute with every link
// followed, the last one too. Refused with a text naming `dest` when that file lies in
// the data folder or in the folder of the catalog file `db_path` (the same folder once
// set up; the second also covers a program run on a catalog file alone), in a backup
// folder (one holding a backup manifest, or the automatic backups' folder), or when what
// stands there is no plain file or has other names.
Result<std::filesystem::path> export_destination(const App& app, const std::string& db_path,
                                                 const std::string& dest);

// The program's own folder that `dest` (followed as export_destination follows it) lies
// in: the data folder, or the catalog file's; none when it lies in neither.
std::optional<std::filesystem::path> data_folder_holding(const App& app, const std::string& db_path,
                                                         const std::string& dest);

// Writes `bytes` as the whole new content of `file` (an `export_destination`): with the
// mode of the file it replaces, or a new one's readable as the umask allows. The error
// is the system's description alone, or the refusal of what now stands at `file`.
Status write_export_file(const std::filesystem::path& file, std::string_view bytes);

// The same for a file another library writes: `fill` writes the new content at the path
// it is given (beside `file`) and closes it; its error is answered as it stands.
Status fill_export_file(const std::filesystem::path& file,
                        const std::function<Status(const std::filesystem::path& temp)>& fill);

// For a writer that streams into a temporary of its own beside `file` (named as
// create_temp_beside names it) and has flushed and closed it: gives it the mode the
// export keeps and renames it over `file`. On failure the temporary is removed.
Status place_export_file(const std::filesystem::path& temp, const std::filesystem::path& file);

// Removes the temporaries that a killed earlier export left beside `file`.
void sweep_export_leftovers(const std::filesystem::path& file);

}  // namespace tunevane::app
