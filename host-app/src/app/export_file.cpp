#include "host-app/export_file.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

// Links are followed by hand because the last one may point at a file that does not
// exist yet, which canonical() will not resolve; its parent's links are then resolved.
fs::path follow_links(const fs::path& dest) {
  std::error_code ec;
  fs::path p = fs::absolute(dest, ec);
  if (ec) p = dest;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

std::optional<fs::path> canonical_folder(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  return follow_links(folder);
}

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

AtomicWriteOptions export_options() {
  AtomicWriteOptions options;
  options.mode = 0666;
  options.apply_umask = true;
  options.os_error = [](std::string_view, const fs::path&, int err) { return Error{std::strerror(err)}; };
  return options;
}

}  // namespace

Result<fs::path> export_destination(const App& app, const std::string& db_path, const std::string& dest) {
  if (dest.empty()) return Error{"No file was named to write to."};
  const fs::path file = follow_links(dest);
  std::vector<fs::path> protected_folders;
  if (auto data = canonical_folder(app.paths().data_dir)) protected_folders.push_back(*data);
  if (!db_path.empty()) protected_folders.push_back(follow_links(db_path).parent_path());
  for (const fs::path& folder : protected_folders) {
    if (inside(file, folder))
      return Error{fmt::format("{} is inside the program's data folder ({}), which holds the song catalog and the "
                               "saved show; choose a place outside it.",
                               dest, folder.string())};
  }
  return file;
}

Status write_export_file(const fs::path& file, std::string_view bytes) {
  return write_file_atomically(file, bytes, export_options());
}

Status fill_export_file(const fs::path& file, const std::function<Status(const fs::path& temp)>& fill) {
  return replace_file_atomically(file, fill, export_options());
}

}  // namespace tunevane::app
