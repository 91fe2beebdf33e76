/*
 * Stores and reads the headphone cue device, reads a capped audio file into memory, and registers
 * the command groups of the DJ library. A new cue device is first compared with the stored names
 * of the two other outputs, then saved, and a running engine is restarted through the library's
 * links. The file read works on one descriptor from open to close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/library_settings.hpp"
#include "common/log.hpp"
#include "dj_library_parts.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"
#include "host-app/dj/library/dj_settings.hpp"

namespace tunevane::app::djlib {
namespace {

constexpr int64_t kAudioFileCap = 52428800;  // 50 MiB

// A stored device name; none when absent, empty or unreadable.
std::optional<std::string> read_device_setting(const std::string& db, std::string_view key) {
  Result<catalog::Connection> conn = catalog::Connection::open(db);
  // A failure here gives none without a log line; only a failed read of the key is logged.
  if (!conn.ok() || !catalog::ensure_app_settings_table(*conn).ok()) return std::nullopt;
  Result<std::optional<std::string>> value = read_setting(*conn, key);
  if (!value.ok()) {
    log_line(fmt::format("dj: failed to read setting {}: {}", key, value.error()));
    return std::nullopt;
  }
  if (!value->has_value() || (*value)->empty()) return std::nullopt;
  return **value;
}

Outcome dj_set_cue_device(CommandCall& call) {
  auto host = call.state<DjHostState>();
  std::optional<std::string> device = call.optional_arg<std::string>("device");
  const std::string db = db_path(call);
  // Without a device argument the setting is being cleared, so there is no name that could clash.
  if (device) {
    std::optional<std::string> karaoke = read_device_setting(db, "karaoke_output_device");
    std::optional<std::string> dj = read_device_setting(db, "dj_output_device");
    if (same_device_name(*device, karaoke, dj))
      return Error{fmt::format(
          "\"{}\" is already the karaoke or break-music output \xE2\x80\x94 the headphone cue needs its own device.",
          *device)};
  }
  // Saved only after the clash check, so a refused device leaves the old setting. A missing device
  // is stored as an empty string, which read_device_setting turns back into none.
  TRY(upsert_app_setting(db, "dj_cue_device", device));
  DjLibraryLinks& links = host->library->links;
  // The links are empty until connect_dj_library fills them. With no engine running, saving is the
  // whole job and the command succeeds.
  if (!links.engine_running || !links.engine_running() || !links.restart_engine) return nullptr;
  Status restarted = links.restart_engine();
  if (restarted.ok()) return nullptr;
  // The new device stays saved when the restart fails. The failure goes out twice, as an event and
  // as this command's error.
  call.app().emit("dj-engine-error", nlohmann::json{{"message", restarted.error()}});
  return Error{fmt::format("Saved, but the DJ engine could not start with that cue device: {}", restarted.error())};
}

Outcome dj_get_cue_device(CommandCall& call) {
  std::optional<std::string> device = read_device_setting(db_path(call), "dj_cue_device");
  return device ? nlohmann::json(*device) : nlohmann::json(nullptr);
}

// Checks the open descriptor, not the path, so a FIFO or a growing file swapped in after
// a look at the path can neither block the read nor pass the cap.
Outcome dj_read_audio_file(CommandCall& call) {
  const std::string& path = call.arg<std::string>("path");
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the file type check
  // below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("not a file: {}", path)};
  // An early refusal before memory is reserved. A file of exactly 52428800 bytes passes; one byte
  // more does not.
  if (st.st_size > kAudioFileCap)
    return Error{fmt::format("{} is {} MB \xE2\x80\x94 soundboard/looper files are capped at 50 MB", path,
                             st.st_size / (1024 * 1024))};
  RawBytes bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    // Never more than the cap and one byte, however much the file grows meanwhile.
    const size_t room = static_cast<size_t>(kAudioFileCap + 1) - bytes.size();
    // At exactly the cap, room is 1: a further byte trips the check below, while a read of 0 means
    // the file really ended there. Room cannot reach 0, which would look like the end of the file,
    // because one byte over the cap already returns.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      // A signal interrupted the read before it got data, so it is tried again.
      if (errno == EINTR) continue;
      return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (static_cast<int64_t>(bytes.size()) > kAudioFileCap)
      return Error{fmt::format("{} is {} MB \xE2\x80\x94 soundboard/looper files are capped at 50 MB", path,
                               bytes.size() / (1024 * 1024))};
  }
  return bytes;
}

}  // namespace

void install_device_commands(CommandBodies& bodies) {
  bodies.set_blocking("dj_set_cue_device", dj_set_cue_device);
  bodies.set_blocking("dj_get_cue_device", dj_get_cue_device);
  bodies.set_blocking("dj_read_audio_file", dj_read_audio_file);
}

}  // namespace tunevane::app::djlib

namespace tunevane::app {

void install_dj_library_commands(CommandBodies& bodies) {
  djlib::install_analysis_commands(bodies);
  djlib::install_beat_grid_commands(bodies);
  djlib::install_cue_commands(bodies);
  djlib::install_deck_playlist_commands(bodies);
  djlib::install_saved_playlist_commands(bodies);
  djlib::install_device_commands(bodies);
}

}  // namespace tunevane::app
