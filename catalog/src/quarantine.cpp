#include "catalog/quarantine.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/result.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;

// The relative path as a path below the root, or nothing when it would leave the root.
std::optional<fs::path> below_root(const std::string& rel) {
  fs::path p = fs::path(rel).lexically_normal();
  if (rel.empty() || p.is_absolute() || p.empty() || *p.begin() == "..") return std::nullopt;
  return p;
}

Status move_into_quarantine(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return Error{fmt::format("\"{}\" already exists in quarantine", to.string())};
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Error{ec.message()};
  fs::rename(from, to, ec);
  if (!ec) return ok_status();
  // Across file systems a rename cannot work: copy, then remove the original.
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return Error{ec.message()};
  fs::remove(from, ec);
  if (ec) return Error{ec.message()};
  return ok_status();
}

}  // namespace

fs::path quarantine_dir(const fs::path& root, const std::string& reason) {
  fs::path folder = root.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return folder / "_quarantine" / reason;
  return parent / (folder.filename().string() + " - Quarantine") / reason;
}

QuarantineReport quarantine_files(const fs::path& root, const std::vector<std::string>& rel_paths,
                                  const std::string& reason) {
  QuarantineReport report;
  const fs::path target = quarantine_dir(root, reason);
  for (const std::string& rel : rel_paths) {
    std::optional<fs::path> inside = below_root(rel);
    if (!inside) {
      report.skipped.push_back(fmt::format("{} \u2014 not a file of the library", rel));
      continue;
    }
    std::error_code ec;
    const fs::path from = root / *inside;
    if (!fs::exists(fs::status(from, ec))) {
      report.skipped.push_back(fmt::format("{} \u2014 no longer on disk", rel));
      continue;
    }
    Status moved = move_into_quarantine(from, target / *inside);
    if (moved.ok())
      report.moved.push_back(rel);
    else
      report.skipped.push_back(fmt::format("{} \u2014 {}", rel, moved.error()));
  }
  return report;
}

}  // namespace tunevane::catalog
