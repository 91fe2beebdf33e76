// Files the host writes to a place of their choosing: show reports, the history exports
// and the songbook. Such a place is never inside the program's data folder, where an
// export would replace the catalog, its journals or the saved show; and a new file takes
// the old one's place only once it is whole, so a failed export leaves the old file as
// it was. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host-app/app.hpp"

namespace tunevane::app {

// The file that an export aimed at `dest` writes: `dest` made absolute with every link
// followed, the last one too. Refused with a text naming `dest` when that file lies in
// the data folder or in the folder of the catalog file `db_path` (the same folder once
// set up; the second also covers a program run on a catalog file alone).
Result<std::filesystem::path> export_destination(const App& app, const std::string& db_path,
                                                 const std::string& dest);

// Writes `bytes` as the whole new content of `file` (an `export_destination`), readable
// as the umask allows. The error is the system's description alone.
Status write_export_file(const std::filesystem::path& file, std::string_view bytes);

// The same for a file another library writes: `fill` writes the new content at the path
// it is given (beside `file`) and closes it; its error is answered as it stands.
Status fill_export_file(const std::filesystem::path& file,
                        const std::function<Status(const std::filesystem::path& temp)>& fill);

}  // namespace tunevane::app
