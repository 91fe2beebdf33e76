/*
 * Moves song files out of a library into a quarantine folder beside it, keeping their path
 * relative to the library. The root is resolved first, because containment is judged by comparing
 * path strings. confine_library_file then checks a relative path and returns its resolved
 * location, and move_into_quarantine carries it over without replacing what is there.
 * quarantine_song_file takes one stored path through these steps; quarantine_files takes a list,
 * where a failure goes into the report and the remaining paths still get their turn.
 */
#include "catalog/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "catalog/library_paths.hpp"
#include "common/file_moves.hpp"
#include "common/leftovers.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQuarantineSuffix = " - Quarantine";
constexpr std::string_view kRootQuarantineName = "_quarantine";

// For messages only: file names may hold any bytes, so this form must not be used to reach a file.
std::string text(const fs::path& p) { return to_valid_utf8(p.native()); }

// The root without trailing separators and "." parts after the first component.
std::string trimmed_root(std::string root) {
  // "/music/./" loses its slash, then "/.", then is "/music". The size tests keep "/" from
  // shrinking to an empty string.
  for (;;) {
    if (root.size() > 1 && root.ends_with('/'))
      root.pop_back();
    else if (root.size() > 2 && root.ends_with("/."))
      root.resize(root.size() - 2);
    else
      return root;
  }
}

std::optional<fs::path> resolved(const fs::path& p) {
  // realpath follows every symbolic link and fails for a path that does not exist. It allocates
  // the buffer, which has to go back through free.
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  std::optional<std::string> rest = path_below_root(path.native(), root.native());
  return rest.has_value();
}

