/*
 * Removes part-written files that an earlier run left in the data folder and the song library.
 * start_leftover_sweep fixes the cutoff at the process's start time and hands the work to a
 * detached thread, where sweep_leftovers goes through the places in turn and adds their counts
 * into one report. The cutoff separates an earlier run's files from those this run is writing
 * meanwhile.
 */
#include "host-app/leftover_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "catalog/quarantine.hpp"
#include "common/log.hpp"
#include "host-app/backup/restore.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "stems/track_naming.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

// A quarantine keeps each file at its path below the library, so its part-copies may lie
// as deep as the library's folders do.
constexpr int kQuarantineDepth = 64;

// The show's autosave writes through one temporary of a fixed name.
SweepReport sweep_session_temporary(const fs::path& data_dir, const timespec& cutoff) {
  SweepReport report;
  fs::path temp = data_dir / persistence::kSessionFileName;
  // += extends the file name itself, where /= would name an entry below it.
  temp += ".tmp";
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the S_ISREG test and
  // stays.
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changed_before(temp, cutoff)) return report;
  if (::unlink(temp.c_str()) == 0) {
    ++report.files;
    report.bytes += static_cast<uint64_t>(st.st_size);
  }
  return report;
}

// Counts in decimal megabytes: 1,500,000 bytes give "1.5 MB", and 40,000 round down to "0.0 MB".
std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

}  // namespace

SweepReport sweep_leftovers(const LeftoverPlaces& places, const timespec& cutoff) {
  SweepReport report;
  if (!places.data_dir.empty()) {
    report.add(sweep_temporaries(places.data_dir, cutoff));
    report.add(sweep_session_temporary(places.data_dir, cutoff));
    report.add(sweep_temporaries(places.data_dir / kPendingFolder, cutoff));
    report.add(sweep_temporaries(places.data_dir / kStemListenFolder, cutoff));
    report.add(backup::sweep_cut_snapshots(places.data_dir, cutoff));
  }
  // An empty root would turn the joined paths into relative ones, and the sweep would then delete
  // in the working directory.
  if (places.library_root && !places.library_root->empty()) {
    const fs::path root(*places.library_root);
    report.add(sweep_temporaries(root / kLibraryStemFolder, cutoff));
    report.add(sweep_temporaries(catalog::library_quarantine_dir(root, "-").parent_path(), cutoff, kQuarantineDepth));
  }
  return report;
}

Status start_leftover_sweep(LeftoverPlaces places) {
  const timespec cutoff = process_start_time();
  try {
    // The thread outlives this call, so it owns its places and cutoff and captures no reference.
    std::thread([places = std::move(places), cutoff] {
      SweepReport report = sweep_leftovers(places, cutoff);
      if (report.files > 0)
        log("Removed {} file(s) left half-written by an earlier run ({})", report.files, megabytes(report.bytes));
      for (const std::string& failure : report.failures) log("A leftover of an earlier run stays: {}", failure);
    }).detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("cannot start the leftover sweep thread: {}", e.what())};
  }
  return ok_status();
}

}  // namespace tunevane::app
