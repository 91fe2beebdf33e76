#include "host-app/persistence/session_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_moves.hpp"
#include "common/log.hpp"
#include "host-app/persistence/pending_request_values.hpp"

namespace tunevane::app::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadableReason = "Your previous session file was unreadable.";
constexpr std::string_view kRoundsEraReason =
    "Your previous session used the old rounds-based rotation, which this version can't convert.";

// Names tried after the plain one when it is taken; past this many in one second the
// rename is reported as failed rather than looping on.
constexpr int kMaxSetAsideSuffix = 1000;

// Far above any show (a long night is a few megabytes); a file past it is not one of
// ours, and reading it whole could take all the memory there is at every start.
constexpr uint64_t kMaxSessionFileBytes = uint64_t{256} << 20;

std::string too_large_text(uint64_t size) {
  return fmt::format("{} bytes, more than a session file holds (at most {})", size, kMaxSessionFileBytes);
}

void emit(const RestoreOptions& options, std::string_view line) {
  if (options.log) options.log(line);
  else log_line(line);
}

UtcTime now_of(const RestoreOptions& options) { return options.now ? options.now() : utc_now(); }

// The file's bytes, none when there is no file at all, or the read error's text.
struct FileRead {
  bool missing = false;
  std::string bytes;
  std::optional<std::string> error;
};

FileRead read_session_file(const fs::path& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file, or no folder for it: nothing was saved, so nothing is set aside.
    if (errno == ENOENT || errno == ENOTDIR) out.missing = true;
    else out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxSessionFileBytes) {
      out.error = too_large_text(static_cast<uint64_t>(st.st_size));
      ::close(fd);
      return out;
    }
    out.bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    if (out.bytes.size() > kMaxSessionFileBytes) {  // grew while read, or no plain file
      out.error = too_large_text(out.bytes.size());
      out.bytes.clear();
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

RestoredSession fresh(std::optional<std::string> note, bool file_in_place) {
  RestoredSession out;
  out.recovery_note = std::move(note);
  out.unusable_file_in_place = file_in_place;
  return out;
}

RestoredSession set_aside(const fs::path& path, std::string_view reason, const RestoreOptions& options) {
  Quarantine q = quarantine_session_file(path, reason, options);
  return fresh(std::move(q.note), !q.moved_to.has_value());
}

}  // namespace

RestoredSession accept_session_state(PersistedShowState state) {
  RestoredSession out;
  out.show = std::move(state.show);
  out.pending_requests = std::move(state.pending_requests);
  restore_pending_requests(out.show, out.pending_requests);
  if (out.show.line.in_progress) (void)out.show.line.cancel_turn();
  out.show.current_applause = 0;
  out.song_files = std::move(state.song_files);
  out.deck_paths = std::move(state.deck_paths);
  out.resumable_turn = std::move(state.resumable_turn);
  out.request_files = std::move(state.request_files);
  out.active_gig = std::move(state.active_gig);
  // A file of an older build lost the gig its blocked songs belong to: the show starts
  // with no gig selected, and so with none of them blocked, as the window shows it.
  if (!state.gig_saved) out.show.blocked_songs.clear();
  out.break_music = std::move(state.break_music);
  return out;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<fs::path> set_aside_session_file(const fs::path& session_path, UtcTime now) {
  const std::string stamp = format_utc(now, "%Y%m%d-%H%M%S");
  int err = 0;
  for (int suffix = 1; suffix <= kMaxSetAsideSuffix; ++suffix) {
    std::string name = suffix == 1 ? fmt::format("session_state.corrupt-{}.json", stamp)
                                   : fmt::format("session_state.corrupt-{}-{}.json", stamp, suffix);
    fs::path target = session_path;
    target.replace_filename(name);
    MoveOutcome moved = rename_no_replace(session_path, target);
    if (moved.ok()) return target;
    err = moved.error_number;
    if (moved.failure != MoveFailure::TargetExists) break;
  }
  return Error{os_error_text(err)};
}

Quarantine quarantine_session_file(const fs::path& session_path, std::string_view reason,
                                   const RestoreOptions& options) {
  Result<fs::path> moved = set_aside_session_file(session_path, now_of(options));
  if (!moved.ok()) {
    emit(options, fmt::format("Could not quarantine bad session_state.json: {}", moved.error()));
    return Quarantine{fmt::format("{} A fresh show started.", reason), std::nullopt};
  }
  return Quarantine{fmt::format("{} Your last show could not be restored \u2014 the old file was saved as {} and a "
                                "fresh show started.",
                                reason, moved->string()),
                    *moved};
}

RestoredSession restore_session_state(const fs::path& session_path, const RestoreOptions& options) {
  FileRead file = read_session_file(session_path);
  if (file.missing) return fresh(std::nullopt, false);

  Result<PersistedShowState> decoded =
      file.error ? Result<PersistedShowState>(Error{"could not read it: " + *file.error}) : decode_session(file.bytes);
  if (!decoded.ok()) {
    emit(options, fmt::format("Ignoring unreadable session_state.json: {}", decoded.error()));
    return set_aside(session_path, kUnreadableReason, options);
  }
  const uint32_t schema = decoded->schema_version;
  if (schema > kSessionSchemaVersion) {
    emit(options, fmt::format("Ignoring session_state.json with newer schema {} (this build understands {}) \u2014 was "
                              "the app downgraded?",
                              schema, kSessionSchemaVersion));
    return set_aside(session_path,
                     fmt::format("Your previous session was saved by a newer version of Tunevane (schema {}, this "
                                 "build understands {}).",
                                 schema, kSessionSchemaVersion),
                     options);
  }
  if (schema < kOldestReadableSchema) {
    emit(options,
         fmt::format("Ignoring rounds-era session_state.json (schema {}) \u2014 the Line rotation starts fresh", schema));
    return set_aside(session_path, kRoundsEraReason, options);
  }
  return accept_session_state(std::move(decoded).value());
}

}  // namespace tunevane::app::persistence
