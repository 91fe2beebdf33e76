/*
 * Deletes regular files whose names mark them as temporaries and whose times lie before a cutoff.
 * process_start_time supplies a cutoff that spares what the running process has made. One sweep
 * goes through a folder down to a given depth, the other looks only for the temporaries of a
 * single target beside it. Both gather counts and failures in a SweepReport and carry on after a
 * file that cannot be removed.
 */
#include "common/leftovers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tunevane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempLetters = 6;
// The copy of a move cuts a long target name to this many bytes in its temporary's name.
constexpr size_t kCutNameBytes = 200;
// File times come from the kernel's coarse clock, which may lag the exact one by a tick:
// the cutoff keeps a margin below the start so a file made just after it never counts
// as older.
constexpr int64_t kClockMarginNs = 50'000'000;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

timespec from_nanos(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

// Field 22 of /proc/self/stat: the start in clock ticks since boot. The command name
// before it is in parentheses and may hold spaces or parentheses itself.
std::optional<uint64_t> start_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // What follows the last parenthesis begins with field 3.
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields 3 to 21 come first.
  for (int i = 3; i <= 21; ++i)
    if (!(rest >> field)) return std::nullopt;
  uint64_t ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  return ticks;
}

// A depth of 0 looks only at the folder's own entries; each level of subfolders uses up one.
void sweep_into(const fs::path& folder, const timespec& cutoff, int depth, SweepReport& report) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // A folder that does not exist has nothing to sweep and is no failure.
    if (errno != ENOENT && errno != ENOTDIR)
      report.failures.push_back(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    return;
  }
  std::vector<std::string> subfolders;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / e->d_name;
    const bool ours = is_temporary_name(name);
    // With no deeper level to visit, other names need no lstat.
    if (!ours && depth <= 0) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // lstat does not follow links, so a link to a folder is not entered and cannot lead the sweep
    // out of the tree or round in a circle. A real folder is entered even if its name looks
    // temporary, but not deleted.
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) subfolders.emplace_back(e->d_name);
      continue;
    }
    if (!ours || !S_ISREG(st.st_mode) || !changed_before(path, cutoff)) continue;
    if (::unlink(path.c_str()) != 0) {
      // Something else removed the file first: neither a failure nor counted as ours.
      if (errno != ENOENT) report.failures.push_back(fmt::format("{}: {}", path.string(), std::strerror(errno)));
      continue;
    }
    ++report.files;
    report.bytes += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(dir);
  // Recursion waits until the directory is closed, so nesting does not pile up open handles.
  for (const std::string& sub : subfolders) sweep_into(folder / sub, cutoff, depth - 1, report);
}

}  // namespace

timespec process_start_time() {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const std::optional<uint64_t> ticks = start_ticks();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  // Without a readable start time the cutoff is the present moment less the margin.
  if (!ticks || per_second <= 0) return from_nanos(nanos(real) - kClockMarginNs);
  // Whole seconds and the remainder are converted apart so that the product stays small: 12345
  // ticks at 100 per second are 123 s and 45 ticks, or 450,000,000 ns.
  const int64_t started_boot = static_cast<int64_t>(*ticks / static_cast<uint64_t>(per_second)) * 1'000'000'000 +
                               static_cast<int64_t>(*ticks % static_cast<uint64_t>(per_second)) * 1'000'000'000 /
                                   per_second;
  // Wall-clock time now, less how long the process has run. The boot clock also counts time spent
  // suspended, as the start ticks do.
  return from_nanos(nanos(real) - (nanos(boot) - started_boot) - kClockMarginNs);
}

bool is_temporary_name(std::string_view name) {
  // The shortest match has 13 bytes, such as ".a.tmp-Ab3xYz": a dot, one byte of name, the mark
  // and six letters.
  if (name.size() < 1 + 1 + kTempMark.size() + kTempLetters || name.front() != '.') return false;
  const std::string_view letters = name.substr(name.size() - kTempLetters);
  for (char c : letters)
    if (!alnum(c)) return false;
  return name.substr(name.size() - kTempLetters - kTempMark.size(), kTempMark.size()) == kTempMark;
}

bool changed_before(const fs::path& path, const timespec& cutoff) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Both times must be older: a copy may keep an old modification time, but its change time is
  // fresh. A file that cannot be examined counts as not older and is kept.
  return nanos(st.st_ctim) < nanos(cutoff) && nanos(st.st_mtim) < nanos(cutoff);
}

void SweepReport::add(const SweepReport& other) {
  files += other.files;
  bytes += other.bytes;
  failures.insert(failures.end(), other.failures.begin(), other.failures.end());
}

void remove_leftover_folder(const fs::path& folder, SweepReport& report) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    report.failures.push_back(fmt::format("{}: {}", folder.string(), ec.message()));
  else
    ++report.files;
}

SweepReport sweep_temporaries(const fs::path& folder, const timespec& cutoff, int depth) {
  SweepReport report;
  sweep_into(folder.empty() ? fs::path(".") : folder, cutoff, depth, report);
  return report;
}

SweepReport sweep_temporaries_of(const fs::path& target, const timespec& cutoff) {
  SweepReport report;
  const std::string name = target.filename().string();
  if (name.empty()) return report;
  // The writers name a temporary after the whole target name, or after its first bytes
  // when it is long; both begin so.
  const std::string prefix = "." + name.substr(0, kCutNameBytes);
  const fs::path folder = target.parent_path();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return report;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix) || !is_temporary_name(entry)) continue;
    // Takes off the dot, the mark and the letters: ".a.txt.tmp-Ab3xYz" leaves "a.txt". The name
    // check above guarantees that the entry is long enough for this subtraction.
    const std::string_view middle = entry.substr(1, entry.size() - 1 - kTempMark.size() - kTempLetters);
    // The prefix alone would also match temporaries of "a.txt.bak", so the middle must be equal.
    // The cut form counts only for names longer than the cut.
    if (middle == name || (name.size() > kCutNameBytes && middle == prefix.substr(1))) names.emplace_back(entry);
  }
  ::closedir(dir);
  for (const std::string& entry : names) {
    const fs::path path = folder / entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changed_before(path, cutoff)) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT) report.failures.push_back(fmt::format("{}: {}", path.string(), std::strerror(errno)));
      continue;
    }
    ++report.files;
    report.bytes += static_cast<uint64_t>(st.st_size);
  }
  return report;
}

}  // namespace tunevane
