/*
 * Tests whether a newly chosen folder really holds the catalog's files, without changing the
 * catalog. It draws a random sample of stored relative paths, joins each to the folder and counts
 * those that are regular files there. One match is enough to pass; none at all is an error.
 */
#include "catalog/library_relink.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "catalog/sqlite.hpp"

namespace tunevane::catalog {

namespace {

// A stored path with "/" and "\" both taken as separators and empty pieces dropped.
std::string normalised(std::string_view stored) {
  // Example: "\a\\b/c" becomes "a/b/c". With no leading separator left, the result can be appended
  // directly to a base that ends in "/".
  std::string out;
  size_t pos = 0;
  while (pos <= stored.size()) {
    size_t end = stored.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = stored.size();
    if (end > pos) {
      if (!out.empty()) out.push_back('/');
      out.append(stored.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return out;
}

// Absolute paths are dropped after the LIMIT, so the sample can be smaller than kRelinkSampleSize
// or even empty. They do not depend on the library folder and would prove nothing about it.
Result<std::vector<std::string>> sample_paths(Connection& conn) {
  TRY_ASSIGN(Statement query, conn.prepare(fmt::format("SELECT filepath FROM songs ORDER BY RANDOM() LIMIT {}",
                                                       kRelinkSampleSize)));
  std::vector<std::string> sample;
  for (;;) {
    TRY_ASSIGN(bool row, query.step());
    if (!row) return sample;
    std::string path = query.column_text(0);
    if (!path.starts_with('/')) sample.push_back(std::move(path));
  }
}

}  // namespace

Result<RelinkProbe> probe_relink_root(const std::string& db_path, const std::string& new_root) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY_ASSIGN(std::vector<std::string> sample, sample_paths(conn));
  struct stat st;
  if (::stat(new_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{"Not a reachable folder: " + new_root};
  RelinkProbe probe;
  probe.sampled = sample.size();
  std::string base = new_root;
  if (!base.ends_with('/')) base.push_back('/');
  for (const std::string& stored : sample) {
    const std::string candidate = base + normalised(stored);
    // A folder that happens to bear a song's path does not count as a match.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++probe.matched;
  }
  // An empty sample passes with 0 of 0, as there is nothing that could speak against the folder.
  if (probe.sampled > 0 && probe.matched == 0)
    return Error{fmt::format("That folder contains none of your catalog's files ({} checked) \u2014 it doesn't look like "
                             "your karaoke library. Pick the folder that holds the same files you scanned, or run a "
                             "fresh scan if the library really is new.",
                             probe.sampled)};
  return probe;
}

nlohmann::ordered_json relink_probe_json(const RelinkProbe& probe) {
  nlohmann::ordered_json j;
  j["sampled"] = probe.sampled;
  j["matched"] = probe.matched;
  return j;
}

}  // namespace tunevane::catalog