bool has_dot_dot(std::string_view rel) {
  size_t pos = 0;
  // Whole components are compared, so "a/../b" is caught while "a..b" is an ordinary name. After
  // the last component `pos` is size + 1, which ends the loop.
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

Error refused(std::string_view why) { return Error{fmt::format("refused: {}", why)}; }

// Closes its descriptor on every way out of same_bytes. A copy would close the same descriptor
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// True when `a` and `b` are plain files with the same bytes (or one file by two names).
bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  // lstat does not follow symbolic links, so a link fails the S_ISREG test even when its target
  // has the same bytes.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const ssize_t na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    // The first file has ended; the second must end here too, which catches one that grew after
    // the sizes were compared.
    if (na == 0) return ::read(fb.fd, bb.data(), 1) == 0;
    // A read may return less than asked for, so the second buffer is filled to exactly `na` bytes
    // before comparing. If 65536 are wanted and 40000 come, the next read asks for 25536.
    for (ssize_t got = 0; got < na;) {
      const ssize_t nb = ::read(fb.fd, bb.data() + got, static_cast<size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += nb;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

// A move to another file system that a stop cut after its copy was placed left the file
// in both places, whole: the move is finished by letting the library's copy go.
Result<fs::path> finish_cut_move(const fs::path& file, const fs::path& destination, const std::string& exists) {
  // The original may be deleted only once the bytes are known to match. Otherwise both files stay
  // and the caller gets the `exists` message.
  if (!same_bytes(file, destination)) return Error{exists};
  if (::unlink(file.c_str()) != 0)
    return Error{fmt::format("\"{}\" is already in quarantine but the original could not be deleted: {}",
                             text(destination), std::strerror(errno))};
  return destination;
}

}  // namespace

// Root "/srv/music" with reason "duplicates" gives "/srv/music - Quarantine/duplicates".
fs::path quarantine_dir(const fs::path& root, std::string_view reason) {
  const std::string base = trimmed_root(root.native());
  // The file system root has no parent to hold a sibling folder, so its quarantine lies inside it:
  // "/_quarantine/duplicates".
  if (base.empty() || base == "/") return fs::path(base) / kRootQuarantineName / reason;
  const size_t slash = base.rfind('/');
  const std::string last = slash == std::string::npos ? base : base.substr(slash + 1);
  // For "/music" the slash is at 0 and must be kept, or the parent would be empty and the result
  // relative to the working directory.
  const std::string parent = slash == std::string::npos ? std::string() : base.substr(0, slash == 0 ? 1 : slash);
  // "." and ".." are no names to build on, so a fixed one stands in.
  const std::string name = (last == "." || last == "..") ? "Library" : to_valid_utf8(last);
  return fs::path(parent) / (name + std::string(kQuarantineSuffix)) / reason;
}

fs::path library_quarantine_dir(const fs::path& root, std::string_view reason) {
  // Resolving first gives the same folder that the moves use. A root that cannot be resolved is
  // taken as written.
  return quarantine_dir(resolved(root).value_or(root), reason);
}

bool is_quarantine_folder_name(std::string_view name) {
  // The length test demands something before the suffix, as quarantine_dir puts the library's name
  // there.
  return name == kRootQuarantineName || (name.size() > kQuarantineSuffix.size() && name.ends_with(kQuarantineSuffix));
}

Result<fs::path> move_into_quarantine(const fs::path& file, const fs::path& root, const fs::path& folder) {
  // `file` and `root` must be spelled alike, which the callers ensure by resolving both.
  std::optional<std::string> rel = path_below_root(file.native(), root.native());
  if (!rel) return Error{fmt::format("\"{}\" lies outside the library folder", text(file))};
  if (rel->empty()) return Error{"the library folder itself cannot be quarantined"};
  const fs::path destination = folder / *rel;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return Error{ec.message()};
  const std::string exists = fmt::format("\"{}\" already exists in quarantine", text(destination));
  // A copy that an earlier run was killed in leaves its temporary here; this move makes
  // a new one, so the old one would only stay behind.
  (void)sweep_temporaries_of(destination, process_start_time());
  struct stat st;
  // lstat also sees a dangling link, which occupies the name just as a file does.
  if (::lstat(destination.c_str(), &st) == 0) return finish_cut_move(file, destination, exists);
  MoveOutcome moved = move_no_replace(file, destination);
  // The destination can appear between the check above and the move, so this outcome is handled
  // the same way.
  if (moved.failure == MoveFailure::TargetExists) return finish_cut_move(file, destination, exists);
  // Both copies now exist. A later call finds the destination taken and, if the bytes match,
  // finishes by deleting the original.
  if (moved.copied_but_kept_source)
    return Error{fmt::format("copied to \"{}\" but the original could not be deleted: {}", text(destination),
                             moved.error)};
  if (!moved.ok()) return Error{moved.error};
  return destination;
}

Result<fs::path> confine_library_file(const fs::path& canonical_root, std::string_view rel_path) {
  if (rel_path.empty()) return refused("the path is empty");
  // The C calls below stop at a NUL and would look at a shorter path than the one given.
  if (rel_path.find('\0') != std::string_view::npos) return refused("the path holds a NUL character");
  if (rel_path.starts_with('/')) return refused("only paths inside the library folder can be quarantined");
  if (has_dot_dot(rel_path)) return refused("the path leads out of the library folder");
  const fs::path full = canonical_root / fs::path(std::string(rel_path));
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return Error{"no longer on disk"};
  std::optional<std::string> rest = path_below_root(full.native(), canonical_root.native());
  if (rest && rest->empty()) return refused("that is the library folder itself");
  if (S_ISDIR(st.st_mode)) return refused("that is a folder, not a song file");
  std::optional<fs::path> parent = resolved(full.parent_path());
  // Both are checked because they answer different questions: the parent shows where the entry
  // lies, the target where a link at that entry leads.
  std::optional<fs::path> target = resolved(full);
  if (!parent || !target || !inside(*parent, canonical_root) || !inside(*target, canonical_root))
    return refused("the path resolves outside the library folder");
  // Only the parent is resolved in the result. If the entry is a symbolic link, the link itself is
  // moved and not the file it points to.
  return *parent / full.filename();
}

Result<fs::path> quarantine_song_file(const fs::path& root, std::string_view stored_path, std::string_view reason) {
  std::optional<fs::path> canonical_root = resolved(root);
  if (!canonical_root) return Error{"the library folder can't be reached"};
  std::string rel(stored_path);
  if (stored_path.starts_with('/')) {
    // An absolute path may be stored under either spelling of the root. If "/music" links to
    // "/mnt/disk/music", then "/music/a.mp3" fails the first test, passes the second and becomes
    // "a.mp3".
    std::optional<std::string> below = path_below_root(stored_path, canonical_root->native());
    if (!below) below = path_below_root(stored_path, root.native());
    if (!below) return Error{fmt::format("\"{}\" lies outside the library folder", to_valid_utf8(stored_path))};
    rel = *below;
  }
  TRY_ASSIGN(fs::path file, confine_library_file(*canonical_root, rel));
  return move_into_quarantine(file, *canonical_root, quarantine_dir(*canonical_root, reason));
}

QuarantineReport quarantine_files(const fs::path& root, const std::vector<std::string>& rel_paths,
                                  std::string_view reason) {
  QuarantineReport report;
  std::optional<fs::path> canonical_root = resolved(root);
  // The folder is the same for all paths, so it is worked out once. Without a resolved root
  // nothing is moved, and each path is reported as skipped.
  const fs::path folder = quarantine_dir(canonical_root.value_or(root), reason);
  for (const std::string& rel : rel_paths) {
    if (!canonical_root) {
      report.skipped.push_back(fmt::format("{} — the library folder can't be reached", rel));
      continue;
    }
    Result<fs::path> file = confine_library_file(*canonical_root, rel);
    Result<fs::path> moved =
        file.ok() ? move_into_quarantine(*file, *canonical_root, folder) : Result<fs::path>(std::move(file).take_error());
    if (moved.ok())
      report.moved.push_back(rel);
    else
      report.skipped.push_back(fmt::format("{} — {}", rel, moved.error()));
  }
  return report;
}

nlohmann::ordered_json quarantine_report_json(const QuarantineReport& report) {
  nlohmann::ordered_json j;
  j["moved"] = report.moved;
  j["skipped"] = report.skipped;
  return j;
}

}  // namespace tunevane::catalog
